/*
 * Tests the storage layer's cache of open address books. Each test starts with installation
 * "/acme" holding Sales, Staff and Vendors, with all books released and the command log cleared.
 * Tests open books through AddAbook, then run housekeeping_pass while advancing clock_. They check
 * sharing across letter case, release after idle time, writing of dirty books and installations,
 * lock files, the open-book quota and renaming.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/storage/logons.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

class AbookCacheTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    installation_ = create_installation("/acme", -1, -1, -1, -1, false);
    ASSERT_NE(installation_, nullptr);
    for (const char* name : {"Sales", "Staff", "Vendors"}) {
      AbookProperties p{};
      strcpy(p.szAbookName, name);
      // true asks AddAbook to create the book from p.
      ASSERT_NE(AddAbook("/acme", name, true, &p), nullptr);
    }
    // Creating the books leaves them open; releasing them lets each test begin with none open.
    release_all_abooks();
    // Cleared so that messages from the setup do not satisfy later checks.
    sink_.commands.clear();
  }
  // A logon on one book with its last access now. Tests ignore the result: the handle only has to
  // exist to keep that book in use.
  LogonHandle* reader_of(const char* book) {
    LogonHandle* l = new_logon();
    strcpy(l->szInstallation, "/acme");
    strcpy(l->szAbookName, book);
    l->stLastAccess = utc_system_time();
    return l;
  }
  Installation* installation_ = nullptr;
};

TEST_F(AbookCacheTest, SameBookInAnyLetterCaseIsSharedOnce) {
  AbookData* first = AddAbook("/acme", "sales", false, nullptr);
  ASSERT_NE(first, nullptr);
  // Installation and book names in any letter case return the same cached pointer, and it is
  // opened only once.
  EXPECT_EQ(AddAbook("/ACME", "SALES", false, nullptr), first);
  EXPECT_EQ(count_open_abooks("/acme"), 1);
  EXPECT_EQ(AddAbook("/acme", "Nothing", false, nullptr), nullptr);
  EXPECT_EQ(AddAbook("/missing", "Sales", false, nullptr), nullptr);
  EXPECT_TRUE(logged("Invalid Installation during AddAbook: /missing"));
}

TEST_F(AbookCacheTest, BookIsKeptAt1199SecondsAndReleasedAt1200) {
  ASSERT_NE(AddAbook("/acme", "Sales", false, nullptr), nullptr);
  // The logon names "SALES", so it must match the book opened as "Sales".
  reader_of("SALES");
  clock_.advance_ms(1199'000);
  housekeeping_pass();
  EXPECT_NE(find_open_abook("/acme", "Sales"), nullptr);
  EXPECT_TRUE(sink_.commands.empty());
  // One more second brings the idle time to 1200 s, and the pass releases the book.
  clock_.advance_ms(1000);
  housekeeping_pass();
  EXPECT_EQ(find_open_abook("/acme", "Sales"), nullptr);
  EXPECT_TRUE(command_logged("Released Memory: /acme : Sales"));
}

TEST_F(AbookCacheTest, BookWithoutALogonIsReleasedAtTheNextPass) {
  ASSERT_NE(AddAbook("/acme", "Sales", false, nullptr), nullptr);
  // Only Staff has a logon, so Sales has none and is released at the first pass.
  LogonHandle* other = reader_of("Staff");
  (void)other;
  housekeeping_pass();
  EXPECT_EQ(first_open_abook(), nullptr);
}

TEST_F(AbookCacheTest, DirtyBooksAndInstallationsAreWrittenBeforeRelease) {
  AbookData* book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  book->header.nNoLogPerms = 4;
  book->bDirty = true;
  installation_->nAnonPermission = 3;
  installation_->bDirty = true;
  housekeeping_pass();
  // The pass writes the dirty installation, which clears its flag.
  EXPECT_FALSE(installation_->bDirty);
  // storage_exit, then a reopen, shows that both values came back from disk.
  storage_exit();
  ASSERT_NE(find_installation("/acme"), nullptr);
  EXPECT_EQ(find_installation("/acme")->nAnonPermission, 3);
  AbookData* reopened = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->header.nNoLogPerms, 4);
}

TEST_F(AbookCacheTest, ExitWritesDirtyBooks) {
  AbookData* book = AddAbook("/acme", "Staff", false, nullptr);
  ASSERT_NE(book, nullptr);
  book->header.nLastID = 42;
  book->bDirty = true;
  storage_exit();
  ASSERT_NE(find_installation("/acme"), nullptr);
  EXPECT_EQ(AddAbook("/acme", "Staff", false, nullptr)->header.nLastID, 42);
}

TEST_F(AbookCacheTest, LockReleasesOpenBooksAndRefusesOpening) {
  ASSERT_NE(AddAbook("/acme", "Sales", false, nullptr), nullptr);
  reader_of("Sales");
  // A lock.txt in the installation folder refuses new openings. The next pass releases Sales even
  // though a logon still uses it.
  write_file("acme/lock.txt", "");
  EXPECT_EQ(AddAbook("/acme", "Staff", false, nullptr), nullptr);
  EXPECT_TRUE(logged("Installation currently locked: /acme"));
  housekeeping_pass();
  EXPECT_EQ(first_open_abook(), nullptr);
  std::remove(path("acme/lock.txt").c_str());
  EXPECT_NE(AddAbook("/acme", "Staff", false, nullptr), nullptr);
}

TEST_F(AbookCacheTest, OpenBookQuotaRefusesUntilIdleBooksAreReleased) {
  installation_->nBookQuota = 2;
  ASSERT_NE(AddAbook("/acme", "Sales", false, nullptr), nullptr);
  ASSERT_NE(AddAbook("/acme", "Staff", false, nullptr), nullptr);
  // A quota of 2 refuses a third open book.
  EXPECT_EQ(AddAbook("/acme", "Vendors", false, nullptr), nullptr);
  // The two open books have no logon, so the pass releases them and frees the quota.
  housekeeping_pass();
  EXPECT_NE(AddAbook("/acme", "Vendors", false, nullptr), nullptr);
}

TEST_F(AbookCacheTest, CreateFlagMakesAMissingBookOnlyWhenAsked) {
  AbookProperties p{};
  strcpy(p.szAbookName, "Fresh");
  // Without the create flag, a missing book is not made.
  EXPECT_EQ(AddAbook("/acme", "Fresh", false, &p), nullptr);
  AbookData* created = AddAbook("/acme", "Fresh", true, &p);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(exists("acme/Fresh.abk"));
  EXPECT_EQ(find_open_abook("/acme", "fresh"), created);
}

TEST_F(AbookCacheTest, HousekeepingRequestIsTakenOnce) {
  EXPECT_FALSE(take_housekeeping_request());
  request_housekeeping_pass();
  EXPECT_TRUE(take_housekeeping_request());
  EXPECT_FALSE(take_housekeeping_request());
}

TEST_F(AbookCacheTest, RenamedInstallationKeepsUnsavedBookChanges) {
  AbookData* book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  book->header.nLastID = 17;
  book->bDirty = true;
  ASSERT_EQ(rename_installation("/acme", "/renamed", -1, -1, -1, -1, false), RenameResult::kOk);
  // The open book follows the rename, keeping its unsaved nLastID, and the old folder is gone.
  EXPECT_EQ(find_open_abook("/acme", "Sales"), nullptr);
  AbookData* moved = AddAbook("/renamed", "Sales", false, nullptr);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->header.nLastID, 17);
  EXPECT_FALSE(exists("acme"));
}

}  // namespace
}  // namespace voxal
