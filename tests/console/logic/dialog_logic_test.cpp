/*
 * These tests drive the console dialogs' logic objects for installations, server settings, address
 * books, permissions, users, logons and categories without any window. Each object loads its
 * fields from the fixture's data folder in open() or its constructor. The test edits those public
 * fields, and ok() checks them and writes them, returning an Outcome with how the dialog ends, a
 * message and a control to focus. The tests then check stored records, files on disk, the command
 * log and, through NotificationListener and pump_until, the knocks sent to desktop sessions.
 * Several case tables depend on their order, because state written by one case carries into the
 * next.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/console/logic/admin_logic.h"
#include "server/console/logic/book_logic.h"
#include "server/console/logic/category_logic.h"
#include "server/console/logic/user_logic.h"
#include "server/core/connection.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook_cache.h"
#include "tests/support/console_fixture.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

namespace voxal::console {
namespace {

using test::ConsoleTest;

// --- Installation Properties and Management ---

TEST_F(ConsoleTest, InstallationAddReadsNameQuotaAndDate) {
  // Each row gives the typed name, quota and expiry, followed by the expected end, message, focus,
  // the installation path that should exist afterwards, and its stored quota. A quota of -1 is
  // expected when unlimited is set.
  struct Case {
    const char* name;
    bool unlimited;
    const char* quota;
    bool never_expires;
    CalendarDate expiry;
    DialogEnd end;
    int message;
    int focus;
    const char* created;
    int stored_quota;
  } cases[] = {
      {"east/", true, "10", true, {}, DialogEnd::kOk, 0, 0, "/east", -1},
      {"a b", true, "10", true, {}, DialogEnd::kStayOpen, 225, kIdInstallationName, nullptr, 0},
      {"/", true, "10", true, {}, DialogEnd::kStayOpen, 226, kIdInstallationName, nullptr, 0},
      {"east//", true, "10", true, {}, DialogEnd::kStayOpen, 225, kIdInstallationName, nullptr, 0},
      {"", true, "10", true, {}, DialogEnd::kStayOpen, 226, kIdInstallationName, nullptr, 0},
      {"big", false, "1500", true, {}, DialogEnd::kOk, 0, 0, "/big", 1500},
      {"letters", false, "abc", true, {}, DialogEnd::kOk, 0, 0, "/letters", 0},
      {"feb", true, "10", false, {2, 31, 2027}, DialogEnd::kStayOpen, 789, kIdExpiryDate, nullptr, 0},
      {"dated", true, "10", false, {2, 28, 2027}, DialogEnd::kOk, 0, 0, "/dated", -1},
      {"east", true, "10", true, {}, DialogEnd::kCancel, 0, 0, nullptr, 0},  // exists already: no message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationPropertiesLogic logic;
    // Opening with no name starts an add. The dates it is given are Jan 15 2027, and the fields
    // begin as an unlimited quota shown as "10".
    ASSERT_TRUE(logic.open(std::nullopt, {1, 15, 2027}));
    EXPECT_EQ(logic.fields.quota, "10");
    EXPECT_TRUE(logic.fields.unlimited);
    logic.fields.name = c.name;
    logic.fields.unlimited = c.unlimited;
    logic.fields.quota = c.quota;
    logic.fields.never_expires = c.never_expires;
    // The expiry is written only when the row sets an expiry date, so rows that never expire leave
    // the opened value alone.
    if (!c.never_expires) logic.fields.expiry = c.expiry;
    const Outcome outcome = logic.ok();
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.message_id, c.message);
    EXPECT_EQ(outcome.focus, c.focus);
    // A row with a created path must leave that installation in storage, with its voxal.kbs file
    // in a folder named after the path without its leading slash.
    if (c.created != nullptr) {
      Installation* created = find_installation(c.created);
      ASSERT_NE(created, nullptr);
      EXPECT_EQ(created->nBookQuota, c.stored_quota);
      EXPECT_TRUE(exists(std::string(c.created).substr(1) + "/voxal.kbs"));
    }
  }
  EXPECT_TRUE(command_count_is("Add Installation: /east", 2));
}

TEST_F(ConsoleTest, InstallationDatesStartThirtyDaysAhead) {
  // Thirty days from Dec 15 2026 crosses the year: 16 days finish December and 14 more reach Jan
  // 14 2027.
  EXPECT_EQ(add_days({12, 15, 2026}, 30).month, 1);
  EXPECT_EQ(add_days({12, 15, 2026}, 30).day, 14);
  EXPECT_EQ(add_days({12, 15, 2026}, 30).year, 2027);
  // In the leap year 2028, Feb 10 plus 30 days is 19 days to Feb 29 and then 11 into March, giving
  // Mar 11.
  const CalendarDate leap = add_days({2, 10, 2028}, 30);
  EXPECT_EQ(leap.month, 3);
  EXPECT_EQ(leap.day, 11);
}

TEST_F(ConsoleTest, InstallationEditWritesOnlyWhatChanged) {
  // The arguments are quota 5 and expiry month 6, day 30, year 2027; open() shows them as quota
  // "5" with never_expires cleared.
  Installation* east = create_installation("/east", 5, 6, 30, 2027, false);
  ASSERT_NE(east, nullptr);
  InstallationPropertiesLogic logic;
  ASSERT_TRUE(logic.open(std::string("east"), {1, 1, 2027}));
  EXPECT_EQ(logic.fields.name, "east");
  EXPECT_FALSE(logic.fields.unlimited);
  EXPECT_EQ(logic.fields.quota, "5");
  EXPECT_FALSE(logic.fields.never_expires);
  // The web pages change the expiry while the dialog is open: only the quota
  // typed here may be written.
  east->nExpireMonth = 9;
  logic.fields.quota = "7";
  EXPECT_EQ(logic.ok().end, DialogEnd::kOk);
  east = find_installation("/east");
  EXPECT_EQ(east->nBookQuota, 7);
  EXPECT_EQ(east->nExpireMonth, 9);
  EXPECT_TRUE(command_logged("Edit Installation: /east"));

  // The default installation keeps its name field disabled; a missing one ends the dialog.
  InstallationPropertiesLogic default_logic;
  // The default installation is opened by its display text, shows "/" as its name and keeps the
  // name field disabled. It still accepts OK.
  ASSERT_TRUE(default_logic.open(std::string(string_text(kStrDefaultInstallation)), {1, 1, 2027}));
  EXPECT_FALSE(default_logic.fields.name_enabled);
  EXPECT_EQ(default_logic.fields.name, "/");
  EXPECT_EQ(default_logic.ok().end, DialogEnd::kOk);
  InstallationPropertiesLogic gone;
  // open() returns false for an installation that does not exist, so the caller can end the
  // dialog.
  EXPECT_FALSE(gone.open(std::string("nowhere"), {1, 1, 2027}));
}

TEST_F(ConsoleTest, InstallationRenameAndDelete) {
  ASSERT_NE(create_installation("/east", -1, -1, -1, -1, false), nullptr);
  ASSERT_NE(create_installation("/west", -1, -1, -1, -1, false), nullptr);
  InstallationPropertiesLogic taken;
  ASSERT_TRUE(taken.open(std::string("east"), {1, 1, 2027}));
  // "WEST" clashes with "west", so installation names are compared without case, and the dialog
  // stays open on kStrInstallationExists.
  taken.fields.name = "WEST";
  const Outcome refused = taken.ok();
  EXPECT_EQ(refused.message_id, kStrInstallationExists);
  EXPECT_EQ(refused.end, DialogEnd::kStayOpen);

  InstallationPropertiesLogic rename;
  ASSERT_TRUE(rename.open(std::string("east"), {1, 1, 2027}));
  rename.fields.name = "north";
  EXPECT_EQ(rename.ok().end, DialogEnd::kOk);
  // A rename moves the voxal.kbs file to the new folder name.
  EXPECT_TRUE(exists("north/voxal.kbs"));
  EXPECT_FALSE(exists("east/voxal.kbs"));

  InstallationManagementLogic management;
  management.refill();
  ASSERT_FALSE(management.entries().empty());
  EXPECT_EQ(management.entries()[0], "<Default Installation>");
  // Row 0 is always the default installation, whose delete button is disabled; any later row can
  // be deleted.
  EXPECT_FALSE(InstallationManagementLogic::delete_enabled(0));
  EXPECT_TRUE(InstallationManagementLogic::delete_enabled(1));
  // A delete with no message removes the installation's file and logs the command.
  EXPECT_FALSE(management.remove("north").has_message());
  EXPECT_FALSE(exists("north/voxal.kbs"));
  EXPECT_TRUE(command_logged("Delete Installation: /north"));
}

// --- Server Settings ---

class ServerSettingsTest : public ConsoleTest {
 protected:
  ServerSettingsLogic open_dialog() {
    ServerSettingsLogic logic;
    // open() loads the fields from the current settings before a case overwrites them.
    logic.open();
    return logic;
  }
};

TEST_F(ServerSettingsTest, PortsAndAddressesAreReadAndChecked) {
  // Loads the settings file one folder above the data folder; the last check in this test reads
  // the same file back.
  ASSERT_TRUE(registry_load(path("../voxal.conf")));
  // The HTTPS port starts at 443 so the "https off" row can show that an ignored field leaves it
  // alone.
  settings().https_port = 443;
  struct Case {
    const char* name;
    const char* http_port;
    bool https;
    const char* https_port;
    const char* certificate;
    const char* address;
    DialogEnd end;
    const char* message;
    int focus;
    int stored_http_port;
    int stored_https_port;
    const char* stored_address;
  } cases[] = {
      {"comma", "8,080", false, "443", "", "", DialogEnd::kOk, "", 0, 8080, 443, ""},
      {"zero becomes 80", "0", false, "443", "", "", DialogEnd::kOk, "", 0, 80, 443, ""},
      {"https off keeps the old https port", "81", false, "0", "", "", DialogEnd::kOk, "", 0, 81, 443, ""},
      {"equal ports", "443", true, "443", "c.pem", "", DialogEnd::kStayOpen,
       "The HTTPS port must be different from the HTTP port.", kIdHttpsPort, 81, 443, ""},
      {"https port range", "81", true, "0", "c.pem", "", DialogEnd::kStayOpen,
       "The HTTPS port must be between 1 and 49151.", kIdHttpsPort, 81, 443, ""},
      {"files missing", "81", true, "444", "", "", DialogEnd::kStayOpen,
       "Please choose the certificate file and the private key file, or turn off HTTPS.", kIdCertificateFile, 81,
       443, ""},
      {"http address", "81", false, "443", "", "HTTP://x", DialogEnd::kStayOpen,
       "The public address must be an https:// address, or left blank.", kIdPublicAddress, 81, 443, ""},
      {"scheme added", "81", false, "443", "", " x.example\t", DialogEnd::kOk, "", 0, 81, 443, "https://x.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettingsLogic logic = open_dialog();
    logic.fields.http_port = c.http_port;
    logic.fields.https = c.https;
    logic.fields.https_port = c.https_port;
    logic.fields.certificate_file = c.certificate;
    // The certificate and key files get the same text, so one empty string leaves both missing for
    // the "files missing" row.
    logic.fields.key_file = c.certificate;
    logic.fields.public_address = c.address;
    const Outcome outcome = logic.ok();
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.message_string(), c.message);
    EXPECT_EQ(outcome.focus, c.focus);
    EXPECT_EQ(settings().http_port, c.stored_http_port);
    EXPECT_EQ(settings().https_port, c.stored_https_port);
    EXPECT_STREQ(settings().https_public_url, c.stored_address);
  }
  // OK writes the settings file at once, so a crash loses nothing.
  const std::string written = read_file("../voxal.conf");
  EXPECT_NE(written.find("https://x.example"), std::string::npos) << written;
}

TEST_F(ServerSettingsTest, OnlyListenerChangesRestartTheServer) {
  ASSERT_TRUE(registry_load(path("../voxal.conf")));
  ASSERT_TRUE(start_server());
  const int port = settings().http_port;
  ServerSettingsLogic redirect_only = open_dialog();
  redirect_only.fields.redirect = true;
  redirect_only.fields.public_address = "book.example";
  EXPECT_EQ(redirect_only.ok().end, DialogEnd::kOk);
  // Changing only the redirect and the public address does not restart the running server.
  EXPECT_FALSE(redirect_only.restarted());
  EXPECT_TRUE(server_running());

  ServerSettingsLogic new_port = open_dialog();
  const int other_port = testing::free_port();
  new_port.fields.http_port = std::to_string(other_port);
  const Outcome moved = new_port.ok();
  // A new HTTP port restarts the server on that port with no message.
  EXPECT_TRUE(new_port.restarted());
  EXPECT_FALSE(moved.has_message());
  EXPECT_TRUE(server_running());
  EXPECT_EQ(settings().http_port, other_port);

  // A port that cannot be opened: the window must not claim Running.
  const int blocker = open_listener(port);
  ASSERT_GE(blocker, 0);
  ServerSettingsLogic taken = open_dialog();
  taken.fields.http_port = std::to_string(port);
  const Outcome failed = taken.ok();
  close_listener(blocker);
  EXPECT_EQ(failed.end, DialogEnd::kOk);
  EXPECT_NE(failed.message_text.find("could not be started again"), std::string::npos) << failed.message_text;
  EXPECT_FALSE(server_running());
}

// --- Address books ---

TEST_F(ConsoleTest, BookNamesQuotaAndCaseOnlyRename) {
  Installation& east = installation("/east");
  // New books take the installation's anonymous level, which is why Work's header later shows
  // kPermEdit for users who are not logged on.
  east.nAnonPermission = kPermEdit;
  struct Case {
    const char* name;
    int message;
  } adds[] = {{"Work", 0}, {"work", kStrBookExists}, {"bad name", kStrBookNameChars}, {"", kStrBookNameChars},
              {"Home", 0}};
  for (const Case& c : adds) {
    SCOPED_TRACE(c.name);
    BookNameLogic logic("/east", std::nullopt);
    logic.name = c.name;
    const Outcome outcome = logic.ok();
    EXPECT_EQ(outcome.message_id, c.message);
    EXPECT_EQ(outcome.end, c.message == 0 ? DialogEnd::kOk : DialogEnd::kStayOpen);
  }
  EXPECT_TRUE(exists("east/Work.abk"));
  AbookData* work = AddAbook("/east", "Work", false, nullptr);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->header.nNoLogPerms, kPermEdit);
  EXPECT_EQ(work->web.record.szDescription[0], '\0');

  // At the quota no file is made.
  find_installation("/east")->nBookQuota = 2;
  BookNameLogic over("/east", std::nullopt);
  over.name = "Third";
  EXPECT_EQ(over.ok().message_id, kStrBookQuotaReached);
  EXPECT_FALSE(exists("east/Third.abk"));

  // A rename that changes only the case counts as a clash with an existing book and keeps the
  // file.
  BookNameLogic case_only("/east", std::string("Work"));
  case_only.name = "WORK";
  EXPECT_EQ(case_only.ok().message_id, kStrBookExists);
  EXPECT_TRUE(exists("east/Work.abk"));
}

TEST_F(ConsoleTest, BookRenameMovesFilesAndEndsDesktopLogons) {
  add_book("/", "Old");
  LogonHandle* desktop = add_logon("/", "", "Old", true);
  LogonHandle* browser = add_logon("/", "", "old", false);
  // The handle is copied now because the logon record may be gone after the rename.
  const std::string browser_handle = browser->szLogonHandle;
  (void)desktop;
  BookNameLogic logic("/", std::string("Old"));
  logic.name = "New";
  EXPECT_EQ(logic.ok().end, DialogEnd::kOk);
  EXPECT_EQ(logic.result(), "New");
  EXPECT_TRUE(exists("New.abk"));
  EXPECT_TRUE(exists("New.wst"));
  EXPECT_TRUE(exists("New.dav"));
  EXPECT_FALSE(exists("Old.abk"));
  EXPECT_FALSE(exists("Old.wst"));
  EXPECT_FALSE(exists("Old.dav"));
  // The rename moves the .abk, .wst and .dav files. One of the two logons on the book ends, and
  // the remaining one is the browser logon, found by its saved handle.
  EXPECT_EQ(count_logons("/"), 1);
  EXPECT_NE(find_logon("/", browser_handle.c_str()), nullptr);
}

TEST_F(ConsoleTest, DeletingAnOpenChangedBookLeavesNoFile) {
  AbookData* book = add_book("/", "Doomed", {"Business"});
  // A dirty book would normally be saved, but deleting it must not write it back, and no file may
  // remain.
  book->bDirty = true;
  add_logon("/", "", "doomed", false);
  add_logon("/", "", "Other", false);
  EXPECT_FALSE(delete_book("/", "Doomed").has_message());
  EXPECT_FALSE(exists("Doomed.abk"));
  EXPECT_FALSE(exists("Doomed.wst"));
  EXPECT_FALSE(exists("Doomed.dav"));
  EXPECT_EQ(find_open_abook("/", "Doomed"), nullptr);
  // The logon on "doomed" ends with the book, while the one on "Other" stays.
  EXPECT_EQ(count_logons("/"), 1);
  EXPECT_TRUE(command_logged("Delete Address Book: /"));
  // A second delete finds no file and returns message_id 0 together with a non-empty text, the
  // system's error text.
  EXPECT_EQ(delete_book("/", "Doomed").message_id, 0);  // gone: the system's error text
  EXPECT_FALSE(delete_book("/", "Doomed").message_text.empty());
}

// --- Permissions ---

TEST_F(ConsoleTest, PermissionRowsAndLevels) {
  // Two users whose names differ only in case are kept as separate rows.
  add_user("/", "Bob", kPermEdit);
  add_user("/", "bob", kPermView);
  AbookData* book = add_book("/", "Team");
  PermEntry entry{};
  copy_field(entry.szUsername, "bob");
  entry.nPermission = kPermAdmin;
  book->perms.push_back(entry);
  const std::vector<PermissionRow> rows = permission_rows("/", "Team");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].user, "Bob");
  // Bob has no entry, so his row shows his own level for new books. bob's row shows the Admin
  // entry, and the last row is always the anonymous user.
  EXPECT_EQ(rows[0].level, "Edit");  // no entry: the level for new books
  EXPECT_EQ(rows[1].level, "Admin");
  EXPECT_EQ(rows[2].user, "<Anonymous>");
  EXPECT_EQ(rows[2].level, "View");
  EXPECT_TRUE(permission_rows("/", "Missing").empty());
}

TEST_F(ConsoleTest, PermissionChangesReachOnlyTheExactUsersDesktopSessions) {
  ASSERT_TRUE(start_server());
  testing::NotificationListener upper_listener;
  testing::NotificationListener lower_listener;
  add_user("/", "Bob", kPermView);
  add_user("/", "bob", kPermView);
  add_book("/", "Team");
  LogonHandle* upper = add_logon("/", "Bob", "team", true, upper_listener.port(), kPermView);
  LogonHandle* lower = add_logon("/", "bob", "Team", true, lower_listener.port(), kPermView);
  LogonHandle* browser = add_logon("/", "Bob", "Team", false, 0, kPermView);

  // No entry yet: one is added with the level shown, then set.
  PermissionLogic set("/", "Team", "Bob", kPermView);
  ASSERT_TRUE(set.open());
  // selected is an index one below the level, so kPermEdit - 1 selects Edit.
  set.selected = kPermEdit - 1;
  EXPECT_EQ(set.ok().end, DialogEnd::kOk);
  EXPECT_TRUE(command_count_is("Set Permissions: /", 1));
  // Only Bob's desktop logon is updated and knocked, even though it opened "team" in a different
  // case. The same-named browser logon and bob's desktop logon keep View.
  ASSERT_TRUE(pump_until([&] { return upper_listener.knocks() == 1; }));
  EXPECT_EQ(upper->nPermission, kPermEdit);
  EXPECT_EQ(lower->nPermission, kPermView);    // "bob" is another user
  EXPECT_EQ(browser->nPermission, kPermView);  // browsers are not desktop sessions
  EXPECT_EQ(lower_listener.knocks(), 0);

  // The level the entry holds already ends with Cancel and counts nothing.
  PermissionLogic again("/", "Team", "Bob", kPermEdit);
  ASSERT_TRUE(again.open());
  again.selected = kPermEdit - 1;
  // Choosing the level the entry already holds writes nothing and logs nothing, and the dialog
  // ends with Cancel.
  EXPECT_EQ(again.ok().end, DialogEnd::kCancel);
  EXPECT_TRUE(command_count_is("Set Permissions: /", 1));

  PermissionLogic anonymous("/", "Team", kAnonymousRow, kPermView);
  ASSERT_TRUE(anonymous.open());
  anonymous.selected = kPermNone - 1;
  EXPECT_EQ(anonymous.ok().end, DialogEnd::kOk);
  // The anonymous row writes the book header's level for users who are not logged on.
  EXPECT_EQ(AddAbook("/", "Team", false, nullptr)->header.nNoLogPerms, kPermNone);

  // A user deleted meanwhile.
  PermissionLogic gone("/", "Team", "Carol", kPermView);
  ASSERT_TRUE(gone.open());
  gone.selected = kPermAdmin - 1;
  // Carol was never added, so ok() reports kStrUserGone. A book that is missing makes open() fail
  // at 572.
  EXPECT_EQ(gone.ok().message_id, kStrUserGone);
  PermissionLogic no_book("/", "Nowhere", "Bob", kPermView);
  EXPECT_FALSE(no_book.open());
}

// --- Users ---

TEST_F(ConsoleTest, UserPropertiesAddChecksNamesAndTakesDefaults) {
  Installation& root = installation("/");
  root.nDefaultCountryCode = 49;
  // New users take the installation's default country code and area code; this is checked at the
  // end of the test.
  copy_field(root.szDefaultAreaCode, "030");
  add_user("/", "Bob");
  struct Case {
    const char* name;
    int message;
  } cases[] = {{"", kStrUserNameEmpty}, {"a b", kStrUserNameInvalid}, {"Bob", kStrUserExists}, {"bob", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserPropertiesLogic logic("/", std::nullopt);
    ASSERT_TRUE(logic.open());
    EXPECT_EQ(logic.fields.level_index, 0);  // "None"
    logic.fields.name = c.name;
    logic.fields.password = "pw";
    EXPECT_EQ(logic.ok().message_id, c.message);
  }
  const Installation& after = installation("/");
  const int index = find_user(after, "bob");
  ASSERT_GE(index, 0);
  EXPECT_EQ(after.users[static_cast<size_t>(index)].nCountryCode, 49);
  EXPECT_STREQ(after.users[static_cast<size_t>(index)].szAreaCode, "030");
  // Level index 0 stores kPermNone.
  EXPECT_EQ(after.users[static_cast<size_t>(index)].nPermission, kPermNone);
}

TEST_F(ConsoleTest, UserRenameKeepsLevelsAndLogonsAndNotifiesAdminChanges) {
  ASSERT_TRUE(start_server());
  testing::NotificationListener listener;
  add_user("/", "Ann");
  AbookData* book = add_book("/", "Team");
  PermEntry entry{};
  copy_field(entry.szUsername, "Ann");
  entry.nPermission = kPermAdmin;
  book->perms.push_back(entry);
  LogonHandle* desktop = add_logon("/", "Ann", "Team", true, listener.port());
  LogonHandle* browser = add_logon("/", "Ann", "Team", false);

  UserPropertiesLogic logic("/", std::string("Ann"));
  ASSERT_TRUE(logic.open());
  logic.fields.name = "Anna";
  logic.fields.admin = true;
  EXPECT_EQ(logic.ok().end, DialogEnd::kOk);
  // The rename reaches both logons' usernames, the admin flag reaches only the desktop logon's
  // bSysAdmin, and only the desktop session is knocked.
  EXPECT_EQ(logic.result(), "Anna");
  EXPECT_STREQ(desktop->block.szUsername, "Anna");
  EXPECT_STREQ(browser->block.szUsername, "Anna");
  EXPECT_EQ(desktop->bSysAdmin, 1);
  ASSERT_TRUE(pump_until([&] { return listener.knocks() == 1; }));
  // Ann's Admin entry on Team follows the rename, so the row still shows Admin.
  EXPECT_EQ(permission_rows("/", "Team")[0].level, "Admin");
  EXPECT_TRUE(command_logged("Edit User: /"));

  // Another user's exact name is refused; a user deleted meanwhile ends the dialog.
  add_user("/", "Carl");
  UserPropertiesLogic clash("/", std::string("Anna"));
  ASSERT_TRUE(clash.open());
  clash.fields.name = "Carl";
  EXPECT_EQ(clash.ok().message_id, kStrUserExists);
  UserPropertiesLogic stale("/", std::string("Carl"));
  ASSERT_TRUE(stale.open());
  // Carl is deleted after the dialog opened, so ok() ends with Cancel and kStrUserChanged instead
  // of writing.
  ASSERT_FALSE(delete_user_entry("/", "Carl").has_message());
  const Outcome gone = stale.ok();
  EXPECT_EQ(gone.message_id, kStrUserChanged);
  EXPECT_EQ(gone.end, DialogEnd::kCancel);
}

TEST_F(ConsoleTest, DeletingALoggedOnUserEndsEachLogonWithOneLine) {
  add_user("/", "Dan");
  add_user("/", "dan");
  AbookData* book = add_book("/", "Team");
  PermEntry entry{};
  copy_field(entry.szUsername, "Dan");
  entry.nPermission = kPermEdit;
  book->perms.push_back(entry);
  add_logon("/", "Dan", "Team", true);
  add_logon("/", "Dan", "", false);
  add_logon("/", "dan", "", false);
  EXPECT_FALSE(delete_user_entry("/", "Dan").has_message());
  size_t lines = 0;
  // One log line is written for each ended logon of "Dan": his desktop and browser logons make 2,
  // and the "dan" logon survives.
  for (const std::string& line : sink_.events) lines += line == "Logoff of deleted user: Dan" ? 1 : 0;
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(count_logons("/"), 1);
  // Deleting the user also removes his permission entries from open books.
  EXPECT_TRUE(AddAbook("/", "Team", false, nullptr)->perms.empty());
  // A second delete returns kStrUserChanged, and an unknown installation returns
  // kStrInstallationNotFound.
  EXPECT_EQ(delete_user_entry("/", "Dan").message_id, kStrUserChanged);
  EXPECT_EQ(delete_user_entry("/gone", "Dan").message_id, kStrInstallationNotFound);
}

TEST_F(ConsoleTest, AnonymousUserChangesNotifyAnonymousDesktopSessions) {
  ASSERT_TRUE(start_server());
  testing::NotificationListener listener;
  Installation& root = installation("/");
  root.bAnonSysAdmin = 1;
  LogonHandle* anonymous = add_logon("/", "", "", true, listener.port());
  anonymous->bSysAdmin = 1;
  AnonymousUserLogic logic("/");
  ASSERT_TRUE(logic.open());
  // With anonymous admin on, the level opens at Admin's index.
  EXPECT_EQ(logic.level_index, kPermAdmin - 1);
  logic.admin = false;
  logic.level_index = kPermView - 1;
  EXPECT_EQ(logic.ok().end, DialogEnd::kOk);
  EXPECT_EQ(installation("/").nAnonPermission, kPermView);
  // Turning admin off clears bSysAdmin on the anonymous desktop logon and knocks it once.
  EXPECT_EQ(anonymous->bSysAdmin, 0);
  EXPECT_TRUE(pump_until([&] { return listener.knocks() == 1; }));
}

TEST_F(ConsoleTest, LoggedOnUsersShowsBothSessionsWithShortHandles) {
  LogonHandle* desktop = add_logon("/", "Eve", "Team", true, 4321, kPermEdit);
  LogonHandle* browser = add_logon("/", "Eve", "", false);
  add_logon("/", "", "", false);
  const std::string desktop_handle = desktop->szLogonHandle;
  const std::string browser_handle = browser->szLogonHandle;
  LoggedOnUsersLogic logic("/");
  const std::vector<LogonEntry> entries = logic.entries();
  ASSERT_EQ(entries.size(), 3u);
  // The visible text shortens the handle to 8 characters, while the key keeps the full handle;
  // details() looks entries up only by that full key.
  EXPECT_EQ(entries[0].text, "Eve : " + desktop_handle.substr(0, 8));
  EXPECT_EQ(entries[0].key, "Eve : " + desktop_handle);
  EXPECT_EQ(entries[2].text.rfind("<Anonymous> : ", 0), 0u);

  const auto desktop_details = logic.details(entries[0].key);
  ASSERT_TRUE(desktop_details.has_value());
  // Desktop details show the client version, the notification port and the book level. A browser
  // logon shows Live Update off and an empty level because it has no open book.
  EXPECT_EQ(desktop_details->client, "Kesto 5.2");
  EXPECT_EQ(desktop_details->notification_port, "4321");
  EXPECT_EQ(desktop_details->permission, "Edit");
  EXPECT_EQ(desktop_details->handle, desktop_handle.substr(0, 8));
  const auto browser_details = logic.details(entries[1].key);
  ASSERT_TRUE(browser_details.has_value());
  EXPECT_EQ(browser_details->client, "Web Browser");
  EXPECT_EQ(browser_details->notification_ip, "<Live Update Off>");
  EXPECT_EQ(browser_details->permission, "");  // no open book
  EXPECT_FALSE(logic.details("Eve : " + desktop_handle.substr(0, 8)).has_value());

  EXPECT_TRUE(logic.log_off(entries[2].key));
  EXPECT_TRUE(logic.log_off(entries[0].key));
  EXPECT_TRUE(logged("Console manually logged off user: Eve"));
  // Logging off writes only the username to the log, never the full handle.
  EXPECT_FALSE(all_events().find(desktop_handle) != std::string::npos) << "a whole handle reached the log";
  EXPECT_TRUE(command_count_is("Logoff: /", 2));
  // An entry whose logon ended meanwhile: the dialog asks whether to refresh.
  end_logon(find_logon("/", browser_handle.c_str()));
  // When the logon has already ended, log_off returns false; per the comment, the dialog then asks
  // whether to refresh.
  EXPECT_FALSE(logic.log_off(entries[1].key));
}

// --- Categories ---

TEST_F(ConsoleTest, GlobalCategoryNamesAreCheckedWithoutCase) {
  struct Case {
    const char* name;
    int message;
  } cases[] = {{"Golf", 0}, {"GOLF", kStrCategoryExists}, {"a,b", kStrCategoryComma}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CategoryPropertiesLogic logic("/", "", std::nullopt);
    EXPECT_EQ(logic.open().end, DialogEnd::kStayOpen);
    logic.name = c.name;
    EXPECT_EQ(logic.ok().message_id, c.message);
  }
  EXPECT_EQ(global_category_names("/"), (std::vector<std::string>{"Golf", ""}));

  add_user("/", "x");
  CategoryPropertiesLogic empty_edit("/", "", std::string(""));
  EXPECT_EQ(empty_edit.open().end, DialogEnd::kStayOpen);
  empty_edit.name = "golf";
  // The entry with the empty name can be edited, and renaming it to "golf" still clashes with
  // Golf.
  EXPECT_EQ(empty_edit.ok().message_id, kStrCategoryExists);
  CategoryPropertiesLogic gone("/", "", std::string("Chess"));
  // Editing a category that does not exist ends with Cancel at open().
  EXPECT_EQ(gone.open().end, DialogEnd::kCancel);
  EXPECT_FALSE(delete_global_category_entry("/", "Golf").has_message());
  // A second delete of Golf reports kStrCategoryChanged.
  EXPECT_EQ(delete_global_category_entry("/", "Golf").message_id, kStrCategoryChanged);
}

TEST_F(ConsoleTest, BookCategoryRenameRewritesContactsAndKnocks) {
  ASSERT_TRUE(start_server());
  testing::NotificationListener on_book;
  testing::NotificationListener elsewhere;
  AbookData* book = add_book("/", "Team", {"Business, Golf", "golf", "business", "Personal"});
  // The categories built by add_book are replaced by a single displayed Business entry.
  book->categories.clear();
  CategoryEntry business{};
  copy_field(business.szName, "Business");
  business.bDisplayed = 1;
  book->categories.push_back(business);
  LogonHandle* reader = add_logon("/", "", "team", true, on_book.port());
  LogonHandle* other = add_logon("/", "", "Other", true, elsewhere.port());

  CategoryPropertiesLogic flag_only("/", "Team", std::string("Business"));
  EXPECT_EQ(flag_only.open().end, DialogEnd::kStayOpen);
  flag_only.displayed = false;
  EXPECT_EQ(flag_only.ok().end, DialogEnd::kOk);
  EXPECT_EQ(reader->bCatsChanged, 1);
  EXPECT_EQ(other->bCatsChanged, 0);
  // A change that only hides the category marks the book's logons as having changed categories,
  // but nobody is knocked within 200 ms.
  EXPECT_TRUE(on_book.stays_at(0, 200)) << "a flag-only edit knocks nobody";

  reader->bCatsChanged = 0;
  CategoryPropertiesLogic rename("/", "Team", std::string("Business"));
  EXPECT_EQ(rename.open().end, DialogEnd::kStayOpen);
  EXPECT_FALSE(rename.displayed);
  rename.name = "Work";
  EXPECT_EQ(rename.ok().end, DialogEnd::kOk);
  book = AddAbook("/", "Team", false, nullptr);
  // The rename rewrites each contact's category list without case: "Business, Golf" becomes "Work,
  // Golf" and "business" becomes "Work". "Personal" is left unchanged.
  EXPECT_STREQ(book->contacts[0].szCategories, "Work, Golf");
  EXPECT_STREQ(book->contacts[2].szCategories, "Work");
  EXPECT_STREQ(book->contacts[3].szCategories, "Personal");
  const auto& noted = reader->modified.ids();
  // Only the rewritten contacts, 0 and 2, are noted as modified for the logon on this book, and
  // only that session is knocked.
  EXPECT_EQ(std::vector<int32_t>(noted.begin(), noted.end()),
            (std::vector<int32_t>{book->contacts[0].nID, book->contacts[2].nID}));
  EXPECT_TRUE(other->modified.empty());
  EXPECT_TRUE(pump_until([&] { return on_book.knocks() == 1; }));
  EXPECT_EQ(elsewhere.knocks(), 0);
  // Both the flag change and the rename are logged, which gives a count of 2.
  EXPECT_TRUE(command_count_is("Edit Category: / : Team", 2));

  CategoryPropertiesLogic comma("/", "Team", std::string("Work"));
  EXPECT_EQ(comma.open().end, DialogEnd::kStayOpen);
  comma.name = "a,b";
  EXPECT_EQ(comma.ok().message_id, kStrCategoryComma);
  CategoryPropertiesLogic no_book("/", "Missing", std::nullopt);
  const Outcome missing = no_book.open();
  // A missing book makes open() end with Cancel and kStrBookNotFound.
  EXPECT_EQ(missing.message_id, kStrBookNotFound);
  EXPECT_EQ(missing.end, DialogEnd::kCancel);
}

}  // namespace
}  // namespace voxal::console
