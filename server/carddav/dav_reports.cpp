#include "server/carddav/dav_reports.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "server/carddav/carddav.h"
#include "server/carddav/dav_card.h"
#include "server/carddav/dav_common.h"
#include "server/carddav/dav_target.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/text.h"
#include "server/exchange/vcard_mapping.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/dav_state.h"
#include "server/storage/logons.h"

namespace voxal::dav {

namespace {

// Cards rendered per slice at most (also those a query filter then drops), so
// one turn of the loop stays short even when few cards match.
constexpr size_t kMaxRenderedBytesPerSlice = 4 * kStreamSliceBytes;

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// --- Collations ---

// Bounds the rounds of titlecasing and decomposing one character; real
// characters settle after two.
constexpr int kMaxCasemapRounds = 4;
constexpr char32_t kFirstHangulSyllable = 0xAC00;
constexpr char32_t kLastHangulSyllable = 0xD7A3;
// The longest compatibility decomposition (U+FDFA) is 18 UTF-16 units.
constexpr int32_t kDecompositionUnits = 32;

const UNormalizer2* compatibility_decomposition() {
  static const UNormalizer2* normalizer = []() -> const UNormalizer2* {
    UErrorCode error = U_ZERO_ERROR;
    const UNormalizer2* found = unorm2_getNFKDInstance(&error);
    if (U_FAILURE(error)) {
      LogEvent("Error: no Unicode decomposition data (%s); CardDAV text matches fold case only", u_errorName(error));
      return nullptr;
    }
    return found;
  }();
  return normalizer;
}

// Code points of UTF-8 text; a byte that starts no valid sequence stands for
// itself above the Unicode range, so it only ever equals itself.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t index = 0; index < text.size();) {
    const unsigned char lead = bytes[index];
    size_t length = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      length = 1;
      point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    }
    bool valid = length > 0 && index + length <= text.size();
    for (size_t next = 1; valid && next < length; ++next) {
      if ((bytes[index + next] & 0xC0) != 0x80) valid = false;
      point = (point << 6) | (bytes[index + next] & 0x3F);
    }
    if (valid && ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
                  (point >= 0xD800 && point <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out.push_back(0x110000 + lead);
      ++index;
      continue;
    }
    out.push_back(point);
    index += length;
  }
  return out;
}

// One character of i;unicode-casemap: its simple titlecase, then its full
// compatibility decomposition (NFKD mappings), each piece again until nothing
// changes. Hangul syllables stay whole, as they have no decomposition in the
// character database the collation is defined on. Bytes that are not UTF-8
// (above the Unicode range here) stay as they are.
void append_casemapped(char32_t point, std::u32string& out, int round) {
  if (point < 0x80) {
    out.push_back(point >= 'a' && point <= 'z' ? point - ('a' - 'A') : point);
    return;
  }
  if (point >= 0x110000) {
    out.push_back(point);
    return;
  }
  const char32_t title = static_cast<char32_t>(u_totitle(static_cast<UChar32>(point)));
  const UNormalizer2* normalizer = compatibility_decomposition();
  if (normalizer == nullptr || round >= kMaxCasemapRounds ||
      (title >= kFirstHangulSyllable && title <= kLastHangulSyllable)) {
    out.push_back(title);
    return;
  }
  UChar pieces[kDecompositionUnits];
  UErrorCode error = U_ZERO_ERROR;
  const int32_t length =
      unorm2_getDecomposition(normalizer, static_cast<UChar32>(title), pieces, kDecompositionUnits, &error);
  if (U_FAILURE(error) || length <= 0) {
    out.push_back(title);
    return;
  }
  for (int32_t at = 0; at < length;) {
    UChar32 piece = pieces[at++];
    if (U16_IS_LEAD(piece) && at < length && U16_IS_TRAIL(pieces[at])) piece = U16_GET_SUPPLEMENTARY(piece, pieces[at++]);
    append_casemapped(static_cast<char32_t>(piece), out, round + 1);
  }
}

// i;unicode-casemap makes every case variant of a letter one, and a letter
// with marks its base letter followed by the marks ("é" holds "e").
std::u32string casemapped(std::string_view text) {
  std::u32string out;
  const std::u32string points = code_points(text);
  out.reserve(points.size());
  for (char32_t point : points) append_casemapped(point, out, 0);
  return out;
}

template <typename Text>
bool match_folded(const Text& value, const Text& text, MatchType match) {
  switch (match) {
    case MatchType::kEquals: return value == text;
    case MatchType::kStartsWith: return value.size() >= text.size() && value.compare(0, text.size(), text) == 0;
    case MatchType::kEndsWith:
      return value.size() >= text.size() && value.compare(value.size() - text.size(), text.size(), text) == 0;
    case MatchType::kContains: return value.find(text) != Text::npos;
  }
  return false;
}

