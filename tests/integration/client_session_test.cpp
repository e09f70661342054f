// Desktop clients against the real server: logons and their replacement,
// the administrator-only commands, users, permission resolution through
// GETPERMISSIONS and SETPERMISSIONS, and creating, listing, renaming and
// deleting books with the logons each of these ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/byte_builder.h"
#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// A voxal.kbs without users, categories or logons: anonymous callers are
// administrators with Admin on every book, as in a new installation.
std::string empty_installation_file(int32_t book_quota) {
  // The file is written field by field with fixed values; book_quota is the only one a caller
  // picks, and NewAbookStopsAtTheBookQuota passes 1 and expects the second book refused.
  voxal::test::ByteBuilder file;
  file.raw("ka").u16(0).i32(2).i32(0).i32(0).i32(book_quota).i32(-1).i32(-1).i32(-1).i32(5).i32(1).i32(0).i32(1);
  file.zeros(16).u32(0).zeros(288);
  return file.str();
}

// Fixture with one server per test; the helpers make clients for an installation path, with "/" as
// the default installation.
class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.output(); }
  void TearDown() override {
    // Attaches the server's output to a failed test so the server-side log lines are visible.
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  DesktopClient client(const std::string& installation = "/") { return DesktopClient(server_.port(), installation); }

  // An anonymous administrator session (the default installation makes the
  // anonymous user an installation administrator).
  DesktopClient admin() {
    // EXPECT rather than ASSERT because fatal gtest assertions cannot be used in a function that
    // returns a value; a failed logon still fails the test.
    DesktopClient session = client();
    auto reply = session.logon();
    EXPECT_TRUE(reply.ok()) << reply.describe();
    EXPECT_EQ(reply.value.sys_admin, 1);
    return session;
  }

  DesktopClient user(const std::string& name, const std::string& password, int notify_port = 0) {
    DesktopClient session = client();
    // A non-zero notify_port also turns on wants-notices, so passing a listener port is enough to
    // get knocks.
    auto reply = session.logon(name, password, notify_port, notify_port != 0);
    EXPECT_TRUE(reply.ok()) << name << ": " << reply.describe();
    return session;
  }

  void add_installation(const std::string& folder, int32_t book_quota) {
    // mkdir fails if the folder already exists, so each installation name can be added only once
    // per test; client("/" + folder) then addresses it.
    ASSERT_EQ(mkdir((server_.data_folder() + "/" + folder).c_str(), 0755), 0);
    write_file(server_.data_folder() + "/" + folder + "/voxal.kbs", empty_installation_file(book_quota));
  }

  ServerProcess server_;
};

// Checks one reply; for any failure it also checks that the reply is a bare 144-byte header with
// command 0, misc 0 and no data.
void expect_status(const Response& response, int32_t status, const std::string& message) {
  EXPECT_TRUE(response.complete()) << response.describe();
  EXPECT_EQ(response.status, status) << response.describe();
  EXPECT_EQ(response.message, message);
  if (status != 0) {
    EXPECT_EQ(response.command, 0);
    EXPECT_EQ(response.size, 144);
    EXPECT_EQ(response.misc, 0);
    EXPECT_TRUE(response.data.empty());
  }
}

// Shared texts: status 32 comes with kNotLoggedOn and status 21 with kNoPermission throughout
// these tests.
const char kNotLoggedOn[] = "You must be logged on to perform this operation";
const char kNoPermission[] = "You do not have permissions for this operation";

// --- Logon and logoff. ---

TEST_F(ClientSessionTest, AnonymousLogonGetsAHexHandleAndTheInstallationsAdminFlag) {
  DesktopClient session = client();
  auto reply = session.logon();
  ASSERT_TRUE(reply.ok()) << reply.describe();
  EXPECT_EQ(reply.response.command, VOXAL_CMD_LOGON);
  // 144 + 36: the bare header plus the logon payload that carries the handle and the admin flag.
  EXPECT_EQ(reply.response.size, 144 + 36);
  EXPECT_EQ(reply.response.misc, 0);
  ASSERT_EQ(reply.value.handle.size(), 30u);
  // Each handle character is a digit or an upper-case A to F.
  for (char c : reply.value.handle) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << reply.value.handle;
  EXPECT_EQ(reply.value.sys_admin, 1);

  // A second anonymous logon gets a handle of its own, not the first one's.
  DesktopClient second = client();
  ASSERT_TRUE(second.logon().ok());
  EXPECT_NE(second.handle(), session.handle());
}

