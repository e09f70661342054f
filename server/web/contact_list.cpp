#include "server/web/contact_list.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "server/storage/installations.h"

namespace voxal {

namespace {

constexpr size_t kCategoryTextLimit = 255;  // the filter reads this much of a contact's categories

template <size_t N>
std::string_view field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool shown(const WebSettings& settings, int column) {
  return column >= 0 && column < kColumnCount && settings.bListShown[column] != 0;
}

// The next category piece of the filter's reading: trimmed, blank runs made
// one space, cut to 15 bytes.
std::string category_piece(std::string_view raw) {
  std::string piece;
  bool pending_space = false;
  for (char c : raw) {
    if (is_blank(c)) {
      pending_space = !piece.empty();
      continue;
    }
    if (pending_space) piece += ' ';
    pending_space = false;
    piece += c;
  }
  if (piece.size() > kCategoryFilterLimit) piece.resize(kCategoryFilterLimit);
  return piece;
}

// One contact's sort key with its text kept in a shared arena, so that keys
// are small to move and need no allocation of their own.
struct PackedKey {
  uint64_t major;
  uint64_t minor;
  uint32_t offset;  // of the text in the arena
  uint32_t length;
  uint32_t position;  // the contact's index in the book
};

// Total order of the list: the column's key, then the book position, so a
// partial sort gives the same first rows as a stable sort of the whole list.
// Text bytes compare unsigned, as ContactSortKey's do.
struct PackedOrder {
  const char* arena;
  bool ascending;
  int compare_keys(const PackedKey& a, const PackedKey& b) const {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    const uint32_t common = std::min(a.length, b.length);
    if (common != 0) {
      if (int order = std::memcmp(arena + a.offset, arena + b.offset, common); order != 0) return order;
    }
    return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
  }
  bool operator()(const PackedKey& a, const PackedKey& b) const {
    int order = compare_keys(a, b);
    if (order != 0) return ascending ? order < 0 : order > 0;
    return a.position < b.position;
  }
};

// Room reserved in the key arena per contact: a formatted address fits, so
// the arena rarely moves while it fills.
constexpr size_t kArenaBytesPerKey = 48;

// Eight bytes of text from `from` as one big-endian number, missing bytes
// as zero: numbers compare as the bytes do (unsigned), and a text shorter
// than the other compares lower unless it holds NUL bytes, which the full
// comparison after equal prefixes settles.
uint64_t text_prefix(const std::string& text, size_t from) {
  uint64_t value = 0;
  for (size_t i = from; i < from + 8; ++i) {
    value = value << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  return value;
}

// One contact's key, its text appended to the arena. Text keys carry their
// first sixteen bytes in major and minor (unused by texts), so most
// comparisons never reach the arena.
ListKey make_list_key(const HomeCountry& viewer, const AbookData& book, uint32_t index, int column,
                      ContactSortKey& scratch, std::string& arena) {
  make_contact_sort_key(viewer, book, index, column, scratch);
  if (!scratch.text.empty()) {
    scratch.major = text_prefix(scratch.text, 0);
    scratch.minor = text_prefix(scratch.text, 8);
  }
  ListKey key{scratch.major, scratch.minor, static_cast<uint32_t>(arena.size()),
              static_cast<uint32_t>(scratch.text.size())};
  arena += scratch.text;
  return key;
}

// Columns whose keys are formatted texts, worth keeping between requests;
// dates and time stamps are read from the record as numbers.
bool kept_column(int column) {
  return column >= 0 && column < kColumnCount && column != kColumnBirthday && column != kColumnAnniversary &&
         column != kColumnModified && column != kColumnCreated;
}

// Everything a text key depends on besides the contact itself: the column
// and the viewer (addresses leave out the viewer's country, phones are
// written for it). Changes to the book's contacts and settings are seen
// through its change mark, and twice over through the CardDAV revision
// and the count; a book read again from disk is a new book with no keys.
ListKeySource list_key_source(const HomeCountry& viewer, const AbookData& book, int column) {
  ListKeySource source;
  source.column = column;
  source.book_changes = book.bDirty.changes();
  source.dav_generation = book.dav.generation;
  source.dav_revision = book.dav.revision;
  source.contacts = book.contacts.size();
  source.viewer_id = viewer.id;
  source.viewer_calling_code = viewer.calling_code;
  source.viewer_name = viewer.name == nullptr ? "" : viewer.name;
  source.viewer_area_code.assign(viewer.area_code, strnlen(viewer.area_code, sizeof viewer.area_code));
  return source;
}

// The book's keys of a kept column for every contact, made again when the
// book or the viewer differs from when they were made. Throws bad_alloc
// with the keys left empty.
const ListKeyCache& book_list_keys(const HomeCountry& viewer, const AbookData& book, int column) {
  ListKeyCache& cache = book.list_keys;
  ListKeySource source = list_key_source(viewer, book, column);
  if (cache.filled && cache.source == source) return cache;
  cache.clear();
  const size_t count = book.contacts.size();
  cache.keys.resize(count);
  cache.arena.reserve(count * kArenaBytesPerKey);
  ContactSortKey scratch;
  for (uint32_t i = 0; i < count; ++i) cache.keys[i] = make_list_key(viewer, book, i, column, scratch, cache.arena);
  cache.source = std::move(source);
  cache.filled = true;
  ++cache.fills;
  return cache;
}

// Keys of the listed contacts: taken from the book's kept keys for text
// columns, else made here with their texts in own_arena. Returns the arena
// the keys' offsets point into.
const char* pack_keys(const HomeCountry& viewer, const AbookData& book, int column, const ContactIndexes& indexes,
                      FallibleVector<PackedKey>& keys, std::string& own_arena) {
  keys.resize(indexes.size());
  if (kept_column(column)) {
    const ListKeyCache& cache = book_list_keys(viewer, book, column);
    for (size_t i = 0; i < indexes.size(); ++i) {
      const ListKey& key = cache.keys[indexes[i]];
      keys[i] = PackedKey{key.major, key.minor, key.offset, key.length, indexes[i]};
    }
    return cache.arena.data();
  }
  ContactSortKey scratch;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const ListKey key = make_list_key(viewer, book, indexes[i], column, scratch, own_arena);
    keys[i] = PackedKey{key.major, key.minor, key.offset, key.length, indexes[i]};
  }
  return own_arena.data();
}

void append_number(std::string& out, int64_t value) { out += std::to_string(value); }

}  // namespace

// --- Parameters. ---

bool parse_number(std::string_view text, int& value) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size() || !is_digit(text[at])) return false;
  int64_t magnitude = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    magnitude = magnitude * 10 + (text[at] - '0');
    if (magnitude > int64_t{INT_MAX} + 1) magnitude = int64_t{INT_MAX} + 1;  // saturated, keeps counting safe
  }
  int64_t signed_value = negative ? -magnitude : magnitude;
  value = static_cast<int>(std::clamp<int64_t>(signed_value, INT_MIN, INT_MAX));
  return true;
}

