// Logons and their pending changes are stored with the installation, so a
// desktop client keeps its handle, its open book and the changes it has not
// fetched across a restart of the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// Fixture for state that must come back from storage: SetUp starts a server, restart() stops it
// and starts it again on the same data folder, and TearDown attaches the server output to any
// failure.
class ClientRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.output(); }
  void TearDown() override {
    // On a failed test the server's console output is added, so a logon that did not come back
    // after the restart can be traced in the server's own log.
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  // Stops the server (it writes everything) and starts it on the same data
  // folder.
  void restart() {
    // ASSERT_* inside a void helper returns only from restart() itself, so each caller must check
    // HasFatalFailure() afterwards before it goes on.
    ASSERT_EQ(server_.stop(), 0);
    ASSERT_TRUE(server_.start()) << server_.output();
  }

  // A client of the running server that reuses an earlier handle.
  DesktopClient resumed(const std::string& handle) {
    // A fresh client has no logon; giving it the old handle without sending LOGON means every
    // later call succeeds only if the stored logon was loaded back.
    DesktopClient session(server_.port());
    session.set_handle(handle);
    return session;
  }

  ServerProcess server_;
};

TEST_F(ClientRestartTest, HandlesOpenBooksAndPendingChangesSurviveARestart) {
  // Declared outside the block so the listener, and the port alice gave at logon, outlive the
  // restart and can still count knocks after it.
  NotificationListener alice_port;
  std::string boss_handle, alice_handle, bob_handle;
  std::vector<int32_t> ids;
  {
    // Every client in this block is destroyed at its closing brace; only the handles and contact
    // ids leave it, so everything after restart() works from stored state alone.
    DesktopClient boss(server_.port());
    ASSERT_TRUE(boss.logon().ok());
    ASSERT_TRUE(boss.add_user("alice", "secret", kPermAdmin).ok());
    ASSERT_TRUE(boss.add_user("bob", "pw", kPermEdit).ok());
    ASSERT_TRUE(boss.new_abook("Sales").ok());
    DesktopClient alice(server_.port());
    // Alice gives a notification port and asks for notices, so changes by others knock on
    // alice_port.
    ASSERT_TRUE(alice.logon("alice", "secret", alice_port.port(), true).ok());
    ASSERT_TRUE(alice.read_abook("Sales").ok());
    DesktopClient bob(server_.port());
    ASSERT_TRUE(bob.logon("bob", "pw").ok());
    ASSERT_TRUE(bob.read_abook("Sales").ok());

    Response added = bob.add_contacts("Sales", {make_contact("Ann", "Lee", "first note", "XB"),
                                                make_contact("Ben", "Lee"), make_contact("Cat", "Lee")});
    ASSERT_TRUE(added.ok()) << added.describe();
    // The reply's misc is taken as the first new id and the three contacts as consecutive: a misc
    // of 7 gives ids 7, 8 and 9.
    ids = {added.misc, added.misc + 1, added.misc + 2};
    // Deleting the third contact leaves alice with two modified contacts and one deletion pending,
    // none of them fetched.
    ASSERT_TRUE(bob.delete_contacts("Sales", {ids[2]}).ok());
    ASSERT_TRUE(boss.add_global_category("Clients").ok());
    // Three knocks: the added contacts, the deletion and the new global category; waiting for them
    // makes sure all three changes were recorded before the stop.
    ASSERT_TRUE(alice_port.wait_for(3));
    // The handles are copied out while the clients still exist, since they go out of scope at the
    // brace below.
    boss_handle = boss.handle();
    alice_handle = alice.handle();
    bob_handle = bob.handle();
  }

  restart();
  // restart() stops at its first failed assertion without ending the test, so this return keeps
  // the test from running against a server that is not up.
  if (HasFatalFailure()) return;

  DesktopClient alice = resumed(alice_handle);
  auto updates = alice.get_updates("Sales");
  ASSERT_TRUE(updates.ok()) << updates.describe();
  // The pending changes were kept per logon across the stop, deletion list and modified contacts
  // with their note and extra text alike.
  EXPECT_EQ(updates.value.deleted, (std::vector<int32_t>{ids[2]}));
  ASSERT_EQ(updates.value.modified.size(), 2u);
  EXPECT_EQ(updates.value.modified[0].item.nID, ids[0]);
  EXPECT_EQ(updates.value.modified[0].note_text(), "first note");
  EXPECT_EQ(updates.value.modified[0].extra, "XB");
  EXPECT_EQ(updates.value.modified[1].item.nID, ids[1]);
  // The global category added before the stop is still reported as changed, with one category in
  // all.
  EXPECT_EQ(updates.value.head.bGCatsChanged, 1);
  EXPECT_EQ(updates.value.head.nGlobalCats, 1);
  EXPECT_EQ(updates.value.head.nPermission, kPermAdmin);

  // The other logons are there, with what they had at the stop.
  DesktopClient boss = resumed(boss_handle);
  auto logons = boss.read_users(true);
  ASSERT_TRUE(logons.ok()) << logons.describe();
  // The test expects the three logons in the order they were made: boss, alice, bob.
  ASSERT_EQ(logons.value.size(), 3u);
  EXPECT_EQ(get_text(logons.value[1].szLogonHandle), alice_handle);
  EXPECT_EQ(get_text(logons.value[1].szPassword), "secret");
  EXPECT_EQ(get_text(logons.value[1].szAbookName), "Sales");
  // The stored block still holds alice's notification port, which is what lets bob's change reach
  // her below.
  EXPECT_EQ(logons.value[1].block.nPort, alice_port.port());
  EXPECT_EQ(get_text(logons.value[2].szUsername), "bob");

  // Bob's stored logon still has the book open, so his change reaches alice
  // on the notification port she gave before the restart.
  DesktopClient bob = resumed(bob_handle);
  // Taking the count first makes the wait relative, so knocks from before the restart cannot
  // satisfy it.
  const int knocks = alice_port.knocks();
  ASSERT_TRUE(bob.delete_contacts("Sales", {ids[1]}).ok());
  EXPECT_TRUE(alice_port.wait_for(knocks + 1));
  // Only the new deletion comes back; the earlier batch was cleared by the fetch just above.
  updates = alice.get_updates("Sales");
  ASSERT_TRUE(updates.ok());
  EXPECT_EQ(updates.value.deleted, (std::vector<int32_t>{ids[1]}));

  auto book = alice.read_abook("Sales");
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book.value.contacts.size(), 1u);
  // nLastID stays at the highest id handed out even though that contact was deleted, so deletions
  // do not lower it.
  EXPECT_EQ(book.value.head.header.nLastID, ids[2]);
  // The one contact left is the first, which bob added.
  EXPECT_EQ(get_text(book.value.contacts[0].item.szModifiedBy), "bob");
  EXPECT_TRUE(DesktopClient(server_.port()).logon("alice", "secret").ok()) << "the password survived";
}