TEST_F(ClientSessionTest, LogonRefusesOldProtocolsAndWrongPasswords) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "secret", kPermEdit).ok());

  struct Case {
    std::string name;
    LogonBlock block;
    int32_t status;
    std::string message;
  };
  LogonBlock old_protocol = make_logon_block("alice", "secret");
  // Only the protocol version differs from a valid block, so the refusal with 44 comes from the
  // version alone.
  old_protocol.nProtocolVers = 2;
  const Case cases[] = {
      {"protocol 2", old_protocol, 44,
       "Protocol version error.  This version of Kesto Server requires Kesto Client 9.0 or later."},
      {"wrong password", make_logon_block("alice", "Secret"), 18, "Logon Invalid"},
      {"unknown user", make_logon_block("nobody", "secret"), 18, "Logon Invalid"},
      {"user name in another case", make_logon_block("Alice", "secret"), 18, "Logon Invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopClient session = client();
    auto reply = session.logon(c.block);
    expect_status(reply.response, c.status, c.message);
    // A refused logon hands the client no handle.
    EXPECT_TRUE(session.handle().empty());
  }
  DesktopClient alice = client();
  auto reply = alice.logon("alice", "secret");
  ASSERT_TRUE(reply.ok()) << reply.describe();
  // A user added without the admin flag logs on as no installation administrator, even though the
  // anonymous caller is one.
  EXPECT_EQ(reply.value.sys_admin, 0);
}

TEST_F(ClientSessionTest, LogoffAnswersTheBareHeaderAndEndsTheHandle) {
  DesktopClient session = admin();
  Response answer = session.logoff();
  ASSERT_TRUE(answer.ok()) << answer.describe();
  // A successful LOGOFF answers with the 144-byte header only.
  EXPECT_EQ(answer.body.size(), 144u);
  EXPECT_EQ(answer.command, VOXAL_CMD_LOGOFF);
  EXPECT_EQ(answer.size, 144);
  // The handle is gone after the first logoff, so a second one gets 20 and any other command gets
  // 32.
  expect_status(session.logoff(), 20, "Invalid Session Handle");
  expect_status(session.list_abooks().response, 32, kNotLoggedOn);
}

TEST_F(ClientSessionTest, HandlesAreExactAndBelongToOneInstallation) {
  add_installation("acme", -1);
  DesktopClient session = admin();
  ASSERT_TRUE(session.list_abooks().ok());

  DesktopClient lower = client();
  std::string handle = session.handle();
  // Lower-casing changes only the letters A to F; the server compares handles exactly, so the
  // lowered handle is unknown.
  for (char& c : handle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(handle, session.handle()) << "a handle of digits only cannot be tested in lower case";
  lower.set_handle(handle);
  expect_status(lower.list_abooks().response, 32, kNotLoggedOn);

  // The handle came from the "/" installation, so the same handle sent to "/acme" is not found
  // there.
  DesktopClient elsewhere = client("/acme");
  elsewhere.set_handle(session.handle());
  expect_status(elsewhere.list_abooks().response, 32, kNotLoggedOn);
  // The installation name itself compares without regard to case.
  DesktopClient upper = client("/ACME");
  ASSERT_TRUE(upper.logon().ok());
  DesktopClient same = client("/acme");
  same.set_handle(upper.handle());
  EXPECT_TRUE(same.list_abooks().ok());
}

TEST_F(ClientSessionTest, ANewDesktopLogonReplacesTheSameUsersEarlierOne) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermEdit).ok());
  ASSERT_TRUE(boss.add_user("bob", "pw", kPermEdit).ok());
  DesktopClient first = user("alice", "pw");
  DesktopClient bob = user("bob", "pw");
  // The second logon of alice ends the first one, bob's logon stays, and the server logs why.
  DesktopClient second = user("alice", "pw");
  expect_status(first.list_abooks().response, 32, kNotLoggedOn);
  EXPECT_TRUE(second.list_abooks().ok());
  EXPECT_TRUE(bob.list_abooks().ok());
  EXPECT_TRUE(server_.wait_for_output("Logged off alice so new logon could continue"));
}

TEST_F(ClientSessionTest, AnAnonymousLogonReplacesOnlyTheOneWithTheSameNotificationAddress) {
  NotificationListener port_a;
  NotificationListener port_b;
  DesktopClient first = client();
  ASSERT_TRUE(first.logon("", "", port_a.port(), true).ok());
  DesktopClient other_port = client();
  ASSERT_TRUE(other_port.logon("", "", port_b.port(), true).ok());
  DesktopClient without_notices = client();
  // Same port as the first logon but asking for no notices, so it replaces nothing.
  ASSERT_TRUE(without_notices.logon("", "", port_a.port(), false).ok());
  EXPECT_TRUE(first.list_abooks().ok()) << "a logon that wants no notices replaces nothing";

  DesktopClient again = client();
  // A second anonymous logon on port_a that asks for notices replaces only the earlier one with
  // that same notification port.
  ASSERT_TRUE(again.logon("", "", port_a.port(), true).ok());
  expect_status(first.list_abooks().response, 32, kNotLoggedOn);
  EXPECT_TRUE(other_port.list_abooks().ok());
  EXPECT_TRUE(without_notices.list_abooks().ok());
  EXPECT_TRUE(again.list_abooks().ok());
  EXPECT_TRUE(
      server_.wait_for_output("Logged off anonymous user using same notification details so new logon could continue"));
}