int parse_row(std::string_view text) {
  int row = 1;
  if (!parse_number(text, row) || row < 1) row = 1;
  return row;
}

ListParameters read_list_parameters(const AbookData& book, const ParameterSource& source) {
  auto text_of = [&source](const char* name) {
    const char* value = source.get(name);
    return std::string_view(value == nullptr ? "" : value);
  };
  const WebSettings& settings = book.web.record;
  ListParameters result;

  const int name_position = column_position(settings, name_column(settings));
  result.sort_position = name_position;
  if (int position; parse_number(text_of("SORTIDX"), position)) {
    result.sort_position = (position >= 0 && position <= kLastColumnPosition) ? position : name_position;
  }

  std::string_view ascending = text_of("SORTASC");
  int ascending_value = 0;
  result.ascending = ascending.empty() || (parse_number(ascending, ascending_value) && ascending_value == 1);

  if (int letter; parse_number(text_of("ALPHAFILTER"), letter) && letter >= kLetterFilterAll &&
                  letter <= kLetterFilterOther) {
    result.letter = letter;
  }

  result.category = text_of("CATFILTER").substr(0, kCategoryFilterLimit);
  result.category_encoded = percent_encode(result.category);
  result.details_target = text_of("TFRAME") == "Details";
  result.row = parse_row(text_of("ROW"));
  if (int nid; parse_number(text_of("NID"), nid)) result.nid = nid;
  return result;
}

// --- Columns. ---

