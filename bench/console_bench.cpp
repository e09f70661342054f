// Console benchmark: the OK of the Address Book Category Properties dialog
// renaming a category that all 10,000 contacts of a book hold, with five
// desktop sessions on that book that each hold 10,000 pending contact ids,
// against the same OK with no sessions. The two take turns over several
// rounds (the sessions are moved to another book for the runs without them);
// prints the median times and the median of the rounds' ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
constexpr int kRuns = 3;     // per round and case; the best counts
constexpr int kRounds = 9;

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

// Renames Business to Work and back, timing only the dialog's OK; the
// sessions get their pending ids back before each run, and take part only
// when with_sessions (else they have another book open).
double best_rename(bool with_sessions) {
  for (LogonHandle* logon = first_logon("/"); logon != nullptr; logon = next_logon("/", logon)) {
    copy_field(logon->szAbookName, with_sessions ? "Team" : "Elsewhere");
  }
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
  for (int session = 0; session < kSessions; ++session) {
    LogonHandle* logon = new_logon();
    make_logon_handle(logon);
    copy_field(logon->szInstallation, "/");
    copy_field(logon->szAbookName, "Team");
    logon->block.dwKestoVersion = 5u << 16;
  }
  std::vector<double> alone_times;
  std::vector<double> session_times;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double alone = 0;
    double with_sessions = 0;
    if (round % 2 == 0) {
      alone = best_rename(false);
      with_sessions = best_rename(true);
    } else {
      with_sessions = best_rename(true);
      alone = best_rename(false);
    }
    alone_times.push_back(alone);
    session_times.push_back(with_sessions);
    ratios.push_back(with_sessions / alone);
    printf("round %d: no sessions %.3f ms, %d sessions %.3f ms, ratio %.2f\n", round + 1, alone, kSessions,
           with_sessions, with_sessions / alone);
  }
  printf("category rename, %d contacts, no sessions (median):            %8.3f ms\n", kContacts,
         median(alone_times));
  printf("category rename, %d sessions x %d pending ids each (median):  %8.3f ms\n", kSessions, kContacts,
         median(session_times));
  printf("median ratio over %d rounds (target at most 2x):              %8.2f\n", kRounds, median(ratios));
  storage_exit();
  std::filesystem::remove_all(root);
  return 0;
}