// --- Administrator-only commands. ---

TEST_F(ClientSessionTest, InstallationCommandsAreForAdministratorsOnly) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermAdmin).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  ASSERT_TRUE(boss.add_global_category("Clients").ok());
  DesktopClient alice = user("alice", "pw");
  // Each case is a raw message built with alice's handle and sent as is, so the server's own
  // checks decide the outcome.
  const std::string h = alice.handle();

  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"READUSERS", read_users_message(h, false)},
      {"READUSERS logons", read_users_message(h, true)},
      {"ADDUSER", add_user_message(h, "mallory", "pw", kPermAdmin, 1)},
      {"DELETEUSER", delete_user_message(h, "alice")},
      {"SETPERMISSIONS installation", set_permissions_message(h, "alice", "", kPermAdmin, 1)},
      {"NEWABOOK", new_abook_message(h, make_book_properties("Mine"))},
      {"ADDGLOBALCATEGORY", add_category_message(VOXAL_CMD_ADDGLOBALCATEGORY, h, "", "Mine", 1)},
      {"EDITGLOBALCATEGORY", edit_category_message(VOXAL_CMD_EDITGLOBALCATEGORY, h, "", "Clients", "Mine", 1)},
      {"DELETEGLOBALCATEGORY", delete_category_message(VOXAL_CMD_DELETEGLOBALCATEGORY, h, "", "Clients")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Alice has Admin as her level but no admin flag, and every installation command is refused
    // with 21.
    expect_status(alice.send(c.message), 21, kNoPermission);
  }
  // Nothing of it happened.
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok()) << users.describe();
  // Two rows: alice and the anonymous row; the ADDUSER of mallory and the DELETEUSER of alice did
  // not happen.
  ASSERT_EQ(users.value.size(), 2u);
  EXPECT_EQ(get_text(users.value[0].szUsername), "alice");
  EXPECT_EQ(users.value[0].bSysAdmin, 0);
  auto books = boss.list_abooks();
  ASSERT_TRUE(books.ok());
  ASSERT_EQ(books.value.size(), 1u);
  auto sales = boss.read_abook("Sales");
  ASSERT_TRUE(sales.ok()) << sales.describe();
  // The one global category is still named "Clients", so the refused edit and delete changed
  // nothing.
  ASSERT_EQ(sales.value.global_categories.size(), 1u);
  EXPECT_EQ(get_text(sales.value.global_categories[0].szName), "Clients");

  // Without a logon every one of them is refused with 32.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = c.message;
    // Handles hold only digits and A to F, so an 'X' there cannot match any logon; each command is
    // then refused as not logged on instead of as not permitted.
    message[16] = 'X';  // spoils the handle
    expect_status(alice.send(message), 32, kNotLoggedOn);
  }
}

// --- Users. ---

TEST_F(ClientSessionTest, ReadUsersListsEveryUserAndTheAnonymousRow) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pa", kPermView).ok());
  // The fifth argument is the admin flag, seen as sys_admin 1 in bob's expected row.
  ASSERT_TRUE(boss.add_user("bob", "pb", kPermEdit, 1).ok());
  ASSERT_TRUE(boss.add_user("carol", "pc", kPermNone).ok());
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok()) << users.describe();
  EXPECT_EQ(users.response.misc, 4);
  // 1424 bytes for the four rows counted in misc is 356 bytes per row.
  EXPECT_EQ(users.response.data.size(), 1424u);
  ASSERT_EQ(users.value.size(), 4u);
  struct Expected {
    const char* name;
    const char* password;
    int32_t permission;
    int32_t sys_admin;
  };
  const Expected expected[] = {{"alice", "pa", kPermView, 0},
                               {"bob", "pb", kPermEdit, 1},
                               {"carol", "pc", kPermNone, 0},
                               {"", "", kPermAdmin, 1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const UserRow& row = users.value[i];
    EXPECT_EQ(get_text(row.szUsername), expected[i].name);
    EXPECT_EQ(get_text(row.szPassword), expected[i].password);
    EXPECT_EQ(row.nPermission, expected[i].permission);
    EXPECT_EQ(row.bSysAdmin, expected[i].sys_admin);
    // Plain mode lists users, not logons, so every row has an empty handle and an all-zero logon
    // block of 172 bytes.
    EXPECT_EQ(get_text(row.szLogonHandle), "");
    EXPECT_GE(row.stLogonTime.wYear, 2020);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&row.block), sizeof row.block), std::string(172, '\0'));
  }
}