// --- Card lines ---

// Calls on_line(unfolded, raw) for each logical line of a card; raw keeps the
// folding and line ends as received.
template <typename OnLine>
void for_each_card_line(std::string_view card, OnLine on_line) {
  std::string unfolded;
  size_t raw_start = 0;
  size_t start = 0;
  bool have = false;
  while (start < card.size()) {
    size_t end = card.find('\n', start);
    const size_t next = end == std::string_view::npos ? card.size() : end + 1;
    if (end == std::string_view::npos) end = card.size();
    std::string_view physical = card.substr(start, end - start);
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    if (have && !physical.empty() && (physical.front() == ' ' || physical.front() == '\t')) {
      unfolded.append(physical.substr(1));
    } else {
      if (have) on_line(std::string_view(unfolded), card.substr(raw_start, start - raw_start));
      unfolded.assign(physical);
      raw_start = start;
      have = true;
    }
    start = next;
  }
  if (have) on_line(std::string_view(unfolded), card.substr(raw_start));
}

// The property name of an unfolded line, upper case and without its group;
// name_end is where the parameters or the value start.
std::string line_name(std::string_view line, size_t& name_end) {
  name_end = line.find_first_of(";:");
  if (name_end == std::string_view::npos) name_end = line.size();
  std::string_view name = line.substr(0, name_end);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return upper_ascii(trim_white_space(name));
}

