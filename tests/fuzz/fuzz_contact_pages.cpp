// The list, details and search pages over arbitrary queries on a small book,
// and the notes linkifier over arbitrary text.
//
// Input: byte 0 picks the command (LIST, LISTTOP, DETAILS, SEARCH); the rest
// is appended to the query "?CMD=...&BOOK=Fuzz&" of a GET request, and is
// also run through the linkifier, whose output may hold no "<" other than
// its own tags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "tests/fuzz/environment.h"
#include "server/web/contact_details.h"

namespace {

using namespace voxal;

void require(bool condition) {
  if (!condition) abort();
}

void make_book() {
  static bool made = false;
  if (made) return;
  made = true;
  AbookProperties properties{};
  std::strcpy(properties.szAbookName, "Fuzz");
  properties.nNoLogPerms = kPermEdit;
  properties.bShowingPrivate = 0;
  AbookData* book = AddAbook("/", "Fuzz", true, &properties);
  require(book != nullptr);
  const char* names[] = {"Smith", "smith", "<b>Adams</b>", "", "9 Lives", "\xC9mile"};
  for (int i = 0; i < 6; ++i) {
    AbItem item;
    ContactTexts texts;
    require(initialize_new_abitem(item, texts));
    std::strcpy(item.szLastName, names[i]);
    std::strcpy(item.szStreet[i % 3], "1 Main St");
    std::strcpy(item.szPostalCode[i % 3], "62701");
    item.nPhoneCountry[i] = i % 2 ? 44 : 1;
    std::strcpy(item.szPhone[i], "5551234");
    std::strcpy(item.szCategories, i % 2 ? "Work, Golf" : "Personal");
    item.bPrivate = i == 5;
    item.nBirthMonth = i;
    item.nBirthDay = 14;
    item.nID = i + 1;
    const char* note = "see www.example.com, and http://x.example/?a=1&b=2.";
    require(append_contact(*book, item, note, std::strlen(note) + 1, nullptr, 0, "fuzz"));
  }
}

// The linkifier's own tags removed, nothing may look like markup.
void check_notes(const std::string& text) {
  std::string out;
  append_notes_with_links(out, text, "_top");
  for (const char* tag : {"<font class=\"det_text\">", "</font>", "<br>", "</a>"}) {
    for (size_t at; (at = out.find(tag)) != std::string::npos;) out.erase(at, std::strlen(tag));
  }
  for (size_t at; (at = out.find("<a target=\"_top\" href=\"")) != std::string::npos;) out.erase(at, 23);
  require(out.find('<') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::ensure_server_environment();
  make_book();
  static const char* const kCommands[] = {"LIST", "LISTTOP", "DETAILS", "SEARCH"};
  const std::string query(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_notes(query);
  const std::string request = std::string("GET /?CMD=") + kCommands[data[0] % 4] + "&BOOK=Fuzz&" + query +
                              " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  fuzzing::run_raw_request(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  return 0;
}
