// vCard import over arbitrary files into a windows-1252 or a UTF-8 book,
// then the book's vCard export read back; also the date reader and the
// quoted-printable decoder over the same bytes. Checks that a failed import
// leaves the book as it was, that records keep their invariants, that dates
// read are real dates, and that our own export imports card for card.
//
// Input:
//   0     bit 0: a UTF-8 book; bit 1: dates month first
//   1..   the file
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "server/exchange/export.h"
#include "server/exchange/import.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/web_settings.h"

namespace {

using namespace voxal;

void require(bool condition) {
  if (!condition) abort();
}

void make_book(AbookData& book, bool utf8) {
  initialize_web_settings(book.web);
  std::strcpy(book.web.record.szCharset, utf8 ? "UTF-8" : "windows-1252");
  book.header.bShowingPrivate = 1;
}

void require_sound(const AbookData& book) {
  require(book.contacts.size() == book.texts.size());
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    const AbItem& item = book.contacts[i];
    require(strnlen(item.szLastName, sizeof item.szLastName) < sizeof item.szLastName);
    require(strnlen(item.szCompany, sizeof item.szCompany) < sizeof item.szCompany);
    for (const auto& phone : item.szPhone) require(strnlen(phone, sizeof phone) < sizeof phone);
    require(item.nNoteLen == static_cast<int32_t>(book.texts[i].note.size()));
    if (item.nBirthMonth != -1) require(item.nBirthMonth >= 1 && item.nBirthMonth <= 12 && item.nBirthDay >= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool utf8 = (data[0] & 1) != 0;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);

  int month = 0, day = 0, year = 0;
  if (read_import_date(file.substr(0, 160), (data[0] & 2) != 0, month, day, year)) {
    require(month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 0 && year <= 9999);
  }
  ByteVector decoded;
  decode_quoted_printable(file, decoded);
  require(decoded.size() <= file.size());

  static Installation installation;
  ManualClock clock;
  ImportOptions options;
  options.clock = &clock;
  options.max_contacts = 2000;
  AbookData book;
  make_book(book, utf8);
  ImportResult result = import_abook(&installation, nullptr, book, kImportVcard, kDuplicatesAllow, file, options);
  require_sound(book);
  if (result.count < 0) {
    require(book.contacts.empty() && book.header.nLastID == 0);
    return 0;
  }
  require(book.contacts.size() == static_cast<size_t>(result.count));

  ExportClocks clocks;
  clocks.clock = &clock;
  clocks.start_tick = static_cast<uint32_t>(clock.monotonic_ms());
  ExportBytes exported;
  char message[kExportMessageSize];
  const int written = export_abook(&installation, nullptr, book, kExportVcard, clocks, exported, message, sizeof message);
  require(written == result.count);
  AbookData again;
  make_book(again, utf8);
  ImportResult back = import_abook(&installation, nullptr, again, kImportVcard, kDuplicatesAllow,
                                   std::string_view(exported.data(), exported.size()), options);
  require(back.count == written);
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    require(std::strcmp(book.contacts[i].szLastName, again.contacts[i].szLastName) == 0);
    require(std::strcmp(book.contacts[i].szFirstName, again.contacts[i].szFirstName) == 0);
    require(std::strcmp(book.contacts[i].szCompany, again.contacts[i].szCompany) == 0);
    require(std::strcmp(book.texts[i].note.data(), again.texts[i].note.data()) == 0);
  }
  return 0;
}