std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t index = 0; index < value.size(); ++index) {
    if (value[index] != '\\' || index + 1 == value.size()) {
      out.push_back(value[index]);
      continue;
    }
    const char next = value[++index];
    if (next == 'n' || next == 'N') {
      out.push_back('\n');
    } else if (next == '\\' || next == ',' || next == ';' || next == ':') {
      out.push_back(next);
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return out;
}

// Where the value of an unfolded line starts (after the first colon outside
// quoted parameter values), or npos.
size_t value_start(std::string_view line, size_t name_end) {
  bool quoted = false;
  for (size_t index = name_end; index < line.size(); ++index) {
    if (line[index] == '"') quoted = !quoted;
    if (line[index] == ':' && !quoted) return index + 1;
  }
  return std::string_view::npos;
}

void parse_property(std::string_view line, std::vector<CardProperty>& out) {
  size_t name_end = 0;
  std::string name = line_name(line, name_end);
  const size_t value_at = value_start(line, name_end);
  if (name.empty() || value_at == std::string_view::npos) return;
  CardProperty property;
  property.name = std::move(name);
  std::string_view parameters = line.substr(name_end, value_at - 1 - name_end);
  while (!parameters.empty() && parameters.front() == ';') {
    parameters.remove_prefix(1);
    bool quoted = false;
    size_t end = 0;
    for (; end < parameters.size(); ++end) {
      if (parameters[end] == '"') quoted = !quoted;
      if (parameters[end] == ';' && !quoted) break;
    }
    std::string_view parameter = parameters.substr(0, end);
    parameters.remove_prefix(end);
    const size_t equals = parameter.find('=');
    std::string value;
    if (equals != std::string_view::npos) {
      for (char c : parameter.substr(equals + 1)) {
        if (c != '"') value.push_back(c);
      }
    }
    property.parameters.emplace_back(upper_ascii(trim_white_space(parameter.substr(0, equals))), std::move(value));
  }
  property.value = unescape_value(line.substr(value_at));
  out.push_back(std::move(property));
}

bool text_test(std::string_view value, const TextMatch& match) {
  return text_matches(value, match.text, match.collation, match.match) != match.negate;
}

bool param_matches(const CardProperty& property, const ParamFilter& filter) {
  bool defined = false;
  bool matched = false;
  for (const auto& [name, value] : property.parameters) {
    if (name != filter.name) continue;
    defined = true;
    if (!filter.has_text_match) continue;
    // TYPE=work,voice: each listed value is tried.
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      if (text_test(rest.substr(0, comma), filter.text_match)) matched = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (filter.is_not_defined) return !defined;
  return defined && (!filter.has_text_match || matched);
}

// One instance of a property against the tests of its filter.
bool instance_matches(const CardProperty& property, const PropFilter& filter) {
  if (filter.text_matches.empty() && filter.param_filters.empty()) return true;
  auto combine = [&](bool result, bool& decided) {
    if (filter.all_of && !result) decided = true;
    if (!filter.all_of && result) decided = true;
  };
  bool decided = false;
  for (const TextMatch& match : filter.text_matches) {
    const bool result = text_test(property.value, match);
    combine(result, decided);
    if (decided) return result;
  }
  for (const ParamFilter& parameter : filter.param_filters) {
    const bool result = param_matches(property, parameter);
    combine(result, decided);
    if (decided) return result;
  }
  return filter.all_of;
}

bool prop_matches(const std::vector<CardProperty>& properties, const PropFilter& filter) {
  bool defined = false;
  for (const CardProperty& property : properties) {
    if (property.name != filter.name) continue;
    defined = true;
    if (filter.is_not_defined) return false;
    if (instance_matches(property, filter)) return true;
  }
  return filter.is_not_defined && !defined;
}

bool read_test(const XmlElement& element, bool& all_of) {
  const std::string* test = element.attribute("test");
  all_of = test != nullptr && *test == "allof";
  return test == nullptr || *test == "anyof" || *test == "allof";
}

FilterParse read_text_match(const XmlElement& element, TextMatch& out) {
  out.text = element.text;
  if (const std::string* collation = element.attribute("collation")) {
    if (!collation_from_name(*collation, out.collation)) return FilterParse::kUnsupportedCollation;
  }
  if (const std::string* match = element.attribute("match-type")) {
    if (*match == "equals") {
      out.match = MatchType::kEquals;
    } else if (*match == "contains") {
      out.match = MatchType::kContains;
    } else if (*match == "starts-with") {
      out.match = MatchType::kStartsWith;
    } else if (*match == "ends-with") {
      out.match = MatchType::kEndsWith;
    } else {
      return FilterParse::kBad;
    }
  }
  if (const std::string* negate = element.attribute("negate-condition")) {
    if (*negate != "yes" && *negate != "no") return FilterParse::kBad;
    out.negate = *negate == "yes";
  }
  return FilterParse::kOk;
}

}  // namespace

// --- Cards as filters see them ---

void read_card_properties(std::string_view card, std::vector<CardProperty>& out) {
  out.clear();
  for_each_card_line(card, [&](std::string_view line, std::string_view) { parse_property(line, out); });
}

bool collation_from_name(std::string_view name, Collation& out) {
  if (name == "i;unicode-casemap") {
    out = Collation::kUnicodeCasemap;
  } else if (name == "i;ascii-casemap") {
    out = Collation::kAsciiCasemap;
  } else if (name == "i;octet") {
    out = Collation::kOctet;
  } else {
    return false;
  }
  return true;
}

bool text_matches(std::string_view value, std::string_view text, Collation collation, MatchType match) {
  switch (collation) {
    case Collation::kOctet:
      return match_folded(std::string(value), std::string(text), match);
    case Collation::kAsciiCasemap: {
      std::string folded_value(value);
      std::string folded_text(text);
      for (std::string* folded : {&folded_value, &folded_text}) {
        for (char& c : *folded) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
      return match_folded(folded_value, folded_text, match);
    }
    case Collation::kUnicodeCasemap: {
      return match_folded(casemapped(value), casemapped(text), match);
    }
  }
  return false;
}

FilterParse parse_card_filter(const XmlElement& filter, CardFilter& out) {
  out = CardFilter();
  if (!read_test(filter, out.all_of)) return FilterParse::kBad;
  for (const XmlElement& element : filter.children) {
    if (!element.is(kCardDavNamespace, "prop-filter")) continue;
    PropFilter prop;
    const std::string* name = element.attribute("name");
    if (name == nullptr || name->empty()) return FilterParse::kBad;
    prop.name = upper_ascii(*name);
    if (!read_test(element, prop.all_of)) return FilterParse::kBad;
    for (const XmlElement& test : element.children) {
      if (test.is(kCardDavNamespace, "is-not-defined")) {
        prop.is_not_defined = true;
      } else if (test.is(kCardDavNamespace, "text-match")) {
        TextMatch match;
        const FilterParse read = read_text_match(test, match);
        if (read != FilterParse::kOk) return read;
        prop.text_matches.push_back(std::move(match));
      } else if (test.is(kCardDavNamespace, "param-filter")) {
        ParamFilter parameter;
        const std::string* parameter_name = test.attribute("name");
        if (parameter_name == nullptr || parameter_name->empty()) return FilterParse::kBad;
        parameter.name = upper_ascii(*parameter_name);
        for (const XmlElement& inner : test.children) {
          if (inner.is(kCardDavNamespace, "is-not-defined")) {
            parameter.is_not_defined = true;
          } else if (inner.is(kCardDavNamespace, "text-match")) {
            const FilterParse read = read_text_match(inner, parameter.text_match);
            if (read != FilterParse::kOk) return read;
            parameter.has_text_match = true;
          }
        }
        prop.param_filters.push_back(std::move(parameter));
      }
    }
    out.prop_filters.push_back(std::move(prop));
  }
  return FilterParse::kOk;
}

bool card_matches(const std::vector<CardProperty>& properties, const CardFilter& filter) {
  if (filter.prop_filters.empty()) return true;
  for (const PropFilter& prop : filter.prop_filters) {
    const bool result = prop_matches(properties, prop);
    if (filter.all_of && !result) return false;
    if (!filter.all_of && result) return true;
  }
  return filter.all_of;
}

std::string card_with_properties(std::string_view card, const std::vector<CardPropertyWanted>& wanted) {
  std::string out;
  for_each_card_line(card, [&](std::string_view line, std::string_view raw) {
    size_t name_end = 0;
    const std::string name = line_name(line, name_end);
    if (name.empty()) return;
    bool keep = name == "BEGIN" || name == "END" || name == "VERSION" || name == "UID";
    bool no_value = false;
    for (const CardPropertyWanted& property : wanted) {
      if (equal_no_case(property.name, name)) {
        keep = true;
        no_value = property.no_value;
      }
    }
    if (!keep) return;
    if (no_value) {
      const size_t value_at = value_start(line, name_end);
      out.append(line.substr(0, value_at == std::string_view::npos ? line.size() : value_at));
      out += "\r\n";
      return;
    }
    out.append(raw);
    if (raw.empty() || raw.back() != '\n') out += "\r\n";
  });
  return out;
}

// --- Hrefs ---

bool href_card_name(std::string_view href, std::string_view host, const std::string& installation,
                    std::string_view book, std::string& card) {
  href = trim_white_space(href);
  std::string_view path = href;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (href.size() <= scheme.size() || !equal_no_case(href.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = href.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || host.empty() || !equal_no_case(rest.substr(0, slash), host)) return false;
    path = rest.substr(slash);
  }
  if (path.empty() || path.front() != '/') return false;
  DavTarget target;
  if (parse_dav_target(path, target) != DavTargetResult::kOk || target.kind != DavResource::kCard) return false;
  if (!equal_no_case(target.installation, installation) || !equal_no_case(target.book, book)) return false;
  card = std::move(target.card);
  return true;
}

namespace {

// --- Streamed answers ---

// Holds a book open for a stream and tells whether it is still the same
// book under the same name: deleted, renamed or reopened, it is not.
class BookPin {
 public:
  explicit BookPin(AbookData& book)
      : book_(&book), serial_(book.open_serial), name_(book.szAbookName) {
    ++book.stream_pins;
  }
  ~BookPin() {
    if (AbookData* open = still_open()) --open->stream_pins;
  }
  BookPin(const BookPin&) = delete;
  BookPin& operator=(const BookPin&) = delete;

  // The book, or nullptr when it is gone or renamed.
  AbookData* book() const {
    AbookData* open = still_open();
    if (open == nullptr || !equal_no_case(open->szAbookName, name_)) return nullptr;
    return open;
  }

 private:
  AbookData* still_open() const {
    for (AbookData* open = first_open_abook(); open != nullptr; open = next_open_abook(open)) {
      if (open == book_ && open->open_serial == serial_) return open;
    }
    return nullptr;
  }

  AbookData* book_;
  uint64_t serial_;
  std::string name_;
};

// The properties a report asks for each card.
struct WantedProperties {
  bool etag = false;
  bool content_type = false;
  bool address_data = false;
  int version = 0;  // 0: the contact's stored version
  bool subset = false;
  std::vector<CardPropertyWanted> subset_properties;
  std::vector<PropertyName> unknown;
};

enum class PropRead { kOk, kUnsupportedConversion };

PropRead read_wanted(const XmlElement* prop, WantedProperties& out) {
  if (prop == nullptr) return PropRead::kOk;
  for (const XmlElement& element : prop->children) {
    if (element.is(kDavNamespace, "getetag")) {
      out.etag = true;
    } else if (element.is(kDavNamespace, "getcontenttype")) {
      out.content_type = true;
    } else if (element.is(kCardDavNamespace, "address-data")) {
      out.address_data = true;
      if (const std::string* type = element.attribute("content-type")) {
        if (!equal_no_case(*type, "text/vcard")) return PropRead::kUnsupportedConversion;
      }
      if (const std::string* version = element.attribute("version")) {
        if (*version == "3.0") {
          out.version = 3;
        } else if (*version == "4.0") {
          out.version = 4;
        } else {
          return PropRead::kUnsupportedConversion;
        }
      }
      for (const XmlElement& inner : element.children) {
        if (!inner.is(kCardDavNamespace, "prop")) continue;
        const std::string* name = inner.attribute("name");
        if (name == nullptr || name->empty()) continue;
        const std::string* no_value = inner.attribute("novalue");
        out.subset = true;
        out.subset_properties.push_back({*name, no_value != nullptr && *no_value == "yes"});
      }
    } else {
      out.unknown.push_back({element.ns, element.name});
    }
  }
  return PropRead::kOk;
}

// A card as XML text. Readers turn CR LF in text into LF, so CR goes as a
// character reference: the client gets the card byte for byte. Other control
// characters cannot stand in XML and are left out. One pass, runs of plain
// bytes appended whole: every card of a report goes through here.
void append_card_xml(std::string& out, std::string_view card) {
  // nullptr: the byte goes as it is; "": it is left out; else its reference.
  static constexpr auto kEscapes = [] {
    std::array<const char*, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) table[byte] = "";
    table['\t'] = nullptr;
    table['\n'] = nullptr;
    table['\r'] = "&#13;";
    table['&'] = "&amp;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    table['"'] = "&quot;";
    return table;
  }();
  size_t run = 0;  // start of the bytes not yet appended
  for (size_t index = 0; index < card.size(); ++index) {
    const char* escape = kEscapes[static_cast<unsigned char>(card[index])];
    if (escape == nullptr) continue;
    out.append(card.substr(run, index - run));
    out += escape;
    run = index + 1;
  }
  out.append(card.substr(run));
}

std::string not_found_response(const std::string& href) {
  return "<D:response>" + href_xml(href) + "<D:status>HTTP/1.1 404 Not Found</D:status></D:response>";
}

std::string over_limit_response(const std::string& href) {
  return "<D:response>" + href_xml(href) +
         "<D:status>HTTP/1.1 507 Insufficient Storage</D:status>"
         "<D:error><D:number-of-matches-within-limits/></D:error></D:response>";
}

// One entry of a report: a card of the book (rendered when its turn comes)
// or an href answered 404.
struct ReportItem {
  int32_t id = 0;      // 0: not found
  bool gone = false;   // deleted or hidden since the client's token
  uint64_t revision = 0;
  std::string href;    // empty: the card's own href, made when it is written
  std::string group;   // the resource name of a group card (id 0)
};

class ReportStream : public ResponseProducer {
 public:
  ReportStream(AbookData& book, std::string installation, CardContext card_context, WantedProperties wanted)
      : pin_(book),
        installation_(std::move(installation)),
        book_name_(book.szAbookName),
        card_context_(std::move(card_context)),
        wanted_(std::move(wanted)) {}

  std::vector<ReportItem> items;
  // A query: cards are written only when they pass the filter, and at most
  // limit of them (0: no limit); one more match adds the 507 response.
  bool filtering = false;
  CardFilter filter;
  size_t limit = 0;
  // Written after the last item, before the multistatus ends.
  std::string trailer;

  Result produce(std::string& out) override {
    AbookData* book = pin_.book();
    if (book == nullptr) {
      LogEvent("CardDAV: %s was deleted or renamed during a report; its answer ends here", book_name_.c_str());
      return Result::kFailed;
    }
    try {
      if (!started_) {
        out += kXmlDeclaration;
        out += "<D:multistatus";
        out += kNamespaces;
        out += ">";
        started_ = true;
      }
      size_t rendered = 0;
      while (next_ < items.size() && !over_limit_ && out.size() < kStreamSliceBytes &&
             rendered < kMaxRenderedBytesPerSlice) {
        const ReportItem& item = items[next_++];
        if (!write_item(*book, item, out, rendered)) return Result::kFailed;
      }
      if (next_ < items.size() && !over_limit_) return Result::kMore;
      if (over_limit_) out += over_limit_response(dav_book_href(installation_, book_name_));
      out += trailer;
      out += "</D:multistatus>\n";
    } catch (const std::bad_alloc&) {
      LogAllocFailure("ReportStream", static_cast<long long>(out.size()));
      return Result::kFailed;
    }
    return Result::kDone;
  }

 private:
  std::string card_href(const AbookData& book, int32_t id) const {
    return dav_card_href(installation_, book_name_, dav_resource_name(book.dav, id));
  }

  bool write_item(const AbookData& book, const ReportItem& item, std::string& out, size_t& rendered) {
    // Group cards are served as they were sent, in their own version.
    const DavGroup* group = !item.group.empty() && !item.gone ? dav_find_group(book.dav, item.group) : nullptr;
    const int position = item.id != 0 && !item.gone ? find_contact_position(book, item.id) : -1;
    const bool visible =
        group != nullptr || (position >= 0 && dav_contact_visible(book, book.contacts[static_cast<size_t>(position)]));
    std::string made_href;
    if (item.href.empty()) {
      made_href = group != nullptr ? dav_card_href(installation_, book_name_, group->name) : card_href(book, item.id);
    }
    const std::string& href = item.href.empty() ? made_href : item.href;
    if (!visible) {
      // A query leaves out what no longer is; the others answer its href.
      if (filtering) return true;
      out += not_found_response(href);
      return true;
    }
    const bool need_card = wanted_.address_data || filtering;
    if (need_card) {
      if (group != nullptr) {
        card_ = group->card;
      } else if (!dav_served_card(book, static_cast<size_t>(position), wanted_.version, card_context_, card_)) {
        return false;
      }
      rendered += card_.size();
    }
    if (filtering) {
      read_card_properties(card_, properties_);
      if (!card_matches(properties_, filter)) return true;
      if (limit != 0 && matched_ == limit) {
        over_limit_ = true;
        return true;
      }
      ++matched_;
    }
    // The same bytes as href_xml() and xml_escape(), written in place.
    out += "<D:response><D:href>";
    append_xml_escaped(out, href);
    out += "</D:href>";
    const bool found = wanted_.etag || wanted_.content_type;
    if (found || wanted_.address_data) {
      out += "<D:propstat><D:prop>";
      if (wanted_.etag) {
        out += "<D:getetag>";
        append_xml_escaped(out, group != nullptr ? dav_group_etag(book.dav, *group) : dav_etag(book.dav, item.id));
        out += "</D:getetag>";
      }
      if (wanted_.content_type) out += "<D:getcontenttype>text/vcard; charset=utf-8</D:getcontenttype>";
      if (wanted_.address_data) {
        out += "<C:address-data>";
        append_card_xml(out, wanted_.subset ? card_with_properties(card_, wanted_.subset_properties) : card_);
        out += "</C:address-data>";
      }
      out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    }
    if (!wanted_.unknown.empty()) {
      out += "<D:propstat><D:prop>";
      for (const PropertyName& property : wanted_.unknown) out += property_xml(property.ns, property.name, "");
      out += "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
    }
    if (!found && !wanted_.address_data && wanted_.unknown.empty()) out += "<D:status>HTTP/1.1 200 OK</D:status>";
    out += "</D:response>";
    return true;
  }

  BookPin pin_;
  std::string installation_;
  std::string book_name_;
  CardContext card_context_;
  WantedProperties wanted_;
  bool started_ = false;
  size_t next_ = 0;
  size_t matched_ = 0;
  bool over_limit_ = false;
  std::string card_;
  std::vector<CardProperty> properties_;
};

CardContext card_context_for(const DavContext& context, const AbookData& book) {
  if (context.caller.credentials != DavCredentials::kValid) {
    return make_card_context(context.installation, nullptr, book);
  }
  LogonHandle logon{};
  copy_field(logon.block.szUsername, context.caller.user.c_str());
  copy_field(logon.szInstallation, context.installation->szName);
  return make_card_context(context.installation, &logon, book);
}

int answer_error(Request& request, const char* element) {
  return send_dav_answer(request, "403 Forbidden", "", error_body(element), kXmlType);
}

// A positive count of results in <limit><nresults>; 0 without a limit, -1
// for one that cannot be read.
long long read_limit(const XmlElement& root, const char* ns) {
  const XmlElement* limit = root.child(ns, "limit");
  if (limit == nullptr) return 0;
  const XmlElement* count = limit->child(ns, "nresults");
  if (count == nullptr) return -1;
  const std::string_view text = trim_white_space(count->text);
  if (text.empty() || text.size() > 9) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value > 0 ? value : -1;
}

bool read_depth(const Request& request, std::string_view& depth) {
  return find_header_field(request.receive_buffer.data(), static_cast<size_t>(request.header_length), "Depth",
                           &depth) > 0;
}

int start_stream(Request& request, std::unique_ptr<ReportStream> stream) {
  return send_dav_stream(request, "207 Multi-Status", kXmlType, std::move(stream));
}

// A card name that decodes to itself and that the target parser accepts as
// the last segment: unreserved characters only, not "." or "..".
bool plain_card_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxCardNameBytes || name == "." || name == "..") return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (!plain) return false;
  }
  return true;
}

