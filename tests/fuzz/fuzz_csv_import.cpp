// CSV import over arbitrary files: each source dialect and duplicate rule
// into a book that already holds contacts, in a windows-1252 or a UTF-8
// book. Checks that a failed import leaves the book as it was, that every
// record keeps its invariants, and that what was imported survives the
// system's own CSV export and import unchanged in number.
//
// Input:
//   0     source (0, 1, 2, 3 or 5, by the low bits)
//   1     duplicate rule (low bits, 0..2) and, bit 7, a UTF-8 book
//   2..   the file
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

template <size_t N>
void require_terminated(const char (&field)[N]) {
  require(strnlen(field, N) < N);
}

void require_sound(const AbookData& book) {
  require(book.contacts.size() == book.texts.size());
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    const AbItem& item = book.contacts[i];
    require_terminated(item.szLastName);
    require_terminated(item.szFirstName);
    require_terminated(item.szMiddleName);
    for (const auto& street : item.szStreet) require_terminated(street);
    for (const auto& phone : item.szPhone) require_terminated(phone);
    require_terminated(item.szCategories);
    require(item.nNoteLen == static_cast<int32_t>(book.texts[i].note.size()));
    require(!book.texts[i].note.empty() && book.texts[i].note.back() == '\0');
  }
}

void make_book(AbookData& book, bool utf8) {
  initialize_web_settings(book.web);
  std::strcpy(book.web.record.szCharset, utf8 ? "UTF-8" : "windows-1252");
  book.header.bShowingPrivate = 1;
  for (const char* name : {"Smith", "Jones", ""}) {
    AbItem item;
    ContactTexts texts;
    require(initialize_new_abitem(item, texts));
    std::strcpy(item.szLastName, name);
    item.nID = ++book.header.nLastID;
    require(append_contact(book, item, "", 1, nullptr, 0, "fuzz"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kSources[4] = {kImportOutlook, kImportWab, kImportPalm, kImportYahoo};
  const int source = (data[0] & 4) ? kImportOwn : kSources[data[0] & 3];
  const int duplicates = (data[1] & 3) % 3;
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);

  static Installation installation;
  ManualClock clock;
  ImportOptions options;
  options.clock = &clock;
  options.max_contacts = 2000;

  AbookData book;
  make_book(book, (data[1] & 0x80) != 0);
  const size_t before = book.contacts.size();
  ImportResult result = import_abook(&installation, nullptr, book, source, duplicates, file, options);
  require_sound(book);
  if (result.count < 0) {
    require(book.contacts.size() == before && book.header.nLastID == 3);
    require(result.message[0] != '\0');
    return 0;
  }
  require(result.added_ids.size() == static_cast<size_t>(result.count));
  require(book.contacts.size() == before + result.added_ids.size() - result.removed_ids.size());

  // Whatever came in goes out and back in the system's own CSV.
  ExportClocks clocks;
  clocks.clock = &clock;
  clocks.start_tick = static_cast<uint32_t>(clock.monotonic_ms());
  ExportBytes exported;
  char message[kExportMessageSize];
  const int written = export_abook(&installation, nullptr, book, kExportOwn, clocks, exported, message, sizeof message);
  require(written == static_cast<int>(book.contacts.size()));
  AbookData again;
  make_book(again, (data[1] & 0x80) != 0);
  ImportResult back = import_abook(&installation, nullptr, again, kImportOwn, kDuplicatesAllow,
                                   std::string_view(exported.data(), exported.size()), options);
  require(back.count == written);
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    require(std::strcmp(book.contacts[i].szLastName, again.contacts[i + before].szLastName) == 0);
    require(std::strcmp(book.texts[i].note.data(), again.texts[i + before].note.data()) == 0);
  }
  return 0;
}