TEST_F(ClientRestartTest, FetchedChangesStayFetchedAndEndedLogonsStayEnded) {
  std::string alice_handle, gone_handle;
  {
    DesktopClient boss(server_.port());
    ASSERT_TRUE(boss.logon().ok());
    ASSERT_TRUE(boss.new_abook("Sales").ok());
    ASSERT_TRUE(boss.add_user("alice", "pw", kPermEdit).ok());
    DesktopClient alice(server_.port());
    ASSERT_TRUE(alice.logon("alice", "pw").ok());
    ASSERT_TRUE(alice.read_abook("Sales").ok());
    ASSERT_TRUE(boss.add_contacts("Sales", {make_contact("Ann", "Lee")}).ok());
    ASSERT_EQ(alice.get_updates("Sales").value.modified.size(), 1u);
    DesktopClient gone(server_.port());
    // An anonymous logon with a notification port is ended before the stop, so its handle must not
    // come back afterwards.
    ASSERT_TRUE(gone.logon("", "", 4242, true).ok());
    ASSERT_TRUE(gone.logoff().ok());
    alice_handle = alice.handle();
    gone_handle = gone.handle();
  }
  restart();
  if (HasFatalFailure()) return;

  // A temporary resumed client is enough for one call on alice's stored logon.
  auto updates = resumed(alice_handle).get_updates("Sales");
  ASSERT_TRUE(updates.ok()) << updates.describe();
  // Alice fetched the added contact before the stop, so the fetched state was stored too and
  // nothing comes back as pending.
  EXPECT_EQ(updates.response.data.size(), 32u) << "nothing pending after the fetch before the stop";
  // The ended logon stays ended: status 32 is what the session tests pair with the not-logged-on
  // message.
  EXPECT_EQ(resumed(gone_handle).list_abooks().response.status, 32);
}

}  // namespace
}  // namespace voxal::testing