int answer_multiget(Request& request, DavContext& context, const XmlElement& root, WantedProperties wanted) {
  AbookData& book = *context.book;
  auto stream = std::make_unique<ReportStream>(book, context.target.installation, card_context_for(context, book),
                                               std::move(wanted));
  std::string card;
  // Clients send back the hrefs as this server wrote them: the book's href
  // and a name of plain characters. Such a name is the card's name as it
  // stands, as the full parse (checked once on a probe) would find it.
  const std::string book_href = dav_book_href(context.target.installation, book.szAbookName);
  const bool book_href_parses = href_card_name(book_href + "x.vcf", request.host, context.target.installation,
                                               book.szAbookName, card) &&
                                card == "x.vcf";
  for (const XmlElement& element : root.children) {
    if (!element.is(kDavNamespace, "href")) continue;
    ReportItem item;
    item.href = std::string(trim_white_space(element.text));
    const std::string_view href = item.href;
    bool named = false;
    if (book_href_parses && href.size() > book_href.size() && href.substr(0, book_href.size()) == book_href &&
        plain_card_name(href.substr(book_href.size()))) {
      card.assign(href.substr(book_href.size()));
      named = true;
    } else {
      named = href_card_name(item.href, request.host, context.target.installation, book.szAbookName, card);
    }
    if (named) {
      item.id = dav_find_resource(book, card);
      if (item.id == 0 && dav_find_group(book.dav, card) != nullptr) item.group = card;
    }
    stream->items.push_back(std::move(item));
  }
  return start_stream(request, std::move(stream));
}

