// Contact formatting over arbitrary records: every column's cell text and
// label, display names, addresses, phones, map links and sort keys of a book
// holding the record as it comes (text fields without terminators, slots and
// dates out of range, any time stamp), and the phone parser over arbitrary
// text. Checks the limits the pages rely on.
//
// Input:
//   0..3    viewer's country id (little-endian); with bit 7 of byte 4 set,
//           byte 0 picks a table row instead
//   4       map service (low bits, -1..6)
//   5       date order
//   6..21   viewer's area code (no terminator needed)
//   22..    the contact record (3468 bytes, zero-padded when shorter), then
//           the note text, which is also parsed as a typed phone
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/web/contact_format.h"

namespace {

using namespace voxal;

constexpr size_t kHeaderSize = 22;

void require(bool condition) {
  if (!condition) abort();
}

void check_parsed(const ParsedPhone& phone, const HomeCountry& viewer) {
  require(strnlen(phone.area_code, sizeof phone.area_code) < sizeof phone.area_code);
  require(strnlen(phone.number, sizeof phone.number) < sizeof phone.number);
  require(phone.country_id == viewer.id || find_country_by_id(phone.country_id) >= 0);
}

bool trimmed(const std::string& text) {
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  int32_t country_id;
  std::memcpy(&country_id, data, sizeof country_id);
  if (data[4] & 0x80) country_id = kCountries[data[0] % kCountryCount].id;

  Installation installation;
  installation.nDefaultCountryCode = country_id;
  std::memcpy(installation.szDefaultAreaCode, data + 6, sizeof installation.szDefaultAreaCode);
  const HomeCountry viewer = get_home_country(&installation, nullptr);
  require(viewer.name != nullptr && find_country_by_id(viewer.id) >= 0);
  require(strnlen(viewer.area_code, sizeof viewer.area_code) < sizeof viewer.area_code);

  AbookData book;
  initialize_web_settings(book.web);
  book.web.record.nMapServer = (data[4] & 7) - 1;
  book.web.record.nDateFormat = data[5] & 1;
  for (int slot = 0; slot < 3; ++slot) default_address_label(slot, book.header.szAddressLabel[slot]);
  for (int slot = 0; slot < 3; ++slot) default_email_label(slot, book.header.szEmailLabel[slot]);
  for (int slot = 0; slot < 12; ++slot) default_phone_label(slot, book.header.szPhoneLabel[slot]);
  for (int slot = 0; slot < 8; ++slot) default_custom_label(slot, book.header.szCustomLabel[slot]);

  AbItem item{};
  const size_t record_bytes = std::min(size - kHeaderSize, sizeof item);
  std::memcpy(&item, data + kHeaderSize, record_bytes);
  const std::string note(reinterpret_cast<const char*>(data) + kHeaderSize + record_bytes,
                         size - kHeaderSize - record_bytes);
  if (!append_contact(book, item, note.c_str(), note.size() + 1, nullptr, 0, "fuzz")) return 0;
  // A second, plain contact for the sort comparisons.
  AbItem plain;
  ContactTexts texts;
  if (!initialize_new_abitem(plain, texts)) return 0;
  std::memcpy(plain.szLastName, item.szFirstName, sizeof plain.szLastName - 1);
  if (!append_contact(book, plain, "", 1, nullptr, 0, "fuzz")) return 0;

  std::string text;
  for (int column = -1; column <= kColumnCount; ++column) {
    column_text(viewer, book, 0, column, text);
    require(text.size() <= kCellTextLimit);
    column_text(viewer, book, 2, column, text);
    require(text.empty());
    column_label(book, column, column % 2 == 0, text);
    require(text.empty() == (column < 0 || column >= kColumnCount));

    ContactSortKey first, second;
    make_contact_sort_key(viewer, book, 0, column, first);
    make_contact_sort_key(viewer, book, 1, column, second);
    require(compare_contact_keys(first, second) == -compare_contact_keys(second, first));
    require(compare_contact_keys(first, first) == 0);
  }

  const std::string name = format_display_name(item);
  require(trimmed(name) && name.find("  ") == std::string::npos);

  for (int slot = -1; slot <= 3; ++slot) {
    format_address(viewer, item, slot, text);
    if (slot < 0 || slot > 2 || (item.szStreet[slot][0] == '\0' && item.szCity[slot][0] == '\0' &&
                                 item.szState[slot][0] == '\0' && item.szPostalCode[slot][0] == '\0')) {
      require(text.empty());
    }
    make_map_link(viewer, book, 0, slot, text);
    require(text.size() < kMapLinkSize);
  }

  for (int slot = 0; slot < 12; ++slot) {
    format_contact_phone(viewer, item, slot, text);
    require(trimmed(text));
    check_parsed(parse_phone(viewer, text), viewer);
  }
  check_parsed(parse_phone(viewer, note), viewer);

  for (int year : {item.nBirthYear, 0}) {
    format_details_date(item.nBirthMonth, item.nBirthDay, year, "windows-1252", text);
  }
  format_month_day(item.nAnnivMonth, item.nAnnivDay, "windows-1252", text);
  return 0;
}