TEST_F(ClientSessionTest, ReadUsersInLogonsModeShowsEachLogonWithItsBlock) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pa", kPermEdit).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  NotificationListener listener;
  DesktopClient alice = user("alice", "pa", listener.port());
  ASSERT_TRUE(alice.read_abook("Sales").ok());

  auto logons = boss.read_users(true);
  ASSERT_TRUE(logons.ok()) << logons.describe();
  // Logons mode lists one row per logon: the boss's anonymous logon first, then alice.
  ASSERT_EQ(logons.value.size(), 2u);
  EXPECT_EQ(logons.response.misc, 2);
  const UserRow& anonymous = logons.value[0];
  EXPECT_EQ(get_text(anonymous.szLogonHandle), boss.handle());
  EXPECT_EQ(get_text(anonymous.szUsername), "");
  EXPECT_EQ(anonymous.bSysAdmin, 1);
  const UserRow& row = logons.value[1];
  EXPECT_EQ(get_text(row.szLogonHandle), alice.handle());
  EXPECT_EQ(get_text(row.szUsername), "alice");
  EXPECT_EQ(get_text(row.szPassword), "pa");
  // A logon row names the book the logon has open.
  EXPECT_EQ(get_text(row.szAbookName), "Sales");
  EXPECT_EQ(row.nPermission, kPermEdit);
  EXPECT_EQ(row.bSysAdmin, 0);
  EXPECT_EQ(get_text(row.block.szUsername), "alice");
  EXPECT_EQ(row.block.dwKestoVersion, 9u << 16);
  EXPECT_EQ(row.block.nProtocolVers, 3);
  EXPECT_EQ(get_text(row.block.szClientIP), "127.0.0.1");
  // The block keeps the notification port and wants-notices flag that user() sent at logon.
  EXPECT_EQ(row.block.nPort, listener.port());
  EXPECT_EQ(row.block.bWantsNotices, 1);
  EXPECT_GE(row.stLogonTime.wYear, 2020);
}

TEST_F(ClientSessionTest, AddUserRefusesInvalidNames) {
  DesktopClient boss = admin();
  // Each name holds a space, a hyphen, a dot, a non-ASCII byte, or is empty, and each is refused
  // with 38.
  for (const std::string& name : {std::string(""), std::string("a b"), std::string("a-b"), std::string("\xe4"),
                                  std::string("x.y")}) {
    SCOPED_TRACE(name);
    expect_status(boss.add_user(name, "pw", kPermView), 38,
                  "Invalid Username (alphanumerics and underscores only)");
  }
  // A name of 31 characters is accepted, giving two rows with the anonymous one.
  EXPECT_TRUE(boss.add_user(std::string(31, 'u'), "pw", kPermView).ok());
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users.value.size(), 2u);
}

TEST_F(ClientSessionTest, EditUserNeedsTheOldPasswordFromNonAdministratorsAndRenamesEverywhere) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "old", kPermView).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  ASSERT_TRUE(boss.set_permissions("alice", "Sales", kPermEdit).ok());
  DesktopClient alice = user("alice", "old");

  // Each refused edit leaves alice unchanged, which is why the last call still succeeds with the
  // old password.
  expect_status(alice.edit_user("alice", "wrong", "alicia", "new"), 23, "Incorrect Password");
  expect_status(alice.edit_user("nobody", "old", "alicia", "new"), 22, "Unknown Username");
  expect_status(alice.edit_user("alice", "old", "ali ce", "new"), 38,
                "Invalid Username (alphanumerics and underscores only)");
  ASSERT_TRUE(alice.edit_user("alice", "old", "alicia", "new").ok());

  auto logons = boss.read_users(true);
  ASSERT_TRUE(logons.ok());
  ASSERT_EQ(logons.value.size(), 2u);
  // The rename reached alice's open logon row as well as the user record.
  EXPECT_EQ(get_text(logons.value[1].szUsername), "alicia");
  auto permissions = boss.get_permissions("Sales");
  ASSERT_TRUE(permissions.ok()) << permissions.describe();
  ASSERT_EQ(permissions.value.size(), 2u);
  // The per-book entry set before the rename now sits under the new name with the same Edit level.
  EXPECT_EQ(get_text(permissions.value[0].szUsername), "alicia");
  EXPECT_EQ(permissions.value[0].nPermission, kPermEdit) << "the book's entry followed the new name";
  // Renaming does not end her own logon.
  EXPECT_TRUE(alice.list_abooks().ok());
  expect_status(client().logon("alice", "old").response, 18, "Logon Invalid");
  EXPECT_TRUE(client().logon("alicia", "new").ok());
  // An administrator needs no old password.
  EXPECT_TRUE(boss.edit_user("alicia", "", "alice", "pw").ok());
}

