// The kept listing and book summaries: kept between calls, and dropped by
// our own writes and by changes others make to the files (inotify).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/book_summaries.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/storage/web_settings.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

class BookSummariesTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    installation_ = create_installation("/acme", -1, -1, -1, -1, false);
    ASSERT_NE(installation_, nullptr);
    add_book("Sales", kPermView, "Sales team");
    add_book("Support", kPermNone, "Support desk");
  }
  // Creates the book with a description and releases it (written to disk).
  void add_book(const char* name, int no_logon_level, const char* description) {
    AbookProperties properties{};
    std::strcpy(properties.szAbookName, name);
    properties.nNoLogPerms = no_logon_level;
    AbookData* book = AddAbook("/acme", name, true, &properties);
    ASSERT_NE(book, nullptr);
    std::snprintf(book->web.record.szDescription, sizeof book->web.record.szDescription, "%s", description);
    book->bDirty = true;
    release_abook(book);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    std::shared_ptr<const BookListing> listing = cached_book_listing("/acme");
    EXPECT_NE(listing, nullptr);
    if (listing == nullptr) return out;
    for (const BookName& book : *listing) out.emplace_back(book.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string description(const char* book) {
    std::shared_ptr<BookSummary> summary = cached_book_summary("/acme", book);
    EXPECT_NE(summary, nullptr);
    return summary == nullptr ? "" : summary->description;
  }
  // A .wst file written the way a book's own save writes it.
  std::string settings_file_with(const char* book, const char* description) {
    AbookData* open = AddAbook("/acme", book, false, nullptr);
    EXPECT_NE(open, nullptr);
    std::snprintf(open->web.record.szDescription, sizeof open->web.record.szDescription, "%s", description);
    open->bDirty = true;
    const std::string name = std::string("acme/") + book + ".wst";
    const std::string before = read_file(name);
    EXPECT_TRUE(save_abook(*open));
    std::string bytes = read_file(name);
    write_file(name, before);  // as it was: the caller writes the bytes itself
    release_all_abooks();
    return bytes;
  }
  Installation* installation_ = nullptr;
};

TEST_F(BookSummariesTest, KeptBetweenCallsUntilAFileChanges) {
  EXPECT_EQ(names(), (std::vector<std::string>{"Sales", "Support"}));
  EXPECT_EQ(cached_book_listing("/acme"), cached_book_listing("/acme"));  // the same kept listing
  EXPECT_EQ(cached_book_summary("/acme", "Sales"), cached_book_summary("/acme", "Sales"));
  EXPECT_EQ(description("Sales"), "Sales team");

  // Written in place by another program: the summary goes, the listing stays.
  const std::string in_place = settings_file_with("Sales", "Written in place");
  EXPECT_EQ(description("Sales"), "Sales team");
  const std::shared_ptr<const BookListing> listing = cached_book_listing("/acme");
  write_file("acme/Sales.wst", in_place);
  EXPECT_EQ(description("Sales"), "Written in place");
  EXPECT_EQ(description("Support"), "Support desk");
  EXPECT_EQ(cached_book_listing("/acme"), listing);

  // Replaced through a rename, as editors and our own saves do.
  write_file("acme/new.tmp", settings_file_with("Sales", "Renamed over"));
  ASSERT_EQ(std::rename(path("acme/new.tmp").c_str(), path("acme/Sales.wst").c_str()), 0);
  EXPECT_EQ(description("Sales"), "Renamed over");

  // Books copied in, moved away and deleted by hand.
  write_file("acme/Copy.abk", read_file("acme/Sales.abk"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Copy", "Sales", "Support"}));
  ASSERT_EQ(std::rename(path("acme/Copy.abk").c_str(), path("acme/Moved.abk").c_str()), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Moved", "Sales", "Support"}));
  ASSERT_EQ(std::remove(path("acme/Moved.abk").c_str()), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Sales", "Support"}));
  // The settings file of a book gone: no description left behind.
  ASSERT_EQ(std::remove(path("acme/Support.wst").c_str()), 0);
  EXPECT_EQ(description("Support"), "");
}

TEST_F(BookSummariesTest, OurOwnWritesDropWhatTheyChange) {
  EXPECT_EQ(description("Sales"), "Sales team");
  EXPECT_EQ(names(), (std::vector<std::string>{"Sales", "Support"}));
  // A save of the open book.
  AbookData* book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  std::strcpy(book->web.record.szDescription, "Saved by us");
  book->header.nNoLogPerms = kPermEdit;
  book->bDirty = true;
  release_abook(book);
  std::shared_ptr<BookSummary> summary = cached_book_summary("/acme", "Sales");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->description, "Saved by us");
  EXPECT_EQ(resolve_peeked_permission(installation_, nullptr, summary->permissions), kPermEdit);

  // New, deleted and renamed books.
  add_book("Billing", kPermView, "Bills");
  EXPECT_EQ(names(), (std::vector<std::string>{"Billing", "Sales", "Support"}));
  delete_abook(installation_, "Billing");
  EXPECT_EQ(names(), (std::vector<std::string>{"Sales", "Support"}));
  // A renamed installation: nothing kept under the old folder name.
  ASSERT_EQ(rename_installation("/acme", "/north", -1, -1, -1, -1, false), RenameResult::kOk);
  EXPECT_EQ(cached_book_listing("/acme"), nullptr);
  std::shared_ptr<const BookListing> moved = cached_book_listing("/north");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->size(), 2u);
}

TEST_F(BookSummariesTest, PermissionsResolvePerCallerFromOneSummary) {
  // ann has her own entry in Support; bob has none and gets the
  // installation's level; callers without a logon get nNoLogPerms.
  UserEntry ann{};
  std::strcpy(ann.szUsername, "ann");
  ann.nPermission = kPermView;
  UserEntry bob{};
  std::strcpy(bob.szUsername, "bob");
  bob.nPermission = kPermEdit;
  ASSERT_TRUE(add_user(*installation_, ann, "test"));
  ASSERT_TRUE(add_user(*installation_, bob, "test"));
  AbookData* book = AddAbook("/acme", "Support", false, nullptr);
  ASSERT_NE(book, nullptr);
  PermEntry entry{};
  std::strcpy(entry.szUsername, "ann");
  entry.nPermission = kPermAdmin;
  book->perms.push_back(entry);
  book->bDirty = true;
  release_abook(book);

  std::shared_ptr<BookSummary> summary = cached_book_summary("/acme", "Support");
  ASSERT_NE(summary, nullptr);
  for (const char* user : {static_cast<const char*>(nullptr), "ann", "bob", "zed"}) {
    SCOPED_TRACE(user != nullptr ? user : "(no logon)");
    LogonHandle* logon = nullptr;
    if (user != nullptr) {
      logon = new_logon();
      std::strcpy(logon->szInstallation, "/acme");
      std::strcpy(logon->block.szUsername, user);
    }
    EXPECT_EQ(resolve_peeked_permission(installation_, logon, summary->permissions),
              peek_book_permission(installation_, logon, "Support"));
  }
  // A damaged entry list: callers it does not name get nothing.
  const std::string bytes = read_file("acme/Support.abk");
  write_file("acme/Support.abk", bytes.substr(0, 16 + 460 + 10));
  summary = cached_book_summary("/acme", "Support");
  LogonHandle* bob_logon = new_logon();
  std::strcpy(bob_logon->szInstallation, "/acme");
  std::strcpy(bob_logon->block.szUsername, "bob");
  EXPECT_EQ(resolve_peeked_permission(installation_, bob_logon, summary->permissions), 0);
  EXPECT_EQ(peek_book_permission(installation_, bob_logon, "Support"), 0);
}

}  // namespace
}  // namespace voxal
