// The 55 contact fields that import and export exchange (numbered 0..54),
// their column names in the Outlook, Windows Address Book and Yahoo CSV
// dialects, the column sets of the export formats, and plain access to the
// text fields of a record by number.
#pragma once

#include <cstddef>
#include <span>

#include "server/storage/layouts.h"

namespace voxal {

constexpr int kFieldCount = 55;

enum ExchangeField : int {
  kFieldFirstName = 0,
  kFieldMiddleName = 1,
  kFieldLastName = 2,
  kFieldAddress0 = 3,  // street, city, state, postal code, country; 8 and 13 for slots 1 and 2
  kFieldAddress1 = 8,
  kFieldAddress2 = 13,
  kFieldPhone0 = 18,  // phone slots 0..11 are 18..29
  kFieldPhone11 = 29,
  kFieldEmail0 = 30,  // e-mail slots 0..2 are 30..32
  kFieldWebPage = 33,
  kFieldNotes = 34,
  kFieldCategories = 35,
  kFieldPrivate = 36,
  kFieldCompany = 37,
  kFieldDepartment = 38,
  kFieldOffice = 39,
  kFieldJobTitle = 40,
  kFieldNickname = 41,
  kFieldSpouse = 42,
  kFieldBirthday = 43,
  kFieldAnniversary = 44,
  kFieldSkypeName = 45,
  kFieldIMAddress = 46,
  kFieldCustom1 = 47,  // custom fields 1..8 are 47..54
};

// A dialect's name for a field it has no column for; never matches a column.
inline constexpr char kNoColumn[] = "<na>";

// Column names by field number.
extern const char* const kOutlookNames[kFieldCount];
extern const char* const kWabNames[kFieldCount];
extern const char* const kYahooNames[kFieldCount];

// The columns of a CSV export format, in file order, and its header names
// (nullptr: the format has no header row).
struct ColumnSet {
  std::span<const int> fields;
  const char* const* header;
};
// Formats 0..3 (Outlook, Windows Address Book, Palm Desktop, the system's
// own CSV); nullptr for another format.
const ColumnSet* csv_column_set(int format);

// The two Palm Desktop layouts an import understands: column -> field, -1
// for a column no field takes. Chosen by the column count of the first row.
constexpr int kPalmShortColumns = 21;
constexpr int kPalmLongColumns = 42;
extern const int kPalmShortMapping[kPalmShortColumns];
extern const int kPalmLongMapping[kPalmLongColumns];

// The text field behind a field number, with its full width (the last byte
// is always the NUL); empty for phones, notes, private and the dates.
std::span<char> text_field(AbItem& item, int field);
std::span<const char> text_field(const AbItem& item, int field);

// The types of a vCard TEL line that choose its phone slot.
struct VcardPhoneTypes {
  bool home = false, work = false, voice = false, fax = false;
  bool cell = false, car = false, pager = false, isdn = false;
};

// The types of a TEL line, each asked of has_type("HOME") and so on, however
// the caller keeps the line's parameters.
template <typename HasType>
VcardPhoneTypes vcard_phone_types(HasType&& has_type) {
  VcardPhoneTypes types;
  types.home = has_type("HOME");
  types.work = has_type("WORK");
  types.voice = has_type("VOICE");
  types.fax = has_type("FAX");
  types.cell = has_type("CELL");
  types.car = has_type("CAR");
  types.pager = has_type("PAGER");
  types.isdn = has_type("ISDN");
  return types;
}

// The phone slot a TEL line fills: HOME VOICE 0, HOME FAX 2, HOME 1, WORK
// FAX 5, WORK 3 (4 when 3 is taken), FAX 2 (5 when 2 is taken), CELL 6, CAR
// 7, PAGER 8, ISDN 9, otherwise the first free of 6 and 7; -1 when neither
// is free. is_free(slot) says whether the record's slot is still empty.
template <typename IsFree>
int vcard_phone_slot(const VcardPhoneTypes& types, IsFree&& is_free) {
  if (types.home && types.voice) return 0;
  if (types.home && types.fax) return 2;
  if (types.home) return 1;
  if (types.work && types.fax) return 5;
  if (types.work) return is_free(3) ? 3 : 4;
  if (types.fax) return is_free(2) ? 2 : 5;
  if (types.cell) return 6;
  if (types.car) return 7;
  if (types.pager) return 8;
  if (types.isdn) return 9;
  if (is_free(6)) return 6;
  if (is_free(7)) return 7;
  return -1;
}

}  // namespace voxal
