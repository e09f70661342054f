// CardDAV REPORTs on a book: addressbook-multiget, addressbook-query and
// sync-collection, answered as multistatus bodies streamed slice by slice
// from the pinned book. The card reading, filtering and href pieces are
// exposed for the unit tests and the fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/carddav/dav_xml.h"

namespace voxal {

struct Request;

namespace dav {

struct DavContext;

// Answers a REPORT on the request's resource (streamed when it is a book).
int answer_report(Request& request, DavContext& context);

// --- Cards as filters see them ---

// One property of a card: the unfolded line split up, the value unescaped.
struct CardProperty {
  std::string name;  // upper case, without its group
  std::vector<std::pair<std::string, std::string>> parameters;  // name upper case, value unquoted
  std::string value;
};

void read_card_properties(std::string_view card, std::vector<CardProperty>& out);

enum class Collation { kUnicodeCasemap, kAsciiCasemap, kOctet };
enum class MatchType { kEquals, kContains, kStartsWith, kEndsWith };

// False for a collation name no filter may use.
bool collation_from_name(std::string_view name, Collation& out);
bool text_matches(std::string_view value, std::string_view text, Collation collation, MatchType match);

struct TextMatch {
  std::string text;
  Collation collation = Collation::kUnicodeCasemap;
  MatchType match = MatchType::kContains;
  bool negate = false;
};

struct ParamFilter {
  std::string name;
  bool is_not_defined = false;
  bool has_text_match = false;
  TextMatch text_match;
};

struct PropFilter {
  std::string name;
  bool is_not_defined = false;
  bool all_of = false;
  std::vector<TextMatch> text_matches;
  std::vector<ParamFilter> param_filters;
};

struct CardFilter {
  bool all_of = false;
  std::vector<PropFilter> prop_filters;
};

enum class FilterParse { kOk, kUnsupportedCollation, kBad };
FilterParse parse_card_filter(const XmlElement& filter, CardFilter& out);
bool card_matches(const std::vector<CardProperty>& properties, const CardFilter& filter);

// A property asked for in <C:address-data><C:prop name=".."/>.
struct CardPropertyWanted {
  std::string name;
  bool no_value = false;
};
// The card with only the properties named (BEGIN, VERSION, UID and END stay).
std::string card_with_properties(std::string_view card, const std::vector<CardPropertyWanted>& wanted);

// --- Hrefs ---

// The card name an href of a multiget names in the book of book_href
// ("/~dav/books/Team/", as the server writes it): an absolute path, or a
// full URL whose host is the request's Host. Decoded once, as request
// targets are. False when it names no card of that book.
bool href_card_name(std::string_view href, std::string_view host, const std::string& installation,
                    std::string_view book, std::string& card);

}  // namespace dav
}  // namespace voxal