TEST_F(ClientSessionTest, DeletingAUserEndsItsLogonsEvenTheCallers) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermView).ok());
  // root has the admin flag, so it may delete users.
  ASSERT_TRUE(boss.add_user("root", "pw", kPermView, 1).ok());
  DesktopClient alice = user("alice", "pw");
  DesktopClient root = user("root", "pw");
  expect_status(root.delete_user("nobody"), 22, "Unknown Username");
  // Deleting a user ends its logons at once, and the server logs which user was logged off.
  ASSERT_TRUE(root.delete_user("alice").ok());
  expect_status(alice.list_abooks().response, 32, kNotLoggedOn);
  EXPECT_TRUE(server_.wait_for_output("Logoff of deleted user: alice"));

  // Deleting the caller's own user still answers success, and then the caller's logon is gone too.
  Response own = root.delete_user("root");
  EXPECT_TRUE(own.ok()) << own.describe();
  expect_status(root.list_abooks().response, 32, kNotLoggedOn);
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users.value.size(), 1u) << "only the anonymous row is left";
}

// --- Permissions. ---

TEST_F(ClientSessionTest, GetPermissionsResolvesBookEntriesOverUserDefaults) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermView).ok());
  ASSERT_TRUE(boss.add_user("bob", "pw", kPermNone).ok());
  // The second argument sets the book's anonymous level, nNoLogPerms, to View.
  ASSERT_TRUE(boss.new_abook(make_book_properties("Sales", kPermView)).ok());
  ASSERT_TRUE(boss.set_permissions("bob", "Sales", kPermAdmin).ok());

  auto rows = boss.get_permissions("Sales");
  ASSERT_TRUE(rows.ok()) << rows.describe();
  EXPECT_EQ(rows.response.misc, 3);
  ASSERT_EQ(rows.value.size(), 3u);
  // Alice has no entry for the book, so her default View applies; bob's book entry Admin overrides
  // his default None.
  EXPECT_EQ(get_text(rows.value[0].szUsername), "alice");
  EXPECT_EQ(rows.value[0].nPermission, kPermView);
  EXPECT_EQ(get_text(rows.value[1].szUsername), "bob");
  EXPECT_EQ(rows.value[1].nPermission, kPermAdmin);
  EXPECT_EQ(get_text(rows.value[2].szUsername), "");
  // The anonymous row comes last and takes the book's anonymous level, View.
  EXPECT_EQ(rows.value[2].nPermission, kPermView);

  // Bob has Admin on the book only: he may read and set its permissions,
  // alice may not; nobody gets rows of a missing book.
  DesktopClient bob = user("bob", "pw");
  DesktopClient alice = user("alice", "pw");
  EXPECT_TRUE(bob.get_permissions("Sales").ok());
  EXPECT_TRUE(bob.set_permissions("alice", "Sales", kPermEdit).ok());
  expect_status(alice.get_permissions("Sales").response, 21, kNoPermission);
  expect_status(alice.set_permissions("alice", "Sales", kPermAdmin), 21, kNoPermission);
  // An empty book name means the installation level, and Admin on one book does not cover it.
  expect_status(bob.set_permissions("alice", "", kPermAdmin), 21, kNoPermission);
  // An administrator asking for a missing book gets 24, not a permission refusal.
  expect_status(boss.get_permissions("Missing").response, 24, "Invalid Address Book");
  rows = boss.get_permissions("Sales");
  ASSERT_TRUE(rows.ok());
  // Bob's SETPERMISSIONS on the book took effect for alice.
  EXPECT_EQ(rows.value[0].nPermission, kPermEdit);
}

TEST_F(ClientSessionTest, SetPermissionsRefusesBadLevelsAndUnknownUsers) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermView).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  // Each bad level is refused both for a book and for the installation level (empty book name).
  for (int32_t level : {0, 6, -1}) {
    SCOPED_TRACE(level);
    expect_status(boss.set_permissions("alice", "Sales", level), 25, "Invalid Permission Level");
    expect_status(boss.set_permissions("alice", "", level), 25, "Invalid Permission Level");
  }
  expect_status(boss.set_permissions("nobody", "Sales", kPermView), 22, "Unknown Username");
  // User names compare by exact case here too, so "ALICE" is unknown.
  expect_status(boss.set_permissions("ALICE", "", kPermView), 22, "Unknown Username");
  expect_status(boss.set_permissions("alice", "Missing", kPermView), 24, "Invalid Address Book");
}

