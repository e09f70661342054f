// The pieces of CardDAV reports that read what clients send: sync tokens,
// multiget hrefs, filters with their collations, and the cards the filters
// read (split, matched and cut to a subset).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/carddav/dav_reports.h"
#include "server/carddav/dav_xml.h"
#include "server/storage/dav_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536 || size < 1) return 0;
  using namespace voxal;
  using namespace voxal::dav;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t switches = data[0];
  // Parts are split at NUL bytes: token or href, card, filter text, match text.
  std::vector<std::string_view> parts;
  for (size_t start = 0; parts.size() < 4;) {
    const size_t end = text.find('\0', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (parts.size() < 4) parts.push_back({});

  DavState state;
  state.generation = 7;
  state.revision = 42;
  state.tombstone_floor = 5;
  uint64_t generation = 0;
  uint64_t revision = 0;
  if (parse_sync_token(parts[0], generation, revision)) {
    // A parsed token writes back as the same text.
    if (dav_sync_token(generation, revision) != parts[0]) __builtin_trap();
  }
  check_sync_token(state, parts[0], revision);

  std::string card_name;
  if (href_card_name(parts[0], "localhost:8443", (switches & 1) != 0 ? "/" : "/sales/", "Team", card_name) &&
      card_name.empty()) {
    __builtin_trap();
  }

  std::vector<CardProperty> properties;
  read_card_properties(parts[1], properties);
  const std::vector<CardPropertyWanted> wanted = {{std::string(parts[2].substr(0, 16)), (switches & 2) != 0}};
  const std::string subset = card_with_properties(parts[1], wanted);
  if (subset.size() > parts[1].size() * 2 + 16) __builtin_trap();

  const Collation collation = static_cast<Collation>((switches >> 2) % 3);
  const MatchType match = static_cast<MatchType>((switches >> 4) % 4);
  const bool matched = text_matches(parts[2], parts[3], collation, match);
  // Every value contains and equals itself under every collation.
  if (!text_matches(parts[3], parts[3], collation, match)) __builtin_trap();
  (void)matched;

  XmlElement root;
  std::string reason;
  if (parse_dav_xml(parts[2], root, reason)) {
    CardFilter filter;
    if (parse_card_filter(root, filter) == FilterParse::kOk) card_matches(properties, filter);
  }
  return 0;
}
