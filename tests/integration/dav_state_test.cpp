// The CardDAV side file of a book on the real server: every desktop command
// that changes contacts stamps its own revision (the save finds nothing
// unstamped), deletions leave tombstones, and the state survives SIGTERM and
// a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/storage/dav_state.h"
#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

bool read_state(const std::string& path, DavState& state) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return dav_decode(bytes.str(), state);
}

uint64_t revision_of(const DavState& state, int32_t id) {
  auto found = state.contacts.find(id);
  return found == state.contacts.end() ? 0 : found->second.revision;
}

TEST(DavStateServerTest, EveryDesktopChangeStampsItsOwnRevisionAndTheStateSurvivesARestart) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  DesktopClient boss(server.port());
  ASSERT_TRUE(boss.logon().ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  std::vector<Contact> contacts = {make_contact("Ann", "Alpha", "", "", "Golf"), make_contact("Bob", "Bravo", "", "", "Work"),
                                   make_contact("Cid", "Charlie"), make_contact("Dee", "Delta"),
                                   make_contact("Eve", "Echo")};
  contacts[3].item.bPrivate = 1;
  Response added = boss.add_contacts("Sales", contacts);
  ASSERT_TRUE(added.ok()) << added.describe();
  const int32_t first = added.misc;
  auto image = boss.read_abook("Sales");
  ASSERT_TRUE(image.ok());

  // One change path per contact, in this order.
  Contact edited = image.value.contacts[0];
  set_text(edited.item.szJobTitle, "Captain");
  ASSERT_TRUE(boss.edit_contacts("Sales", {edited}).ok());                // EDITCONTACT: Alpha
  ASSERT_TRUE(boss.add_category("Sales", "Work").ok());
  ASSERT_TRUE(boss.edit_category("Sales", "Work", "Office").ok());        // EDITCATEGORY: Bravo
  ASSERT_TRUE(boss.delete_contacts("Sales", {first + 2}).ok());           // DELETECONTACT: Charlie
  // The book was made with private contacts hidden; now they show: Delta.
  AbookProperties properties = make_book_properties("Sales", 5);
  properties.bShowingPrivate = 1;
  ASSERT_TRUE(boss.edit_abook("Sales", false, properties).ok());

  ASSERT_EQ(server.stop(SIGTERM), 0) << server.output();
  const std::string side_file = server.data_folder() + "/Sales.dav";
  DavState state;
  ASSERT_TRUE(read_state(side_file, state));
  EXPECT_EQ(server.output().find("changed without a revision"), std::string::npos) << server.output();
  const uint64_t echo = revision_of(state, first + 4);     // only added
  const uint64_t alpha = revision_of(state, first);
  const uint64_t bravo = revision_of(state, first + 1);
  const uint64_t delta = revision_of(state, first + 3);
  ASSERT_GT(echo, 0u);
  EXPECT_GT(alpha, echo);
  EXPECT_GT(bravo, alpha);
  ASSERT_EQ(state.tombstones.size(), 1u);
  EXPECT_EQ(state.tombstones[0].nID, first + 2);
  EXPECT_GT(state.tombstones[0].revision, bravo);
  EXPECT_GT(delta, state.tombstones[0].revision);
  EXPECT_EQ(state.revision, delta);
  const std::string token = dav_sync_token(state);
  const std::string etag = dav_etag(state, first);

  // A restart keeps tokens and ETags, and revisions go on from where they were.
  ASSERT_TRUE(server.start()) << server.output();
  DesktopClient again(server.port());
  ASSERT_TRUE(again.logon().ok());
  ASSERT_TRUE(again.read_abook("Sales").ok());
  Response later = again.add_contacts("Sales", {make_contact("Fay", "Foxtrot")});
  ASSERT_TRUE(later.ok()) << later.describe();
  ASSERT_EQ(server.stop(SIGTERM), 0) << server.output();
  DavState reopened;
  ASSERT_TRUE(read_state(side_file, reopened));
  EXPECT_EQ(reopened.generation, state.generation);
  EXPECT_EQ(dav_etag(reopened, first), etag);
  uint64_t revision = 0;
  EXPECT_EQ(check_sync_token(reopened, token, revision), SyncTokenCheck::kValid);
  EXPECT_GT(revision_of(reopened, later.misc), state.revision);
  EXPECT_EQ(server.output().find("starting a new generation"), std::string::npos) << server.output();
  EXPECT_EQ(server.output().find("outside the server"), std::string::npos) << server.output();
  EXPECT_EQ(server.output().find("changed without a revision"), std::string::npos) << server.output();
}

TEST(DavStateServerTest, DesktopRenameMovesTheSideFileAndDeleteRemovesIt) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  DesktopClient boss(server.port());
  ASSERT_TRUE(boss.logon().ok());
  ASSERT_TRUE(boss.new_abook("Sales").ok());
  Response added = boss.add_contacts("Sales", {make_contact("Ann", "Alpha")});
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(boss.edit_abook("Sales", true, make_book_properties("Clients")).ok());
  const std::string folder = server.data_folder() + "/";
  DavState renamed;
  ASSERT_TRUE(read_state(folder + "Clients.dav", renamed));
  EXPECT_FALSE(std::ifstream(folder + "Sales.dav").good());
  EXPECT_NE(revision_of(renamed, added.misc), 0u);

  ASSERT_TRUE(boss.logon().ok());  // the rename ended the session's hold on the book
  ASSERT_TRUE(boss.delete_abook("Clients").ok());
  EXPECT_FALSE(std::ifstream(folder + "Clients.dav").good());
  EXPECT_FALSE(std::ifstream(folder + "Clients.wst").good());
  // A new book of the old name starts with a history of its own.
  ASSERT_TRUE(boss.new_abook("Clients").ok());
  DavState fresh;
  ASSERT_TRUE(read_state(folder + "Clients.dav", fresh));
  EXPECT_NE(fresh.generation, renamed.generation);
  EXPECT_TRUE(fresh.contacts.empty());
  EXPECT_TRUE(fresh.tombstones.empty());
}

}  // namespace
}  // namespace voxal::testing
