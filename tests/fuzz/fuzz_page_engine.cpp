// The template engine against a plain sequential reference, byte for byte,
// and the HTML sanitizer: whatever it writes must parse back to allowed
// elements and attributes only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/web/html_sanitizer.h"
#include "server/web/page.h"

namespace {

std::string reference_merge(std::string text, const std::string& marker, const std::string& value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

void check_merges(std::string_view input) {
  // Layout: page, then up to four "marker\x01value" fields, separated by \x00.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = 0; at <= input.size(); ++at) {
    if (at == input.size() || input[at] == '\0') {
      parts.emplace_back(input.substr(start, at - start));
      start = at + 1;
    }
  }
  const std::string& page_text = parts[0];
  std::vector<std::string> markers;
  std::vector<std::string> values;
  for (size_t index = 1; index < parts.size() && markers.size() < 4; ++index) {
    const size_t split = parts[index].find('\x01');
    std::string name = parts[index].substr(0, split);
    if (name.empty()) continue;
    markers.push_back("[[" + name + "]]");
    values.push_back(split == std::string::npos ? "" : parts[index].substr(split + 1));
  }
  std::string expected = page_text;
  std::vector<voxal::MergeField> fields;
  for (size_t index = 0; index < markers.size(); ++index) {
    expected = reference_merge(expected, markers[index], values[index]);
    fields.push_back({markers[index], values[index]});
  }
  voxal::PageBuffer page;
  if (voxal::append_to_buffer(page, page_text) != 0) return;
  if (voxal::field_merge_all(page, fields.data(), fields.size()) != 0) return;
  if (page.view() != expected) abort();

  voxal::PageBuffer sequential;
  if (voxal::append_to_buffer(sequential, page_text) != 0) return;
  for (size_t index = 0; index < markers.size(); ++index) {
    if (voxal::field_merge(sequential, markers[index], values[index]) != 0) return;
  }
  if (sequential.view() != expected) abort();
}

void check_sanitizer(std::string_view input) {
  voxal::PageBuffer clean;
  if (!voxal::sanitize_html(input, clean)) return;
  if (!voxal::html_has_only_allowed_content(clean.view())) abort();
  // Cleaning is stable: a second pass keeps what the first produced allowed.
  voxal::PageBuffer again;
  if (!voxal::sanitize_html(clean.view(), again)) return;
  if (!voxal::html_has_only_allowed_content(again.view())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    check_merges(input);
  } else {
    check_sanitizer(input);
  }
  return 0;
}
