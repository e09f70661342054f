// Writes a data folder whose default installation holds the book "Sales"
// with 24 sample contacts (one named like an HTML image tag), for the
// browser tests and for looking at the pages by hand.
// Usage: voxal_seed_book <data folder>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/storage.h"

using namespace voxal;

// The data folder must be set before storage_start, and the process exits 2 on bad arguments, 1 on
// any failure and 0 only when the book was saved.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: voxal_seed_book <data folder>\n");
    return 2;
  }
  copy_field(settings().data_folder, argv[1]);
  storage_start();
  AbookProperties properties{};
  copy_field(properties.szAbookName, "Sales");
  properties.nNoLogPerms = kPermEdit;
  properties.bShowingPrivate = 1;
  AbookData* book = AddAbook("/", "Sales", true, &properties);
  if (book == nullptr) return 1;
  // Last names are picked with (i * 5) % 12; since 5 and 12 share no factor, every 12 consecutive
  // contacts use each last name once. For example, i = 1 gives "Bob Fischer", and i = 2 and i = 14
  // reach index 10.
  const char* firsts[] = {"Anna", "Bob", "Carla", "David", "Eve", "Frank", "Grace", "Hugo", "Ines", "Jack", "Kim", "Lars"};
  const char* lasts[] = {"Adams",  "Baker", "Clark", "Dunn",  "Evans", "Fischer", "Garcia",
                         "Hughes", "Ito",   "Jones", "<img src=x onerror=window.__x=1>", "Lee"};
  for (int i = 0; i < 24; ++i) {
    AbItem item;
    ContactTexts texts;
    if (!initialize_new_abitem(item, texts)) return 1;
    copy_field(item.szFirstName, firsts[i % 12]);
    copy_field(item.szLastName, lasts[(i * 5) % 12]);
    snprintf(item.szStreet[0], sizeof item.szStreet[0], "%d Main Street", 10 + i);
    // Every third contact, starting at i = 0, gets the Canadian address; the others get the
    // American one.
    copy_field(item.szCity[0], i % 3 ? "Springfield" : "Toronto");
    copy_field(item.szState[0], i % 3 ? "IL" : "Ontario");
    copy_field(item.szPostalCode[0], i % 3 ? "62701" : "M5V 2T6");
    copy_field(item.szCountry[0], i % 3 ? "United States" : "Canada");
    snprintf(item.szEmail[0], sizeof item.szEmail[0], "%s.%d@example.com", firsts[i % 12], i);
    item.nPhoneCountry[0] = 1;
    copy_field(item.szPhoneArea[0], "206");
    // Numbers run from 5550000 to 5550023, so each contact's phone is distinct.
    snprintf(item.szPhone[0], sizeof item.szPhone[0], "555%04d", i);
    copy_field(item.szCompany, i % 2 ? "Acme Corporation" : "Globex");
    copy_field(item.szWebPage, "www.example.com");
    copy_field(item.szCategories, i % 2 ? "Business, Golf" : "Personal");
    item.nBirthMonth = 1 + i % 12;
    item.nBirthDay = 14;
    item.nBirthYear = i % 2 ? 1980 : 0;
    item.nID = i + 1;
    const std::string note = "Met at the fair. See https://example.org/notes?id=" + std::to_string(i) + ".";
    // The note length counts its terminating null byte.
    if (!append_contact(*book, item, note.c_str(), note.size() + 1, nullptr, 0, "seed")) return 1;
  }
  // The header's last ID matches the highest nID given, which was i + 1, and the book is marked
  // dirty so save_abook writes it.
  book->header.nLastID = 24;
  book->bDirty = true;
  const bool saved = save_abook(*book);
  storage_exit();
  return saved ? 0 : 1;
}