TEST_F(ClientSessionTest, BookPermissionsDecideWhatAUserMayReadAndReachOpenSessions) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermNone).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  ASSERT_TRUE(boss.new_abook("Staff").ok());
  NotificationListener listener;
  // Alice's default level is None and she has no book entries yet.
  DesktopClient alice = user("alice", "pw", listener.port());

  auto books = alice.list_abooks();
  ASSERT_TRUE(books.ok()) << books.describe();
  EXPECT_TRUE(books.value.empty()) << "None hides every book";
  expect_status(alice.read_abook("Sales").response, 21, kNoPermission);

  ASSERT_TRUE(boss.set_permissions("alice", "Sales", kPermView).ok());
  books = alice.list_abooks();
  ASSERT_TRUE(books.ok());
  ASSERT_EQ(books.value.size(), 1u);
  EXPECT_EQ(get_text(books.value[0].szAbookName), "Sales");
  // The listed level is alice's book entry, not her default.
  EXPECT_EQ(books.value[0].nPermission, kPermView);
  auto sales = alice.read_abook("Sales");
  ASSERT_TRUE(sales.ok()) << sales.describe();
  EXPECT_EQ(sales.value.head.nPermission, kPermView);
  // View does not allow adding contacts.
  expect_status(alice.add_contacts("Sales", {make_contact("A", "B")}), 21, kNoPermission);
  // No knock reached her session while she was only reading.
  EXPECT_TRUE(listener.stays_at(0, 100));

  // Raising the level reaches the open session with a knock.
  ASSERT_TRUE(boss.set_permissions("alice", "Sales", kPermAdd).ok());
  ASSERT_TRUE(listener.wait_for(1)) << "no knock after the permission changed";
  auto updates = alice.get_updates("Sales");
  ASSERT_TRUE(updates.ok()) << updates.describe();
  // The fetched header carries the new level, and the next add is allowed.
  EXPECT_EQ(updates.value.head.nPermission, kPermAdd);
  EXPECT_TRUE(alice.add_contacts("Sales", {make_contact("A", "B")}).ok());

  // Setting the level it already has changes nothing and knocks nobody.
  ASSERT_TRUE(boss.set_permissions("alice", "Sales", kPermAdd).ok());
  EXPECT_TRUE(listener.stays_at(1));
  // A change on another book does not concern the session either.
  ASSERT_TRUE(boss.set_permissions("alice", "Staff", kPermEdit).ok());
  EXPECT_TRUE(listener.stays_at(1));
}

TEST_F(ClientSessionTest, InstallationLevelPermissionsSetTheAdminFlagOfOpenSessions) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermView).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  NotificationListener listener;
  DesktopClient alice = user("alice", "pw", listener.port());
  ASSERT_TRUE(alice.read_abook("Sales").ok());
  // Before the change alice is no administrator and READUSERS is refused.
  expect_status(alice.read_users().response, 21, kNoPermission);

  // The fourth argument sets the admin flag at the installation level; her open session is knocked
  // and sees it in the next fetch.
  ASSERT_TRUE(boss.set_permissions("alice", "", kPermEdit, 1).ok());
  ASSERT_TRUE(listener.wait_for(1));
  auto updates = alice.get_updates("Sales");
  ASSERT_TRUE(updates.ok()) << updates.describe();
  EXPECT_EQ(updates.value.head.bSysAdmin, 1);
  EXPECT_TRUE(alice.read_users().ok()) << "now an installation administrator";
  auto users = boss.read_users();
  ASSERT_TRUE(users.ok());
  // Users come before the anonymous row, so row 0 is alice with her new default level and flag.
  EXPECT_EQ(users.value[0].nPermission, kPermEdit);
  EXPECT_EQ(users.value[0].bSysAdmin, 1);

  // The anonymous row: a new anonymous logon is no administrator any more.
  ASSERT_TRUE(boss.set_permissions("", "", kPermView, 0).ok());
  auto anonymous = client().logon();
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(anonymous.value.sys_admin, 0);
  // The boss's own anonymous logon also loses the admin flag at once, so its READUSERS is now
  // refused.
  expect_status(boss.read_users().response, 21, kNoPermission);
}

// --- Books. ---