int answer_query(Request& request, DavContext& context, const XmlElement& root, WantedProperties wanted) {
  AbookData& book = *context.book;
  auto stream = std::make_unique<ReportStream>(book, context.target.installation, card_context_for(context, book),
                                               std::move(wanted));
  if (const XmlElement* filter = root.child(kCardDavNamespace, "filter")) {
    switch (parse_card_filter(*filter, stream->filter)) {
      case FilterParse::kOk: break;
      case FilterParse::kUnsupportedCollation: return answer_error(request, "<C:supported-collation/>");
      case FilterParse::kBad: return answer_error(request, "<C:supported-filter/>");
    }
  }
  const long long limit = read_limit(root, kCardDavNamespace);
  if (limit < 0) return answer_plain(request, "400 Bad Request", "Bad limit");
  stream->filtering = true;
  stream->limit = static_cast<size_t>(limit);
  stream->items.reserve(book.contacts.size());
  for (const AbItem& item : book.contacts) stream->items.push_back({item.nID, false, 0, {}, {}});
  dav_for_each_group(book.dav, [&](const DavGroup& group) { stream->items.push_back({0, false, 0, {}, group.name}); });
  return start_stream(request, std::move(stream));
}

// A card gone since the client's token, unless its name now holds a later
// card (that one is reported).
void add_tombstone_item(const AbookData& book, const DavTombstone& tombstone, const std::string& installation,
                        std::vector<ReportItem>& items) {
  const std::string name = tombstone.name.empty() ? std::to_string(tombstone.nID) + ".vcf" : tombstone.name;
  if (dav_find_resource(book, name) != 0 || dav_find_group(book.dav, name) != nullptr) return;
  items.push_back({tombstone.nID, true, tombstone.revision, dav_card_href(installation, book.szAbookName, name), {}});
}