int column_at_position(const WebSettings& settings, int position) {
  if (position < 0 || position > kLastColumnPosition) return -1;
  int column = settings.nListOrder[position];
  return (column >= 0 && column < kColumnCount) ? column : -1;
}

int column_position(const WebSettings& settings, int column) {
  for (int position = 0; position <= kLastColumnPosition; ++position) {
    if (settings.nListOrder[position] == column) return position;
  }
  return 0;
}

int name_column(const WebSettings& settings) {
  for (int position = 0; position <= kLastColumnPosition; ++position) {
    int column = column_at_position(settings, position);
    if ((column == kColumnNameLastFirst || column == kColumnNameFirstLast) && shown(settings, column)) return column;
  }
  if (shown(settings, kColumnLastName)) return kColumnLastName;
  for (int position = 0; position <= kLastColumnPosition; ++position) {
    int column = column_at_position(settings, position);
    if (shown(settings, column)) return column;
  }
  return kColumnNameLastFirst;
}

std::vector<ShownColumn> shown_columns(const WebSettings& settings) {
  std::vector<ShownColumn> columns;
  bool taken[kColumnCount] = {};
  for (int position = 0; position <= kLastColumnPosition; ++position) {
    int column = column_at_position(settings, position);
    if (!shown(settings, column) || taken[column]) continue;
    taken[column] = true;
    columns.push_back({column, position});
  }
  return columns;
}

int search_name_column(const WebSettings& settings) {
  return shown(settings, kColumnNameLastFirst) ? kColumnNameLastFirst : kColumnNameFirstLast;
}

// --- Filter. ---

bool first_letter_matches(std::string_view text, int letter) {
  char first = text.empty() ? '\0' : lower_ascii(text[0]);
  if (first >= 'a' && first <= 'z') return letter == first - 'a' + 1;
  return letter == kLetterFilterOther;
}

bool categories_contain(std::string_view categories, std::string_view category) {
  categories = categories.substr(0, std::min({categories.size(), categories.find('\0'), kCategoryTextLimit}));
  size_t start = 0;
  while (start < categories.size() && is_blank(categories[start])) ++start;
  while (start <= categories.size()) {
    size_t comma = categories.find(',', start);
    if (comma == std::string_view::npos) comma = categories.size();
    std::string piece = category_piece(categories.substr(start, comma - start));
    if (piece.empty()) return false;
    if (same_text_no_case(piece, category)) return true;
    start = comma + 1;
  }
  return false;
}

ContactFilter make_contact_filter(const AbookData& book, int letter, std::string_view category) {
  const WebSettings& settings = book.web.record;
  ContactFilter filter;
  filter.letter = letter;
  filter.letter_mode = settings.dwAlphaFilter;
  filter.show_private = book.header.bShowingPrivate != 0;
  filter.category.assign(category.substr(0, kCategoryFilterLimit));
  filter.letter_name_column = kColumnNameLastFirst;
  for (int position = 0; position <= kLastColumnPosition; ++position) {
    int column = column_at_position(settings, position);
    if ((column == kColumnNameLastFirst || column == kColumnNameFirstLast) && shown(settings, column)) {
      filter.letter_name_column = column;
      break;
    }
  }
  return filter;
}

bool contact_passes_filter(const HomeCountry& viewer, const AbookData& book, size_t index,
                           const ContactFilter& filter) {
  if (index >= book.contacts.size()) return false;
  const AbItem& item = book.contacts[index];
  if (!filter.show_private && item.bPrivate != 0) return false;
  if (!filter.category.empty() && !categories_contain(field(item.szCategories), filter.category)) return false;
  if (filter.letter == kLetterFilterAll) return true;

  auto name_matches = [&] {
    std::string name;
    column_text(viewer, book, index, filter.letter_name_column, name);
    return first_letter_matches(name, filter.letter);
  };
  auto company_matches = [&] { return first_letter_matches(field(item.szCompany), filter.letter); };
  if (filter.letter_mode & kAlphaByName) return name_matches();
  if (filter.letter_mode & kAlphaByNameOrCompany) return name_matches() || company_matches();
  if (filter.letter_mode & kAlphaByCompany) return company_matches();
  return true;
}