TEST_F(ClientSessionTest, NewAbookValidatesTheNameAndRefusesDuplicates) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  const char kBadName[] = "Invalid Address Book Name (alphanumerics and underscores only)";
  for (const std::string& name :
       {std::string("Two words"), std::string(""), std::string("a.b"), std::string("../x")}) {
    SCOPED_TRACE(name);
    // Names with a space, a dot or a path, and the empty name, are refused with 35.
    expect_status(boss.new_abook(name), 35, kBadName);
  }
  expect_status(boss.new_abook("Sales"), 27, "Address book already exists");
  // Book names compare without regard to case, so "SALES" counts as a duplicate.
  expect_status(boss.new_abook("SALES"), 27, "Address book already exists");
  auto books = boss.list_abooks();
  ASSERT_TRUE(books.ok());
  ASSERT_EQ(books.value.size(), 1u);
  EXPECT_EQ(get_text(books.value[0].szAbookName), "Sales");
  // The listed level is the caller's own: the anonymous caller has Admin in a new installation.
  EXPECT_EQ(books.value[0].nPermission, kPermAdmin);
  // nNoLogPerms 0 takes the installation's anonymous permission.
  auto sales = boss.read_abook("Sales");
  ASSERT_TRUE(sales.ok());
  EXPECT_EQ(sales.value.head.header.nNoLogPerms, kPermAdmin);
}

TEST_F(ClientSessionTest, NewAbookStopsAtTheBookQuota) {
  // This installation allows one book.
  add_installation("small", 1);
  DesktopClient boss = client("/small");
  ASSERT_TRUE(boss.logon().ok());
  ASSERT_TRUE(boss.new_abook("One").ok());
  Response refused = boss.new_abook("Two");
  EXPECT_EQ(refused.status, 29) << refused.describe();
  // Only the status is pinned; the message text is just required to be non-empty.
  EXPECT_FALSE(refused.message.empty());
  auto books = boss.list_abooks();
  ASSERT_TRUE(books.ok());
  EXPECT_EQ(books.value.size(), 1u);
}

TEST_F(ClientSessionTest, AdministratorsSeeEveryBookWithTheirOwnLevel) {
  DesktopClient boss = admin();
  // root has None as its level but the admin flag.
  ASSERT_TRUE(boss.add_user("root", "pw", kPermNone, 1).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  DesktopClient root = user("root", "pw");
  auto books = root.list_abooks();
  ASSERT_TRUE(books.ok()) << books.describe();
  ASSERT_EQ(books.value.size(), 1u);
  // An administrator sees every book, yet the listed level is its own None.
  EXPECT_EQ(books.value[0].nPermission, kPermNone);
  // One book row of 68 bytes after the 144-byte header.
  EXPECT_EQ(books.response.size, 144 + 68);
  auto sales = root.read_abook("Sales");
  ASSERT_TRUE(sales.ok()) << "administrators pass every book check";
}

TEST_F(ClientSessionTest, RenamingABookEndsTheOtherDesktopSessionsOnIt) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermEdit).ok());
  ASSERT_TRUE(boss.add_user("bob", "pw", kPermEdit).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  ASSERT_TRUE(boss.new_abook("Staff").ok());
  ASSERT_TRUE(boss.add_contacts("Sales", {make_contact("Ann", "Lee", "note")}).ok());
  DesktopClient alice = user("alice", "pw");
  DesktopClient bob = user("bob", "pw");
  ASSERT_TRUE(alice.read_abook("Sales").ok());
  ASSERT_TRUE(bob.read_abook("Staff").ok());
  ASSERT_TRUE(boss.read_abook("Sales").ok());

  // Labels only: every session stays.
  AbookProperties labels = make_book_properties("Sales", kPermView);
  set_text(labels.szEmailLabel[0], "Work");
  // Index 3 of the fifth-to-eighth labels is the eighth label overall, index 4 + 3 = 7 in the
  // header, as the read-back below shows.
  set_text(labels.szCustomLabel5to8[3], "Shoe size");
  // The second argument false edits without renaming.
  ASSERT_TRUE(boss.edit_abook("Sales", false, labels).ok());
  EXPECT_TRUE(alice.get_updates("Sales").ok());
  auto edited = boss.read_abook("Sales");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(get_text(edited.value.head.header.szEmailLabel[0]), "Work");
  EXPECT_EQ(get_text(edited.value.head.header.szCustomLabel[7]), "Shoe size");
  EXPECT_EQ(get_text(edited.value.head.header.szEmailLabel[1]), "") << "empty labels stay empty";
  // The book's anonymous level was edited along with the labels.
  EXPECT_EQ(edited.value.head.header.nNoLogPerms, kPermView);

  // Renaming to an existing name gives 27, an invalid name gives 35, and a non-administrator gives
  // 21; none of these ends a session.
  expect_status(boss.edit_abook("Sales", true, make_book_properties("Staff")), 27, "Address book already exists");
  expect_status(boss.edit_abook("Sales", true, make_book_properties("No way")), 35,
                "Invalid Address Book Name (alphanumerics and underscores only)");
  expect_status(alice.edit_abook("Sales", true, make_book_properties("Mine")), 21, kNoPermission);

  // The rename ends alice's logon, which had the old book open, but neither bob's on the other
  // book nor the caller's own.
  ASSERT_TRUE(boss.edit_abook("Sales", true, make_book_properties("Clients")).ok());
  expect_status(alice.list_abooks().response, 32, kNotLoggedOn);
  EXPECT_TRUE(bob.list_abooks().ok()) << "another book open";
  EXPECT_TRUE(boss.list_abooks().ok()) << "the caller stays";
  auto renamed = boss.read_abook("Clients");
  ASSERT_TRUE(renamed.ok()) << renamed.describe();
  // The contacts moved with the book under its new name, and the old name is gone.
  ASSERT_EQ(renamed.value.contacts.size(), 1u);
  EXPECT_EQ(renamed.value.contacts[0].note_text(), "note");
  expect_status(boss.read_abook("Sales").response, 24, "Invalid Address Book");
  auto books = boss.list_abooks();
  ASSERT_TRUE(books.ok());
  std::vector<std::string> names;
  for (const BookRow& row : books.value) names.push_back(get_text(row.szAbookName));
  // Sorted because the test does not rely on the listing order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Clients", "Staff"}));
}

