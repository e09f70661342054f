/*
 * Tests the in-memory logon table of an installation: handle generation, lookup by handle, and the
 * rules by which a new logon ends older ones. It also covers the bulk ending calls and saving
 * logons with their pending changes across a restart. The fixture creates /acme and builds each
 * logon by first ending the logons it replaces and then appending a new record. The list order
 * each test checks therefore shows which records were replaced and which were added.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "server/storage/logons.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

class LogonTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    installation_ = create_installation("/acme", -1, -1, -1, -1, false);
    ASSERT_NE(installation_, nullptr);
  }

  // A logon as the LOGON handler would make it; version 0 is a browser.
  LogonHandle* logon(const char* user, uint32_t version, const char* ip = "", int port = 0, int notices = 0,
                     const char* installation = "/acme") {
    LogonBlock block{};
    strcpy(block.szUsername, user);
    block.dwKestoVersion = version;
    strcpy(block.szClientIP, ip);
    block.nPort = port;
    block.bWantsNotices = notices;
    // Older logons that this one replaces are ended before the new record exists, so the new
    // record can never match itself.
    end_replaced_logons(installation, block);
    LogonHandle* record = new_logon();
    EXPECT_NE(record, nullptr);
    // The record gets a fresh handle before the block is copied in, and the times start equal at
    // the current clock.
    EXPECT_TRUE(make_logon_handle(record));
    record->block = block;
    strcpy(record->szInstallation, installation);
    record->nPermission = 1;
    record->stLogonTime = record->stLastAccess = utc_system_time();
    return record;
  }

  std::vector<LogonHandle*> logons() {
    std::vector<LogonHandle*> all;
    // Walks /acme's logons in list order, oldest first.
    for (LogonHandle* l = first_logon("/acme"); l != nullptr; l = next_logon("/acme", l)) all.push_back(l);
    return all;
  }

  Installation* installation_ = nullptr;
};

TEST_F(LogonTest, HandlesAreThirtyUpperCaseHexDigitsAndDiffer) {
  LogonHandle* a = logon("ann", 0);
  LogonHandle* b = logon("bob", 0);
  for (LogonHandle* l : {a, b}) {
    // A handle is 30 upper-case hex digits, and two logons get different ones.
    ASSERT_EQ(strlen(l->szLogonHandle), 30u);
    for (int i = 0; i < 30; ++i) {
      char c = l->szLogonHandle[i];
      EXPECT_TRUE(isdigit(c) || (c >= 'A' && c <= 'F')) << l->szLogonHandle;
    }
  }
  EXPECT_STRNE(a->szLogonHandle, b->szLogonHandle);
}

TEST_F(LogonTest, FindsByExactHandleWithinItsInstallationOnly) {
  ASSERT_NE(create_installation("/other", -1, -1, -1, -1, false), nullptr);
  LogonHandle* l = logon("ann", 0x90000);
  strcpy(l->szLogonHandle, "0123456789ABCDEF0123456789ABCD");
  // The installation name ignores case, but the handle must match in case and length, and within
  // the same installation.
  EXPECT_EQ(find_logon("/ACME", "0123456789ABCDEF0123456789ABCD"), l);
  EXPECT_EQ(find_logon("/acme", "0123456789abcdef0123456789abcd"), nullptr);
  EXPECT_EQ(find_logon("/other", "0123456789ABCDEF0123456789ABCD"), nullptr);
  EXPECT_EQ(find_logon("/acme", "0123456789ABCDEF0123456789ABC"), nullptr);
  // Only the first 31 characters of the given text count.
  EXPECT_EQ(find_logon("/acme", "0123456789ABCDEF0123456789ABCD\0trailing"), l);
}

TEST_F(LogonTest, NewLogonReplacesOnlyTheSameKindOfTheSameUser) {
  LogonHandle* desktop1 = logon("ann", 0x90000);
  LogonHandle* browser1 = logon("ann", 0);
  LogonHandle* bob = logon("bob", 0x90000);
  LogonHandle* desktop2 = logon("ann", 0x90001);
  // Ann's second desktop logon (non-zero version) ended her first desktop logon but not her
  // browser logon, and the new record joined the end of the list.
  EXPECT_EQ(logons(), (std::vector<LogonHandle*>{browser1, bob, desktop2}));
  EXPECT_TRUE(logged("Logged off ann so new logon could continue"));
  (void)desktop1;
  // A second browser logon ends browser1 in the same way.
  LogonHandle* browser2 = logon("ann", 0);
  EXPECT_EQ(logons(), (std::vector<LogonHandle*>{bob, desktop2, browser2}));
  LogonHandle* other_case = logon("ANN", 0x90000);  // user names are byte-exact
  EXPECT_EQ(logons().size(), 4u);
  (void)other_case;
}

TEST_F(LogonTest, AnonymousLogonReplacesOnlyTheSameNotificationAddress) {
  LogonHandle* first = logon("", 0x90000, "10.0.0.5", 5000, 1);
  LogonHandle* other_port = logon("", 0x90000, "10.0.0.5", 5001, 1);
  LogonHandle* no_notices = logon("", 0x90000, "10.0.0.5", 5000, 0);
  // Anonymous logons carry no user name, so IP, port and the notices flag decide; a different port
  // or notices turned off leaves "first" alone.
  EXPECT_EQ(logons().size(), 3u);
  LogonHandle* again = logon("", 0x90000, "10.0.0.5", 5000, 1);
  // The same IP, port and notices flag replace "first", and the other two stay.
  EXPECT_EQ(logons(), (std::vector<LogonHandle*>{other_port, no_notices, again}));
  EXPECT_TRUE(logged("Logged off anonymous user using same notification details so new logon could continue"));
  (void)first;
  logon("", 0, "10.0.0.5", 5001, 1);  // a browser never replaces anonymous logons
  EXPECT_EQ(logons().size(), 4u);
}

TEST_F(LogonTest, BulkEndingRules) {
  LogonHandle* ann_desktop = logon("ann", 0x90000);
  LogonHandle* ann_browser = logon("ann", 0);
  LogonHandle* bob = logon("bob", 0x90000);
  LogonHandle* cy = logon("cy", 0x90000);
  LogonHandle* dee = logon("dee", 0);
  strcpy(bob->szAbookName, "Sales");
  strcpy(cy->szAbookName, "sales");
  strcpy(dee->szAbookName, "SALES");
  // Ends the other desktop logons of the book, matching its name regardless of case. Cy's "sales"
  // goes, while bob as the caller and dee as a browser stay.
  end_desktop_logons_of_book("/acme", "Sales", bob);  // the caller keeps its logon
  EXPECT_EQ(logons(), (std::vector<LogonHandle*>{ann_desktop, ann_browser, bob, dee}));
  // Ends every logon of the book whatever its case, browsers included.
  end_logons_of_book("/acme", "sales");
  EXPECT_EQ(logons(), (std::vector<LogonHandle*>{ann_desktop, ann_browser}));
  end_logons_of_user("/acme", "ann");
  EXPECT_TRUE(logons().empty());
  // The message is logged once for each ended logon of the user, here her desktop and her browser
  // logon.
  EXPECT_EQ(std::count(sink_.events.begin(), sink_.events.end(), "Logoff of deleted user: ann"), 2);
}

TEST_F(LogonTest, EndingAndTouchingMarkTheInstallationDirty) {
  LogonHandle* l = logon("ann", 0);
  installation_->bDirty = false;
  // Advancing the fixture clock lets touching move the last access 65 seconds past the logon time.
  clock_.advance_ms(65'000);
  touch_logon(l, installation_);
  EXPECT_TRUE(installation_->bDirty);
  EXPECT_EQ(seconds_between(l->stLogonTime, l->stLastAccess), 65);
  installation_->bDirty = false;
  end_logon(l);
  EXPECT_TRUE(installation_->bDirty);
  EXPECT_EQ(count_logons("/acme"), 0);
}

TEST_F(LogonTest, LogonsSurviveARestartWithTheirPendingChanges) {
  LogonHandle* l = logon("ann", 0x90000, "10.1.1.1", 7000, 1);
  strcpy(l->block.szPassword, "pw");
  strcpy(l->szAbookName, "Sales");
  l->modified = PendingIds{5, 6, 7};
  l->deleted = PendingIds{9};
  l->bCatsChanged = 1;
  std::string handle = l->szLogonHandle;
  logon("bob", 0);
  installation_->bDirty = true;
  // Marked dirty, so exit saves /acme with both logons; exit then clears the in-memory table.
  storage_exit();
  EXPECT_EQ(first_logon("/acme"), nullptr);

  // Reloading the installation also restores its logons, each found again by the same handle.
  ASSERT_NE(find_installation("/acme"), nullptr);
  EXPECT_EQ(count_logons("/acme"), 2);
  LogonHandle* restored = find_logon("/acme", handle.c_str());
  ASSERT_NE(restored, nullptr);
  EXPECT_STREQ(restored->block.szPassword, "pw");
  EXPECT_STREQ(restored->block.szClientIP, "10.1.1.1");
  EXPECT_EQ(restored->block.nPort, 7000);
  EXPECT_STREQ(restored->szAbookName, "Sales");
  EXPECT_EQ(restored->modified, (PendingIds{5, 6, 7}));
  EXPECT_EQ(restored->deleted, (PendingIds{9}));
  EXPECT_EQ(restored->bCatsChanged, 1);
}

TEST(SecondsBetweenTest, UsesFullCalendarTimes) {
  SystemTime a = system_time_from_unix_ms(1'767'225'599'000, false);  // 23:59:59 the day before
  // b is 00:19:59 the next day, so the 1 + 1199 = 1200 seconds span midnight, which only full
  // date-and-time arithmetic gets right.
  SystemTime b = system_time_from_unix_ms(1'767'225'600'000 + 1199'000, false);
  EXPECT_EQ(seconds_between(a, b), 1200);
  EXPECT_LT(seconds_between(b, a), 0);
}

}  // namespace
}  // namespace voxal
