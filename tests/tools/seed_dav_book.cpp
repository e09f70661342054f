// Writes a data folder for CardDAV clients: the default installation lets no
// one in without a password, the user "anna" (password "s3cret") edits every
// book, and the book "Team" holds the given number of contacts, each with a
// name, company, title, two e-mail addresses, two phones, an address, a
// birthday, categories and a note. Contact i (from 1) is "Person<i>
// Tester<i>", so tests and benchmarks can tell them apart.
// Usage: voxal_seed_dav_book <data folder> [contacts, default 3]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"

using namespace voxal;

namespace {

constexpr int kMostContacts = 1000000;

bool add_contact(AbookData& book, int number) {
  AbItem item;
  ContactTexts texts;
  if (!initialize_new_abitem(item, texts)) return false;
  snprintf(item.szFirstName, sizeof item.szFirstName, "Person%d", number);
  snprintf(item.szLastName, sizeof item.szLastName, "Tester%d", number);
  copy_field(item.szCompany, number % 2 ? "Acme Corporation" : "Globex");
  copy_field(item.szDepartment, "Sales");
  copy_field(item.szJobTitle, "Buyer");
  snprintf(item.szEmail[0], sizeof item.szEmail[0], "person%d@home.example", number);
  snprintf(item.szEmail[1], sizeof item.szEmail[1], "person%d@work.example", number);
  item.nDefaultEmail = 1;
  item.nPhoneCountry[0] = 1;
  copy_field(item.szPhoneArea[0], "206");
  snprintf(item.szPhone[0], sizeof item.szPhone[0], "555%04d", number % 10000);
  item.nPhoneCountry[6] = 1;
  copy_field(item.szPhoneArea[6], "425");
  snprintf(item.szPhone[6], sizeof item.szPhone[6], "777%04d", number % 10000);
  snprintf(item.szStreet[1], sizeof item.szStreet[1], "%d Main Street", number);
  copy_field(item.szCity[1], "Springfield");
  copy_field(item.szState[1], "IL");
  copy_field(item.szPostalCode[1], "62701");
  copy_field(item.szCountry[1], "United States");
  item.nDefaultAddress = 1;
  copy_field(item.szCategories, number % 2 ? "Business, Golf" : "Personal");
  item.nBirthMonth = 1 + number % 12;
  item.nBirthDay = 1 + number % 28;
  item.nBirthYear = 1950 + number % 50;
  item.nID = number;
  const std::string note = "Met at the fair, table " + std::to_string(number) + ".";
  return append_contact(book, item, note.c_str(), note.size() + 1, nullptr, 0, "seed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: voxal_seed_dav_book <data folder> [contacts]\n");
    return 2;
  }
  const int contacts = argc == 3 ? atoi(argv[2]) : 3;
  if (contacts < 0 || contacts > kMostContacts) {
    fprintf(stderr, "contacts must be 0 to %d\n", kMostContacts);
    return 2;
  }
  copy_field(settings().data_folder, argv[1]);
  storage_start();
  Installation* installation = find_installation("/");
  if (installation == nullptr) return 1;
  installation->bAnonSysAdmin = 0;
  installation->nAnonPermission = kPermNone;
  UserEntry user{};
  copy_field(user.szUsername, "anna");
  copy_field(user.szPassword, "s3cret");
  user.nPermission = kPermEdit;
  user.nCountryCode = 1;
  if (!add_user(*installation, user, "seed")) return 1;
  installation->bDirty = true;

  AbookProperties properties{};
  copy_field(properties.szAbookName, "Team");
  properties.nNoLogPerms = kPermNone;
  AbookData* book = AddAbook("/", "Team", true, &properties);
  if (book == nullptr) return 1;
  copy_field(book->web.record.szDescription, "Our team");
  for (int number = 1; number <= contacts; ++number) {
    if (!add_contact(*book, number)) return 1;
  }
  book->header.nLastID = contacts;
  book->bDirty = true;
  const bool saved = save_abook(*book);
  write_dirty_installations();
  storage_exit();
  return saved ? 0 : 1;
}