TEST_F(ClientSessionTest, DeletingABookEndsEverySessionOnItTheCallersToo) {
  DesktopClient boss = admin();
  ASSERT_TRUE(boss.add_user("alice", "pw", kPermEdit).ok());
  ASSERT_TRUE(boss.add_user("bob", "pw", kPermEdit).ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  ASSERT_TRUE(boss.new_abook("Staff").ok());
  DesktopClient alice = user("alice", "pw");
  DesktopClient bob = user("bob", "pw");
  ASSERT_TRUE(alice.read_abook("Sales").ok());
  ASSERT_TRUE(bob.read_abook("Staff").ok());
  ASSERT_TRUE(boss.read_abook("Sales").ok());

  expect_status(alice.delete_abook("Sales"), 21, kNoPermission);
  // A non-administrator gets 21 even for a missing book.
  expect_status(alice.delete_abook("Missing"), 21, kNoPermission);
  // The lower-case name finds the book, since book names compare without regard to case.
  ASSERT_TRUE(boss.delete_abook("sales").ok());
  expect_status(alice.list_abooks().response, 32, kNotLoggedOn);
  // Unlike a rename, deleting the book ends the caller's logon too, since it had the book open.
  expect_status(boss.list_abooks().response, 32, kNotLoggedOn);
  // Bob's logon on the other book stays.
  EXPECT_TRUE(bob.list_abooks().ok());

  DesktopClient again = admin();
  auto books = again.list_abooks();
  ASSERT_TRUE(books.ok());
  ASSERT_EQ(books.value.size(), 1u);
  EXPECT_EQ(get_text(books.value[0].szAbookName), "Staff");
  // An administrator deleting a missing book still gets success.
  EXPECT_TRUE(again.delete_abook("Missing").ok()) << "an administrator deleting nothing still succeeds";
}

}  // namespace
}  // namespace voxal::testing

namespace voxal::testing {
namespace {

// Fixture that only starts a server, with no output dump on failure.
class PermissionCaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()); }
  ServerProcess server_;
};

// "Bob" and "bob" are different users: a level set for one reaches only that
// user's desktop sessions.
TEST_F(PermissionCaseTest, SetPermissionsReachesOnlyTheExactUser) {
  DesktopClient boss(server_.port());
  ASSERT_TRUE(boss.logon().ok());
  ASSERT_TRUE(boss.add_user("Bob", "pw", kPermView).ok());
  // "Bob" and "bob" are both accepted as distinct users, since names compare by exact case.
  ASSERT_TRUE(boss.add_user("bob", "pw", kPermView).ok());
  ASSERT_TRUE(boss.new_abook("Team").ok());
  NotificationListener upper_listener;
  NotificationListener lower_listener;
  DesktopClient upper(server_.port());
  DesktopClient lower(server_.port());
  ASSERT_TRUE(upper.logon("Bob", "pw", upper_listener.port(), true).ok());
  ASSERT_TRUE(lower.logon("bob", "pw", lower_listener.port(), true).ok());
  ASSERT_TRUE(upper.read_abook("Team").ok());
  ASSERT_TRUE(lower.read_abook("Team").ok());

  ASSERT_TRUE(boss.set_permissions("Bob", "Team", kPermEdit).ok());
  EXPECT_TRUE(upper_listener.wait_for(1));
  // Only Bob's session is knocked; bob's stays silent.
  EXPECT_TRUE(lower_listener.stays_at(0));
}

}  // namespace
}  // namespace voxal::testing
