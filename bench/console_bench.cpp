// Console benchmark: the OK of the Address Book Category Properties dialog
// renaming a category that all 10,000 contacts of a book hold, with five
// desktop sessions on that book that each hold 10,000 pending contact ids,
// against the same OK with no sessions. Prints both times and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/console/logic/category_logic.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/storage/storage.h"

using namespace voxal;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kContacts = 10000;
constexpr int kSessions = 5;
constexpr int kRuns = 5;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

AbookData* make_book() {
  AbookProperties properties{};
  copy_field(properties.szAbookName, "Team");
  properties.nNoLogPerms = kPermView;
  AbookData* book = AddAbook("/", "Team", true, &properties);
  if (book == nullptr) return nullptr;
  book->categories.clear();
  CategoryEntry entry{};
  copy_field(entry.szName, "Business");
  entry.bDisplayed = 1;
  book->categories.push_back(entry);
  for (int index = 0; index < kContacts; ++index) {
    AbItem item;
    ContactTexts texts;
    initialize_new_abitem(item, texts);
    item.nID = index + 1;
    copy_field(item.szCategories, "Golf, Business, Personal");
    append_contact(*book, item, nullptr, 0, nullptr, 0, "console_bench");
  }
  return book;
}

// Renames Business to Work and back, timing only the dialog's OK; sessions
// get their pending ids back before each run.
double best_rename() {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    for (LogonHandle* logon = first_logon("/"); logon != nullptr; logon = next_logon("/", logon)) {
      logon->modified.clear();
      for (int id = 0; id < kContacts; ++id) logon->modified.add(20001 + id);
    }
    console::CategoryPropertiesLogic rename("/", "Team", std::string("Business"));
    rename.open();
    rename.name = "Work";
    const auto start = SteadyClock::now();
    rename.ok();
    best = std::min(best, ms_since(start));
    console::CategoryPropertiesLogic back("/", "Team", std::string("Work"));
    back.open();
    back.name = "Business";
    back.ok();
  }
  return best;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/voxal-console-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  copy_field(settings().data_folder, root.c_str());
  storage_start();
  if (make_book() == nullptr) {
    fprintf(stderr, "could not create the book\n");
    return 1;
  }
  const double alone = best_rename();
  for (int session = 0; session < kSessions; ++session) {
    LogonHandle* logon = new_logon();
    make_logon_handle(logon);
    copy_field(logon->szInstallation, "/");
    copy_field(logon->szAbookName, "Team");
    logon->block.dwKestoVersion = 5u << 16;
  }
  const double with_sessions = best_rename();
  printf("category rename, %d contacts, no sessions:            %8.2f ms\n", kContacts, alone);
  printf("category rename, %d sessions x %d pending ids each:  %8.2f ms\n", kSessions, kContacts, with_sessions);
  printf("ratio (target at most 2x):                             %8.2f\n", with_sessions / alone);
  storage_exit();
  std::filesystem::remove_all(root);
  return 0;
}
