// A contact's texts as every part of the server writes and reads them: the
// display name, postal addresses laid out by country, and phones written
// relative to the viewer's home country and parsed back from typed text.
// Pure functions of their inputs; the pages, import and export share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/countries.h"
#include "server/storage/layouts.h"

namespace voxal {

// Writes value in decimal with at least width characters, zeros after any
// minus sign (as "%0*d" does); returns the end. Room for 21 bytes, or width.
char* write_decimal(char* out, long long value, int width = 0);

// "First Middle Last", or "Last, First Middle" when the name order is set;
// white space trimmed and collapsed.
std::string format_display_name(const AbItem& item);
// The same into out, which holds kDisplayNameTextSize bytes; returns the
// length (no NUL is written).
constexpr size_t kDisplayNameTextSize = 3 * 80 + 4;
size_t write_display_name(const AbItem& item, char* out);

// Address slot 0..2 as lines separated by CR LF, laid out for its country
// (a missing or unknown country is the viewer's); the country line is left
// out for the viewer's own country. Empty when street, city, state and
// postal code are all empty, or for another slot.
void format_address(const HomeCountry& viewer, const AbItem& item, int slot, std::string& out);

// A phone as shown: "+code " when its country's calling code is not the
// viewer's, "(area) ", and a seven-digit number as 555-1234.
void format_phone(const HomeCountry& viewer, int country_id, std::string_view area_code, std::string_view number,
                  std::string& out);
// Phone slot 0..11 of a contact (empty for another slot).
void format_contact_phone(const HomeCountry& viewer, const AbItem& item, int slot, std::string& out);
// The same into out, which holds kContactPhoneTextSize bytes; returns the
// length (no NUL is written).
constexpr size_t kContactPhoneTextSize = 64 + kAreaCodeSize;
size_t write_contact_phone(const HomeCountry& viewer, const AbItem& item, int slot, char* out);

// A phone split from typed text, sized for the contact record's fields.
struct ParsedPhone {
  int32_t country_id;
  char area_code[kAreaCodeSize];
  char number[32];
};
static_assert(sizeof ParsedPhone::area_code == sizeof AbItem::szPhoneArea[0]);
static_assert(sizeof ParsedPhone::number == sizeof AbItem::szPhone[0]);

// Splits typed text ("(206) 555-1234", "+44 20 7946 0000", "5551234") into
// country, area code and number. The country is the viewer's unless the text
// names a calling code; a local-looking number without an area code gets the
// viewer's home area code.
ParsedPhone parse_phone(const HomeCountry& viewer, std::string_view text);

}  // namespace voxal