// What sync-collection lists after since (0: every visible card), through
// every contact, group card and tombstone: for a first sync, and for a book
// whose contacts share an nID.
void list_changes_by_scan(const AbookData& book, uint64_t since, const std::string& installation,
                          std::vector<ReportItem>& items) {
  // dav_card_href() of each contact, the book's part made once.
  const std::string book_href = dav_book_href(installation, book.szAbookName);
  for (const AbItem& item : book.contacts) {
    const DavContact* state = dav_contact(book, item.nID);
    const uint64_t revision = state != nullptr ? state->revision : 0;
    if (revision <= since && !(since == 0 && state == nullptr)) continue;
    const bool visible = dav_contact_visible(book, item);
    // Hidden ones the client never had need no word on a first sync.
    if (!visible && since == 0) continue;
    items.push_back({item.nID, !visible, revision, book_href + encode_path_segment(dav_resource_name(book.dav, item.nID)),
                     {}});
  }
  dav_for_each_group(book.dav, [&](const DavGroup& group) {
    if (group.revision > since) {
      items.push_back(
          {0, false, group.revision, dav_card_href(installation, book.szAbookName, group.name), group.name});
    }
  });
  if (since != 0) {
    for (const DavTombstone& tombstone : book.dav.tombstones) {
      if (tombstone.revision > since) add_tombstone_item(book, tombstone, installation, items);
    }
  }
}

