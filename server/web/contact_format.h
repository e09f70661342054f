// How the pages show contacts: the 73 list columns with their labels and cell
// texts, map links, and the sort keys of the list and search pages, built on
// the shared contact texts (names, addresses, phones) of storage. Pure
// functions of their inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/abook.h"
#include "server/storage/contact_text.h"
#include "server/storage/countries.h"
#include "server/storage/layouts.h"
#include "server/web/date_text.h"

namespace voxal {

constexpr int kColumnCount = kListColumns;  // columns 0..72
// Column numbers the pages treat specially.
constexpr int kColumnNameLastFirst = 0;
constexpr int kColumnNameFirstLast = 1;
constexpr int kColumnLastName = 2;
constexpr int kColumnDefaultEmail = 8;  // 8..11 are e-mail addresses
constexpr int kColumnLastEmail = 11;
constexpr int kColumnWebPage = 28;
constexpr int kColumnCompany = 32;
constexpr int kColumnBirthday = 38;
constexpr int kColumnAnniversary = 39;
constexpr int kColumnModified = 66;
constexpr int kColumnCreated = 67;

// A cell text holds at most this many bytes.
constexpr size_t kCellTextLimit = 510;
// A map link is shorter than this.
constexpr size_t kMapLinkSize = 4096;

// The cell text of a column for the contact at index; empty when the column
// has no value, the column is not 0..72 or the index is outside the book.
// Addresses have their lines joined with ", ".
void column_text(const HomeCountry& viewer, const AbookData& book, size_t index, int column, std::string& out);

// The column's header: fixed words, with the book's slot labels in front
// where a column belongs to a slot ("Home Address", "Mobile Phone"). In list
// form columns 0 and 1 both read "Name". Empty outside 0..72.
void column_label(const AbookData& book, int column, bool list_form, std::string& out);

// A custom field's name on pages: the book's label for slot 0..7, or
// "Custom N" when the book names none (an empty label stays empty in the
// book, but a form control or row header without words cannot be told apart).
std::string custom_field_name(const AbookData& book, int slot);
// The custom field slot 0..7 a column shows, -1 for every other column.
int custom_field_of_column(int column);

// The address of a map of address slot 0..2, by the book's map service
// setting: 0 and 2 the query-style service, 1 the form-style service. False
// for another setting or slot, an index outside the book, or a link that
// would not fit kMapLinkSize. The services' addresses are the settings
// "map query url" and "map form url" in [Preferences].
bool make_map_link(const HomeCountry& viewer, const AbookData& book, size_t index, int slot, std::string& out);

// Default addresses of the two map services.
inline constexpr char kDefaultMapQueryUrl[] = "https://www.google.com";
inline constexpr char kDefaultMapFormUrl[] = "https://www.mapquest.com";

// --- Sorting the list and search pages. ---

// One contact's key for one column: the cell text with ASCII letters in
// lower case for text columns; month and day for birthday and anniversary
// (the year plays no part); year, month, day, hour, minute, second for the
// two time stamps. Built once per contact, so a sort never formats cells.
struct ContactSortKey {
  uint64_t major = 0;
  uint64_t minor = 0;
  std::string text;
  uint32_t position = 0;  // the contact's index in the book
};

void make_contact_sort_key(const HomeCountry& viewer, const AbookData& book, size_t index, int column,
                           ContactSortKey& key);
// Negative, zero or positive; text bytes compare unsigned.
int compare_contact_keys(const ContactSortKey& a, const ContactSortKey& b);

// Strict weak order for std::stable_sort. Descending order reverses the
// comparison, not the book: contacts with equal keys stay in book order in
// both directions.
struct ContactKeyOrder {
  bool ascending = true;
  bool operator()(const ContactSortKey& a, const ContactSortKey& b) const {
    return ascending ? compare_contact_keys(a, b) < 0 : compare_contact_keys(b, a) < 0;
  }
};

// ASCII letters to lower case (sorting) or upper case (search), in place;
// other bytes unchanged, whatever the locale.
void fold_to_lower_ascii(std::string& text);
void fold_to_upper_ascii(std::string& text);

}  // namespace voxal
