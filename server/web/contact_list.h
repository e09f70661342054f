// A book as the list and search pages show it: the request's list
// parameters with their defaults, the name column, the letter, private and
// category filter, the order by any column, the page of rows, and the HTML
// of the header row, contact rows, letter bar, category options and paging
// links. Pure functions of their inputs; the page handlers add the
// request's own addresses and merge the pieces into the templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/abook.h"
#include "server/web/contact_format.h"

namespace voxal {

struct Installation;

constexpr int kLetterFilterAll = 0;
constexpr int kLetterFilterOther = 27;  // names that do not begin with a letter
constexpr size_t kCategoryFilterLimit = 15;
constexpr int kLastColumnPosition = kColumnCount - 1;

// Letter-filter modes of the book (dwAlphaFilter bits), tested in this order.
constexpr uint32_t kAlphaByName = 1u << 0;
constexpr uint32_t kAlphaByNameOrCompany = 1u << 2;
constexpr uint32_t kAlphaByCompany = 1u << 1;

// Rows per page when the stored count is unusable (0 or negative).
constexpr int kDefaultListRows = 10;
constexpr int kDefaultSearchRows = 20;

// --- Reading parameters. ---

// A decimal number as typed: optional blanks, an optional sign and at least
// one digit; what follows the digits is ignored. Values beyond the int range
// saturate. False (value untouched) for words and empty texts.
bool parse_number(std::string_view text, int& value);
// ROW: 1 for absent texts, words and values below 1.
int parse_row(std::string_view text);

// The list parameters after their defaults and limits.
struct ListParameters {
  int sort_position = 0;  // 0..72, a position in the book's column order
  bool ascending = true;
  int letter = kLetterFilterAll;  // 0..27
  std::string category;           // at most 15 bytes, as received
  std::string category_encoded;   // percent-encoded for links
  bool details_target = false;    // TFRAME is exactly "Details"
  int row = 1;                    // 1..INT_MAX
  int nid = -1;
};

// Where the values of the request's parameters come from (nullptr or empty
// when a parameter is absent).
class ParameterSource {
 public:
  virtual ~ParameterSource() = default;
  virtual const char* get(const char* name) const = 0;
};

ListParameters read_list_parameters(const AbookData& book, const ParameterSource& source);

// --- Columns. ---

// A shown column and its position in the book's column order.
struct ShownColumn {
  int column;
  int position;
};

// The book's name column: the first of columns 0 and 1 in the column order
// that is shown; else column 2 when shown; else the first shown column; else 0.
int name_column(const WebSettings& settings);
// The position of a column in the book's order; 0 when it has none.
int column_position(const WebSettings& settings, int column);
// The column at a position (0..72), or -1 when the stored order is damaged.
int column_at_position(const WebSettings& settings, int position);
// The shown columns in the book's order (each column once).
std::vector<ShownColumn> shown_columns(const WebSettings& settings);
// Column 0 when it is shown, else column 1: the name that the search's Name
// Fields group reads.
int search_name_column(const WebSettings& settings);

// --- Filter. ---

struct ContactFilter {
  int letter = kLetterFilterAll;
  uint32_t letter_mode = 0;  // dwAlphaFilter
  int letter_name_column = kColumnNameLastFirst;
  bool show_private = true;
  std::string category;  // empty: no category test
};

ContactFilter make_contact_filter(const AbookData& book, int letter, std::string_view category);
bool contact_passes_filter(const HomeCountry& viewer, const AbookData& book, size_t index,
                           const ContactFilter& filter);
// True when a piece of the categories text equals the category (ASCII case
// ignored): the first 255 bytes, split at commas, each piece trimmed, its
// blank runs collapsed and cut to 15 bytes; an empty piece ends the list.
bool categories_contain(std::string_view categories, std::string_view category);
// True when the text's first character matches letter filter 1..27.
bool first_letter_matches(std::string_view text, int letter);

// Book indexes of contacts. Sized by the book, so allocation failures come
// back as std::bad_alloc for the page to log with its label.
using ContactIndexes = FallibleVector<uint32_t>;

// The book indexes of the contacts that pass, in book order.
void passing_contacts(const HomeCountry& viewer, const AbookData& book, const ContactFilter& filter,
                      ContactIndexes& out);

// --- Order. ---

// Orders the contacts by the column (one key per contact, formatted once):
// equal contacts stay in book order in both directions. Only the first
// `needed` entries are guaranteed to be in place; the rest follow in some
// order. Keys of text columns are made for the whole book and kept in it
// (AbookData::list_keys, one column at a time) until its change mark, its
// CardDAV revision, its contact count or the viewer differs.
void order_contacts(const HomeCountry& viewer, const AbookData& book, int column, bool ascending, size_t needed,
                    ContactIndexes& indexes);
// The first contact of that order, or -1 when there is none.
int64_t first_in_order(const HomeCountry& viewer, const AbookData& book, int column, bool ascending,
                       const ContactIndexes& indexes);

// --- Paging. ---

// Rows per page from the stored count; unusable counts take the fallback.
int rows_per_page(int32_t stored, int fallback);

struct PageSpan {
  int64_t total = 0;
  int64_t per_page = 1;
  int64_t row = 1;    // first row shown, 1-based
  int64_t shown = 0;  // rows on this page; 0 when row is beyond the total
  int64_t previous = 1;
  int64_t next = 1;
  int64_t last = 1;
};
PageSpan compute_page(int64_t total, int per_page, int64_t row);

// "Showing %d - %d of %d", for a page that shows rows.
std::string showing_text(const PageSpan& span);

struct PagingLinks {
  std::string first, previous, next, last;
};
// The four navigation texts: a link to base followed by the row number, or
// the plain word when the link would not move.
PagingLinks paging_links(const PageSpan& span, std::string_view base);

// --- HTML pieces. ---

// HTML escaping of contact texts: " & ' < > as entities, and "[" too so
// that no text can form a marker of a later merge; with line_breaks, CR LF
// becomes "<br>\r\n"; every other byte unchanged.
void append_escaped(std::string& out, std::string_view text, bool line_breaks = false);
// Every byte but ASCII letters and digits as %XX.
void append_percent_encoded(std::string& out, std::string_view text);
std::string percent_encode(std::string_view text);

// The header links of a page: before + "SORTIDX=p&SORTASC=a" + after.
struct HeaderLinks {
  std::string before;
  std::string after;
  bool top_target = false;  // target="_top" (the list inside the two-frame page)
};
void append_header_row(std::string& out, const AbookData& book, const std::vector<ShownColumn>& columns,
                       int sort_position, bool ascending, const HeaderLinks& links);

// A details link: before + unique id + after, as the start of the cell.
struct DetailsLink {
  std::string before;
  std::string after;
};
// A contact row: the name column and the company link to the details;
// e-mail columns are mail links, the web page a web link.
void append_contact_row(std::string& out, const HomeCountry& viewer, const AbookData& book, size_t index,
                        const std::vector<ShownColumn>& columns, int details_column, const DetailsLink& details);

// The letter bar: "All", A to Z and "#"; every letter but the current one
// links to before + n + after; with top_target the links load the whole
// window.
void append_letter_bar(std::string& out, int current, std::string_view before, std::string_view after,
                       bool top_target);

// "All Categories", then the book's and the installation's categories sorted
// by name (byte order; equal names keep the book's first). Returns the
// 1-based position among all the options ("All Categories" is 1) of the
// last one whose name equals the filter (ASCII case ignored), or 0.
int append_category_options(std::string& out, const AbookData& book, const Installation* installation,
                            std::string_view filter);

}  // namespace voxal