// The same list for a delta, through the revision indexes, so its cost
// follows the changes rather than the book: contacts in revision order and
// by position within one, as the scan finds them. False for a book whose
// contacts share an nID (the scan lists each of them).
bool list_changes_by_revision(const AbookData& book, uint64_t since, const std::string& installation,
                              std::vector<ReportItem>& items) {
  struct Changed {
    uint64_t revision;
    size_t position;
  };
  std::vector<Changed> changed;
  dav_for_each_contact_since(book.dav, since, [&](int32_t id, uint64_t revision) {
    const int position = find_contact_position(book, id);
    if (position >= 0) changed.push_back({revision, static_cast<size_t>(position)});
  });
  if (book.index.duplicates) return false;
  std::sort(changed.begin(), changed.end(), [](const Changed& a, const Changed& b) {
    return a.revision != b.revision ? a.revision < b.revision : a.position < b.position;
  });
  for (const Changed& change : changed) {
    const AbItem& item = book.contacts[change.position];
    items.push_back({item.nID, !dav_contact_visible(book, item), change.revision,
                     dav_card_href(installation, book.szAbookName, dav_resource_name(book.dav, item.nID)), {}});
  }
  dav_for_each_group_since(book.dav, since, [&](const DavGroup& group) {
    items.push_back({0, false, group.revision, dav_card_href(installation, book.szAbookName, group.name), group.name});
  });
  dav_for_each_tombstone_since(book.dav, since, [&](const DavTombstone& tombstone) {
    add_tombstone_item(book, tombstone, installation, items);
  });
  return true;
}