void passing_contacts(const HomeCountry& viewer, const AbookData& book, const ContactFilter& filter,
                      ContactIndexes& out) {
  out.clear();
  for (size_t index = 0; index < book.contacts.size(); ++index) {
    if (contact_passes_filter(viewer, book, index, filter)) out.push_back(static_cast<uint32_t>(index));
  }
}

// --- Order. ---

void order_contacts(const HomeCountry& viewer, const AbookData& book, int column, bool ascending, size_t needed,
                    ContactIndexes& indexes) {
  if (indexes.size() < 2 || needed == 0) return;
  FallibleVector<PackedKey> keys;
  std::string arena;
  const PackedOrder order{pack_keys(viewer, book, column, indexes, keys, arena), ascending};
  // A short page of a long list needs only its rows in place.
  if (needed < keys.size() / 4) {
    std::partial_sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(needed), keys.end(), order);
  } else {
    std::sort(keys.begin(), keys.end(), order);
  }
  for (size_t i = 0; i < keys.size(); ++i) indexes[i] = keys[i].position;
}

int64_t first_in_order(const HomeCountry& viewer, const AbookData& book, int column, bool ascending,
                       const ContactIndexes& indexes) {
  if (indexes.empty()) return -1;
  FallibleVector<PackedKey> keys;
  std::string arena;
  const PackedOrder order{pack_keys(viewer, book, column, indexes, keys, arena), ascending};
  return std::min_element(keys.begin(), keys.end(), order)->position;
}

// --- Paging. ---

int rows_per_page(int32_t stored, int fallback) { return stored > 0 ? stored : fallback; }

PageSpan compute_page(int64_t total, int per_page, int64_t row) {
  PageSpan span;
  span.total = std::max<int64_t>(total, 0);
  span.per_page = std::max(per_page, 1);
  span.row = std::max<int64_t>(row, 1);
  span.shown = span.row <= span.total ? std::min(span.per_page, span.total - span.row + 1) : 0;
  const int64_t remainder = span.total % span.per_page;
  span.last = remainder != 0 ? span.total - remainder + 1 : span.total - span.per_page + 1;
  span.previous = std::max<int64_t>(1, span.row - span.per_page);
  span.next = std::min(span.last, span.row + span.per_page);
  return span;
}

std::string showing_text(const PageSpan& span) {
  return "Showing " + std::to_string(span.row) + " - " + std::to_string(span.row + span.shown - 1) + " of " +
         std::to_string(span.total);
}

PagingLinks paging_links(const PageSpan& span, std::string_view base) {
  auto link = [base](int64_t row, const char* word) {
    std::string text = "<a href=\"";
    text += base;
    append_number(text, row);
    text += "\">";
    text += word;
    text += "</a>";
    return text;
  };
  PagingLinks links;
  links.first = span.row == 1 ? "First" : link(1, "First");
  links.previous = span.previous < span.row ? link(span.previous, "Previous") : "Previous";
  links.next = span.next > span.row ? link(span.next, "Next") : "Next";
  links.last = span.row == span.last ? "Last" : link(span.last, "Last");
  return links;
}

// --- HTML pieces. ---

void append_escaped(std::string& out, std::string_view text, bool line_breaks) {
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    size_t consumed = 1;
    switch (text[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&#39;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      // Pages are filled marker by marker, and a text merged earlier is
      // page text for the later merges: a contact named "[[FOOTER]]" must
      // not become the footer.
      case '[': entity = "&#91;"; break;
      case '\r':
        if (line_breaks && i + 1 < text.size() && text[i + 1] == '\n') {
          entity = "<br>\r\n";
          consumed = 2;
        }
        break;
      default: break;
    }
    if (entity == nullptr) continue;
    out.append(text, plain, i - plain);
    out += entity;
    i += consumed - 1;
    plain = i + 1;
  }
  out.append(text, plain, std::string_view::npos);
}

void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += c;
    } else {
      unsigned char byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  append_percent_encoded(out, text);
  return out;
}