int answer_sync(Request& request, DavContext& context, const XmlElement& root, WantedProperties wanted) {
  std::string_view depth;
  if (read_depth(request, depth) && depth != "0") {
    return answer_plain(request, "400 Bad Request", "sync-collection needs Depth 0");
  }
  AbookData& book = *context.book;
  if (book.dav.generation == 0) {
    return answer_plain(request, "503 Service Unavailable", "The address book has no sync state now",
                        "Retry-After: " + std::to_string(kDavRetryAfterSeconds) + "\r\n");
  }
  if (const XmlElement* level = root.child(kDavNamespace, "sync-level")) {
    // A book holds no collections, so "infinite" reaches what "1" reaches.
    const std::string_view text = trim_white_space(level->text);
    if (text != "1" && text != "infinite") return answer_plain(request, "400 Bad Request", "Bad sync-level");
  }
  uint64_t since = 0;
  if (const XmlElement* token = root.child(kDavNamespace, "sync-token")) {
    const std::string_view text = trim_white_space(token->text);
    if (!text.empty() && check_sync_token(book.dav, text, since) != SyncTokenCheck::kValid) {
      return answer_error(request, "<D:valid-sync-token/>");
    }
  }
  const long long limit = read_limit(root, kDavNamespace);
  if (limit < 0) return answer_plain(request, "400 Bad Request", "Bad limit");
  const uint64_t current = book.dav.revision;
  const std::string& installation = context.target.installation;
  auto stream = std::make_unique<ReportStream>(book, installation, card_context_for(context, book), std::move(wanted));
  std::vector<ReportItem>& items = stream->items;
  try {
    if (since == 0 || !list_changes_by_revision(book, since, installation, items)) {
      items.clear();
      list_changes_by_scan(book, since, installation, items);
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("answer_sync", static_cast<long long>(items.size() * sizeof(ReportItem)));
    return answer_plain(request, "500 Internal Server Error", "Out of memory");
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const ReportItem& a, const ReportItem& b) { return a.revision < b.revision; });
  uint64_t token_revision = current;
  if (limit > 0 && items.size() > static_cast<size_t>(limit)) {
    // Changes stamped together share a revision: they go out together or
    // not at all, so the token never falls inside them.
    size_t keep = static_cast<size_t>(limit);
    while (keep > 0 && items[keep].revision == items[keep - 1].revision) --keep;
    if (keep == 0) {
      keep = 1;
      while (keep < items.size() && items[keep].revision == items[0].revision) ++keep;
    }
    if (keep < items.size()) {
      token_revision = items[keep - 1].revision;
      items.resize(keep);
      stream->trailer = over_limit_response(dav_book_href(installation, book.szAbookName));
    }
  }
  stream->trailer += "<D:sync-token>" + xml_escape(dav_sync_token(book.dav.generation, token_revision)) +
                     "</D:sync-token>";
  return start_stream(request, std::move(stream));
}

}  // namespace

int answer_report(Request& request, DavContext& context) {
  XmlElement root;
  std::string reason;
  if (!parse_dav_xml(request_body(request), root, reason)) return answer_bad_xml(request, reason);
  const bool multiget = root.is(kCardDavNamespace, "addressbook-multiget");
  const bool query = root.is(kCardDavNamespace, "addressbook-query");
  const bool sync = root.is(kDavNamespace, "sync-collection");
  if (context.target.kind != DavResource::kBook || context.book == nullptr || (!multiget && !query && !sync)) {
    return answer_error(request, "<D:supported-report/>");
  }
  WantedProperties wanted;
  if (read_wanted(root.child(kDavNamespace, "prop"), wanted) == PropRead::kUnsupportedConversion) {
    return answer_error(request, "<C:supported-address-data-conversion/>");
  }
  if (multiget) return answer_multiget(request, context, root, std::move(wanted));
  if (query) return answer_query(request, context, root, std::move(wanted));
  return answer_sync(request, context, root, std::move(wanted));
}

}  // namespace voxal::dav