void append_header_row(std::string& out, const AbookData& book, const std::vector<ShownColumn>& columns,
                       int sort_position, bool ascending, const HeaderLinks& links) {
  std::string label;
  out += "<tr class=\"header\">\r\n";
  for (const ShownColumn& shown_column : columns) {
    const bool current = shown_column.position == sort_position;
    column_label(book, shown_column.column, true, label);
    out += links.top_target ? "<td><a target=\"_top\" title=\"Sort by " : "<td><a title=\"Sort by ";
    append_escaped(out, label);
    out += "\" href=\"";
    out += links.before;
    out += "SORTIDX=";
    append_number(out, shown_column.position);
    out += "&SORTASC=";
    out += (current ? !ascending : ascending) ? '1' : '0';
    out += links.after;
    out += "\">";
    append_escaped(out, label);
    out += "</a>";
    if (current) {
      out += ascending ? " <font class=\"sortarrow\">&#9660;</font>" : " <font class=\"sortarrow\">&#9650;</font>";
    }
    out += "</td>\r\n";
  }
  out += "</tr>\r\n";
}

void append_contact_row(std::string& out, const HomeCountry& viewer, const AbookData& book, size_t index,
                        const std::vector<ShownColumn>& columns, int details_column, const DetailsLink& details) {
  if (index >= book.contacts.size()) return;
  std::string text;
  out += "<tr class=\"contact\">\r\n";
  for (const ShownColumn& shown_column : columns) {
    const int column = shown_column.column;
    column_text(viewer, book, index, column, text);
    if (column == details_column || column == kColumnCompany) {
      out += details.before;
      append_number(out, book.contacts[index].nID);
      out += details.after;
      if (text.empty()) {
        out += "&nbsp;&nbsp;";
      } else {
        append_escaped(out, text);
      }
      out += "</a></td>\r\n";
    } else if (text.empty()) {
      out += "<td>&nbsp;</td>\r\n";
    } else if (column >= kColumnDefaultEmail && column <= kColumnLastEmail) {
      out += "<td><a href=\"mailto:";
      append_escaped(out, text);
      out += "\">";
      append_escaped(out, text);
      out += "</a></td>\r\n";
    } else if (column == kColumnWebPage) {
      const bool has_scheme = text.size() >= 7 && (strncasecmp(text.c_str(), "http://", 7) == 0 ||
                                                   strncasecmp(text.c_str(), "https://", 8) == 0);
      out += has_scheme ? "<td><a target=\"_blank\" href=\"" : "<td><a target=\"_blank\" href=\"http://";
      append_escaped(out, text);
      out += "\">";
      append_escaped(out, text);
      out += "</a></td>\r\n";
    } else {
      out += "<td>";
      append_escaped(out, text);
      out += "</td>\r\n";
    }
  }
  out += "</tr>\r\n";
}

void append_letter_bar(std::string& out, int current, std::string_view before, std::string_view after,
                       bool top_target) {
  for (int letter = kLetterFilterAll; letter <= kLetterFilterOther; ++letter) {
    const bool is_current = letter == current;
    if (is_current) {
      out += "<font class=\"currentfilter\">";
    } else {
      out += top_target ? "<font class=\"filter\"><a target=\"_top\" href=\"" : "<font class=\"filter\"><a href=\"";
      out += before;
      append_number(out, letter);
      out += after;
      out += "\">";
    }
    if (letter == kLetterFilterAll) {
      out += "All";
    } else if (letter == kLetterFilterOther) {
      out += '#';
    } else {
      out += static_cast<char>('A' + letter - 1);
    }
    if (!is_current) out += "</a>";
    if (letter != kLetterFilterOther) out += "&nbsp;";
    out += "</font>";
  }
}

int append_category_options(std::string& out, const AbookData& book, const Installation* installation,
                            std::string_view filter) {
  std::vector<std::string_view> names;
  for (const CategoryEntry& entry : book.categories) names.push_back(field(entry.szName));
  if (installation != nullptr) {
    for (const CategoryEntry& entry : installation->global_cats) names.push_back(field(entry.szName));
  }
  // Book categories come first, so a stable sort keeps them ahead of equal
  // global names; string_view compares bytes as unsigned.
  std::stable_sort(names.begin(), names.end());

  out += "<option value=\"\">All Categories</option>\r\n";
  int selected = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    out += "<option value=\"";
    append_percent_encoded(out, names[i]);
    out += "\">";
    append_escaped(out, names[i]);
    out += "</option>\r\n";
    if (same_text_no_case(names[i], filter)) selected = static_cast<int>(i) + 2;  // "All Categories" is 1
  }
  return selected;
}

}  // namespace voxal
