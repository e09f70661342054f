// Desktop clients working inside a book on the real server: the byte layout
// of READABOOK, adding, editing and deleting contacts, book and global
// categories, the pending changes GETUPDATES hands out, and the knocks the
// other sessions get on their own notification ports.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// Runs a real server with an administrator session, boss_, and three desktop clients, alice, bob
// and carol, each with its own NotificationListener, and checks contact and category commands end
// to end. SetUp creates the users and the books Sales and Staff, logs each desk on with its
// listener port and reads Sales, which registers that session for the book's pending changes. A
// change by one session is queued for the other registered sessions, and those that asked for
// notices are knocked on their ports. GETUPDATES hands out the queue and empties it, and reading
// the book again empties it too, so the helpers' choice of session matters.
std::string bytes_of(const AbItem& item) { return std::string(reinterpret_cast<const char*>(&item), sizeof item); }

std::vector<int32_t> ids_of(const std::vector<Contact>& contacts) {
  std::vector<int32_t> ids;
  for (const Contact& contact : contacts) ids.push_back(contact.item.nID);
  return ids;
}

std::vector<std::string> names_of(const std::vector<CategoryEntry>& entries) {
  std::vector<std::string> names;
  for (const CategoryEntry& entry : entries) names.push_back(get_text(entry.szName));
  return names;
}

// One simulated desktop client: its session and its notification port.
struct Desk {
  // The listener is built with the Desk, so its port is known before the session logs on with it.
  std::unique_ptr<NotificationListener> listener = std::make_unique<NotificationListener>();
  DesktopClient session;
  explicit Desk(int port) : session(port) {}
};

class ClientBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.output();
    boss_ = std::make_unique<DesktopClient>(server_.port());
    ASSERT_TRUE(boss_->logon().ok());
    ASSERT_TRUE(boss_->add_user("alice", "pa", kPermAdmin).ok());
    ASSERT_TRUE(boss_->add_user("bob", "pb", kPermEdit).ok());
    ASSERT_TRUE(boss_->add_user("carol", "pc", kPermEdit).ok());
    ASSERT_TRUE(boss_->new_abook("Sales").ok());
    ASSERT_TRUE(boss_->new_abook("Staff").ok());
    // Three desktop clients with the book open, each knocked on its own port.
    const char* users[][2] = {{"alice", "pa"}, {"bob", "pb"}, {"carol", "pc"}};
    for (auto& [name, password] : users) {
      desks_.push_back(std::make_unique<Desk>(server_.port()));
      // Desks are held through unique_ptr, so this reference and the accessors below stay valid as
      // desks_ grows.
      Desk& desk = *desks_.back();
      ASSERT_TRUE(desk.listener->listening());
      // The port and true ask for knocks at that port; the read of Sales that follows registers
      // the session for that book's updates.
      auto reply = desk.session.logon(name, password, desk.listener->port(), true);
      ASSERT_TRUE(reply.ok()) << reply.describe();
      ASSERT_TRUE(desk.session.read_abook("Sales").ok());
    }
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  DesktopClient& alice() { return desks_[0]->session; }
  DesktopClient& bob() { return desks_[1]->session; }
  DesktopClient& carol() { return desks_[2]->session; }
  NotificationListener& alice_port() { return *desks_[0]->listener; }
  NotificationListener& bob_port() { return *desks_[1]->listener; }
  NotificationListener& carol_port() { return *desks_[2]->listener; }

  // Adds contacts as alice and answers their IDs (from the first new ID).
  std::vector<int32_t> add(const std::vector<Contact>& contacts) {
    Response answer = alice().add_contacts("Sales", contacts);
    EXPECT_TRUE(answer.ok()) << answer.describe();
    std::vector<int32_t> ids;
    // Relies on a batch getting consecutive IDs from misc; for example, misc 5 for three contacts
    // gives 5, 6 and 7.
    for (size_t i = 0; i < contacts.size(); ++i) ids.push_back(answer.misc + static_cast<int32_t>(i));
    return ids;
  }

  Contact stored(DesktopClient& session, int32_t id) {
    // Reads the whole book through the given session, which also empties that session's pending
    // changes, so callers pass a session whose queue they no longer need.
    auto book = session.read_abook("Sales");
    EXPECT_TRUE(book.ok()) << book.describe();
    for (const Contact& contact : book.value.contacts)
      if (contact.item.nID == id) return contact;
    // An empty Contact is returned after the failure so that the caller's later checks still run.
    ADD_FAILURE() << "no contact " << id;
    return {};
  }

  Updates updates(DesktopClient& session) {
    // Fetches the session's pending changes for Sales and, with that, clears them.
    auto reply = session.get_updates("Sales");
    EXPECT_TRUE(reply.ok()) << reply.describe();
    return reply.value;
  }

  ServerProcess server_;
  std::unique_ptr<DesktopClient> boss_;
  std::vector<std::unique_ptr<Desk>> desks_;
};

// --- READABOOK. ---

TEST_F(ClientBookTest, ReadAbookOfAnEmptyBookHasTheDocumentedLayout) {
  // The two global categories put two 20-byte entries at the tail of the answer, after the eight
  // 20-byte book categories.
  ASSERT_TRUE(boss_->add_global_category("Clients", 1).ok());
  ASSERT_TRUE(boss_->add_global_category("Press", 0).ok());
  auto book = bob().read_abook("Staff");
  ASSERT_TRUE(book.ok()) << book.describe();
  const Response& answer = book.response;
  // 676 = 476 bytes up to the book categories + 8 × 20 + 2 × 20; nSize adds the 144-byte answer
  // header.
  EXPECT_EQ(answer.data.size(), 676u);
  EXPECT_EQ(answer.size, 144 + 676);
  EXPECT_EQ(answer.command, VOXAL_CMD_READABOOK);
  EXPECT_EQ(answer.misc, 1);
  const std::string& data = answer.data;
  EXPECT_EQ(data.substr(0, 4), std::string("ab\0\0", 4));
  EXPECT_EQ(read_le32(data.data() + 4), 5);
  EXPECT_EQ(read_le32(data.data() + 8), 0) << "nContacts";
  EXPECT_EQ(read_le32(data.data() + 8 + 24), 8) << "nCategories";
  EXPECT_EQ(read_le32(data.data() + 8 + 40), 0) << "nLastID";
  // Right after the header come the caller's permission on the book at 468, the global category
  // count at 472, and then the entries.
  EXPECT_EQ(read_le32(data.data() + 468), kPermEdit) << "bob's permission";
  EXPECT_EQ(read_le32(data.data() + 472), 2) << "global categories";
  // Book categories start at 476, each a name with its displayed flag at +16, so the eighth sits
  // at 476 + 7 × 20.
  EXPECT_EQ(std::string(data.data() + 476), "Personal");
  EXPECT_EQ(std::string(data.data() + 476 + 7 * 20), "Suppliers");
  // Global entries follow at 636 = 476 + 8 × 20, with the flags given to add_global_category.
  EXPECT_EQ(std::string(data.data() + 636), "Clients");
  EXPECT_EQ(read_le32(data.data() + 636 + 16), 1);
  EXPECT_EQ(std::string(data.data() + 656), "Press");
  EXPECT_EQ(read_le32(data.data() + 656 + 16), 0);

  EXPECT_EQ(names_of(book.value.categories),
            (std::vector<std::string>{"Personal", "Business", "Favorites", "Competition", "Holiday Cards",
                                      "International", "Key Customer", "Suppliers"}));
  for (const CategoryEntry& entry : book.value.categories) EXPECT_EQ(entry.bDisplayed, 1);
  const BookHeader& header = book.value.head.header;
  EXPECT_EQ(get_text(header.szEmailLabel[1]), "Business");
  EXPECT_EQ(get_text(header.szAddressLabel[2]), "Other");
  EXPECT_EQ(get_text(header.szPhoneLabel[6]), "Mobile");
  EXPECT_EQ(get_text(header.szPhoneLabel[11]), "Radio");
  EXPECT_EQ(get_text(header.szCustomLabel[0]), "") << "custom labels are taken as sent";
}

TEST_F(ClientBookTest, ReadAbookNeedsViewAndAnExistingBook) {
  // With no permission on Staff, bob is refused with 21; an unknown book gets 24 and its own text.
  ASSERT_TRUE(boss_->set_permissions("bob", "Staff", kPermNone).ok());
  Response refused = bob().read_abook("Staff").response;
  EXPECT_EQ(refused.status, 21) << refused.describe();
  Response missing = boss_->read_abook("Missing").response;
  EXPECT_EQ(missing.status, 24) << missing.describe();
  EXPECT_EQ(missing.message, "Invalid Address Book");
}

// --- Contacts. ---

TEST_F(ClientBookTest, AddContactNumbersOnFromTheBooksLastId) {
  std::vector<Contact> batch;
  for (int i = 1; i <= 41; ++i) batch.push_back(make_contact("First" + std::to_string(i), "Last"));
  Response first = alice().add_contacts("Sales", batch);
  ASSERT_TRUE(first.ok()) << first.describe();
  EXPECT_EQ(first.misc, 1);
  EXPECT_EQ(first.size, 144);
  // Deleting the two highest IDs does not free them: numbering goes on from nLastID 41, so the
  // next batch gets 42 and 43.
  ASSERT_TRUE(alice().delete_contacts("Sales", {41, 40}).ok());

  Response second = alice().add_contacts("Sales", {make_contact("Ann", "Lee"), make_contact("Ben", "Lee")});
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(second.misc, 42);
  auto book = alice().read_abook("Sales");
  ASSERT_TRUE(book.ok()) << book.describe();
  EXPECT_EQ(book.value.head.header.nLastID, 43);
  // That is 39 survivors of the first batch plus 2 new ones; index 38 holds ID 39 and the new
  // contacts follow at indices 39 and 40.
  ASSERT_EQ(book.value.contacts.size(), 41u);
  EXPECT_EQ(book.value.contacts[38].item.nID, 39);
  EXPECT_EQ(book.value.contacts[39].item.nID, 42);
  EXPECT_EQ(get_text(book.value.contacts[39].item.szFirstName), "Ann");
  EXPECT_EQ(book.value.contacts[40].item.nID, 43);
  // 41 records with one-byte notes and no extra blocks.
  EXPECT_EQ(book.response.data.size(), 476u + 160u + 41u * 3468u + 41u);

  // An empty list is valid and still answers the next ID.
  Response none = alice().add_contacts("Sales", {});
  ASSERT_TRUE(none.ok()) << none.describe();
  EXPECT_EQ(none.misc, 44);
}

TEST_F(ClientBookTest, ContactsComeBackAsSentWithTheServersStampsAndRepairedFields) {
  // Four raw bytes, a NUL and 0xff among them, check that the extra block goes through byte for
  // byte.
  Contact sent = make_contact("Ann", "Lee", "Call after five", std::string("\x01\x00\x02\xff", 4), "Business");
  set_text(sent.item.szEmail[1], "ann@example.com");
  set_text(sent.item.szPhone[3], "555 0100");
  sent.item.nBirthMonth = 2;
  sent.item.nBirthDay = 29;
  // February 29 with year 0 has to be kept as sent, since the byte compare below covers these
  // fields.
  sent.item.nBirthYear = 0;
  set_text(sent.item.szCustom5to8[3], "eight");
  const int32_t id = add({sent})[0];

  Contact back = stored(bob(), id);
  EXPECT_EQ(back.note, std::string("Call after five") + '\0');
  EXPECT_EQ(back.extra, std::string("\x01\x00\x02\xff", 4));
  EXPECT_EQ(back.item.nID, id);
  EXPECT_EQ(get_text(back.item.szModifiedBy), "alice");
  EXPECT_GE(back.item.stCreated.year, 2020);
  EXPECT_EQ(std::memcmp(&back.item.stCreated, &back.item.stModified, sizeof(ContactTime)), 0);
  // Everything the server does not stamp is as sent.
  AbItem expected = sent.item;
  expected.nID = back.item.nID;
  expected.stCreated = back.item.stCreated;
  expected.stModified = back.item.stModified;
  std::memcpy(expected.szModifiedBy, back.item.szModifiedBy, sizeof expected.szModifiedBy);
  // note_address and extra_address are also taken from the stored record, so the byte compare
  // covers every other field.
  expected.note_address = back.item.note_address;
  expected.extra_address = back.item.extra_address;
  EXPECT_EQ(bytes_of(back.item), bytes_of(expected));

  // An edit keeps the creation time the client sends, stamps the rest.
  Contact edit = back;
  edit.item.stCreated = ContactTime{1, 2, 2003, 4, 5, 6};
  std::memset(edit.item.szFirstName, 'x', sizeof edit.item.szFirstName);  // no NUL
  // The out-of-range default indices and shown-phone entry below are reset to 0 by the server, as
  // checked after the edit.
  edit.item.nDefaultEmail = 7;
  edit.item.nDefaultAddress = -1;
  edit.item.nShownPhone[2] = 12;
  edit.note = "abc";  // no NUL either
  edit.item.nNoteLen = 3;
  edit.extra.clear();
  edit.item.nExtraLen = 0;
  ASSERT_TRUE(bob().edit_contacts("Sales", {edit}).ok());
  Contact edited = stored(carol(), id);
  // The 'x' bytes fill the whole field and come back as 79 followed by a NUL, because the field's
  // last byte is forced to end it.
  EXPECT_EQ(get_text(edited.item.szFirstName), std::string(79, 'x'));
  EXPECT_EQ(edited.item.nDefaultEmail, 0);
  EXPECT_EQ(edited.item.nDefaultAddress, 0);
  EXPECT_EQ(edited.item.nShownPhone[2], 0);
  EXPECT_EQ(edited.item.nShownPhone[3], 3);
  // The 3-byte note keeps its length, but its last byte becomes a NUL.
  EXPECT_EQ(edited.note, std::string("ab\0", 3));
  EXPECT_TRUE(edited.extra.empty());
  EXPECT_EQ(edited.item.stCreated.year, 2003);
  EXPECT_EQ(edited.item.stCreated.second, 6);
  EXPECT_EQ(get_text(edited.item.szModifiedBy), "bob");
  EXPECT_GE(edited.item.stModified.year, 2020);
}

TEST_F(ClientBookTest, AContactListNamingAMissingIdChangesNothing) {
  const std::vector<int32_t> ids = add({make_contact("Ann", "Lee"), make_contact("Ben", "Lee")});
  Contact one = stored(alice(), ids[0]);
  Contact missing = one;
  missing.item.nID = 99;
  set_text(one.item.szLastName, "Changed");
  // The list names an existing contact and ID 99; the whole edit is refused, so the first
  // contact's new last name is not stored either.
  Response answer = alice().edit_contacts("Sales", {one, missing});
  EXPECT_EQ(answer.status, 30) << answer.describe();
  EXPECT_EQ(answer.message, "Unable to find contact");
  EXPECT_EQ(get_text(stored(alice(), ids[0]).item.szLastName), "Lee");
  EXPECT_TRUE(server_.wait_for_output("Editing unknown contact: ID 99 in Sales"));

  // DELETECONTACT follows the same rule: with one unknown ID in the list, neither contact is
  // deleted.
  answer = alice().delete_contacts("Sales", {ids[1], 99});
  EXPECT_EQ(answer.status, 30) << answer.describe();
  auto book = alice().read_abook("Sales");
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book.value.contacts.size(), 2u);
  EXPECT_TRUE(server_.wait_for_output("Deleting unknown contact: ID 99 in Sales"));
  // Nobody was told about a refused change.
  EXPECT_EQ(updates(bob()).head.nModified, 2) << "only the two additions";
}

TEST_F(ClientBookTest, ContactCommandsNeedTheirLevels) {
  // kPermAdd allows ADDCONTACT only; EDITCONTACT and DELETECONTACT ask for more and get 21, as
  // does ADDCONTACT under kPermView.
  ASSERT_TRUE(boss_->set_permissions("carol", "Sales", kPermAdd).ok());
  EXPECT_TRUE(carol().add_contacts("Sales", {make_contact("Ann", "Lee")}).ok());
  // ID 1 is the first contact of the fresh Sales book.
  Contact contact = stored(carol(), 1);
  EXPECT_EQ(carol().edit_contacts("Sales", {contact}).status, 21);
  EXPECT_EQ(carol().delete_contacts("Sales", {1}).status, 21);
  ASSERT_TRUE(boss_->set_permissions("carol", "Sales", kPermView).ok());
  EXPECT_EQ(carol().add_contacts("Sales", {make_contact("Ben", "Lee")}).status, 21);
  EXPECT_EQ(boss_->add_contacts("Missing", {make_contact("Ben", "Lee")}).status, 24);
}

// --- Pending changes and knocks. ---

TEST_F(ClientBookTest, ChangesReachTheOtherSessionsOnlyAndGetUpdatesClearsThem) {
  const std::vector<int32_t> ids = add({make_contact("Ann", "Lee", "n1"), make_contact("Ben", "Lee")});
  // A single ADDCONTACT of two contacts knocks each other session once.
  ASSERT_TRUE(bob_port().wait_for(1));
  ASSERT_TRUE(carol_port().wait_for(1));
  EXPECT_TRUE(alice_port().stays_at(0)) << "the changing session is not knocked";

  // alice made the change, so her own queue is empty.
  Updates own = updates(alice());
  EXPECT_EQ(own.head.nModified, 0);
  EXPECT_EQ(own.head.nDeleted, 0);

  auto reply = bob().get_updates("Sales");
  ASSERT_TRUE(reply.ok()) << reply.describe();
  EXPECT_EQ(reply.response.misc, 0);
  EXPECT_EQ(reply.response.command, VOXAL_CMD_GETUPDATES);
  const Updates& got = reply.value;
  EXPECT_EQ(ids_of(got.modified), ids);
  EXPECT_EQ(got.modified[0].note_text(), "n1");
  EXPECT_EQ(got.head.nDeleted, 0);
  EXPECT_EQ(got.head.bCatsChanged, 0);
  EXPECT_EQ(got.head.bGCatsChanged, 0);
  EXPECT_EQ(got.head.nAbookCats, 0);
  EXPECT_EQ(got.head.nGlobalCats, 0);
  EXPECT_EQ(got.head.nPermission, kPermEdit);
  EXPECT_EQ(got.head.bSysAdmin, 0);
  // The 32-byte update head, two 3468-byte records, then the note n1 with its NUL (3 bytes) and a
  // one-byte note.
  EXPECT_EQ(reply.response.data.size(), 32u + 2u * 3468u + 3u + 1u);

  auto again = bob().get_updates("Sales");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.response.data.size(), 32u) << "the first GETUPDATES cleared the list";
  EXPECT_EQ(updates(carol()).head.nModified, 2) << "carol's list is her own";
  EXPECT_EQ(bob_port().bad_knocks(), 0) << bob_port().last_bad_bytes();
}

TEST_F(ClientBookTest, AContactEditedTwiceIsListedOnceWithItsLatestContent) {
  const int32_t id = add({make_contact("Ann", "Lee")})[0];
  // Clearing bob's queue after the add leaves the two edits as his only entries, and they must
  // merge into one.
  ASSERT_TRUE(updates(bob()).head.nModified == 1);
  Contact contact = stored(alice(), id);
  set_text(contact.item.szCompany, "First Ltd");
  ASSERT_TRUE(alice().edit_contacts("Sales", {contact}).ok());
  set_text(contact.item.szCompany, "Second Ltd");
  contact.note = std::string("later") + '\0';
  contact.item.nNoteLen = 6;
  ASSERT_TRUE(alice().edit_contacts("Sales", {contact}).ok());
  // Three requests so far, the add and two edits, hence three knocks.
  ASSERT_TRUE(bob_port().wait_for(3)) << "one knock per change";

  Updates got = updates(bob());
  ASSERT_EQ(got.modified.size(), 1u);
  EXPECT_EQ(got.modified[0].item.nID, id);
  EXPECT_EQ(get_text(got.modified[0].item.szCompany), "Second Ltd");
  EXPECT_EQ(got.modified[0].note_text(), "later");
}

TEST_F(ClientBookTest, AContactModifiedOrAddedThenDeletedIsListedOnlyAsDeleted) {
  const std::vector<int32_t> ids = add({make_contact("Ann", "Lee"), make_contact("Ben", "Lee")});
  // Clears bob's queue so that only the edit, the late add and the delete are pending for him.
  ASSERT_EQ(updates(bob()).modified.size(), 2u);
  Contact ann = stored(alice(), ids[0]);
  set_text(ann.item.szCity[0], "Leeds");
  ASSERT_TRUE(alice().edit_contacts("Sales", {ann}).ok());
  const int32_t late = add({make_contact("Cat", "Lee")})[0];
  ASSERT_TRUE(alice().delete_contacts("Sales", {ids[0], late}).ok());

  Updates got = updates(bob());
  // A contact that was edited or added before being deleted appears only among the deleted IDs.
  EXPECT_TRUE(got.modified.empty()) << got.modified.size() << " modified";
  EXPECT_EQ(got.deleted, (std::vector<int32_t>{ids[0], late}));
  // Carol never fetched: Ben stays modified, the other two are only deleted.
  Updates carols = updates(carol());
  EXPECT_EQ(ids_of(carols.modified), (std::vector<int32_t>{ids[1]}));
  EXPECT_EQ(carols.deleted, (std::vector<int32_t>{ids[0], late}));
  EXPECT_TRUE(updates(alice()).deleted.empty()) << "nothing for the session that deleted";
}

TEST_F(ClientBookTest, GetUpdatesAnswersOnlyForTheBookLastRead) {
  add({make_contact("Ann", "Lee")});
  // bob last read Sales, so asking for Staff gets 33 and leaves his Sales queue untouched.
  Response other = bob().get_updates("Staff").response;
  EXPECT_EQ(other.status, 33) << other.describe();
  EXPECT_EQ(other.message, "Registered for a different book than update request");
  EXPECT_EQ(updates(bob()).head.nModified, 1) << "the refused request cleared nothing";

  DesktopClient stranger(server_.port());
  // A handle the server never issued gets 32.
  stranger.set_handle("0123456789ABCDEF0123456789ABCD");
  EXPECT_EQ(stranger.get_updates("Sales").response.status, 32);

  // Reading a book again clears what was pending.
  add({make_contact("Ben", "Lee")});
  ASSERT_TRUE(carol().read_abook("Sales").ok());
  EXPECT_EQ(updates(carol()).head.nModified, 0);
  // After reading another book, updates come for that one only.
  ASSERT_TRUE(bob().read_abook("Staff").ok());
  EXPECT_EQ(bob().get_updates("Sales").response.status, 33);
  add({make_contact("Cat", "Lee")});
  // The lower-case staff is still accepted for the Staff registration, so this book name compare
  // ignores case.
  auto staff = bob().get_updates("staff");
  ASSERT_TRUE(staff.ok()) << staff.describe();
  EXPECT_EQ(staff.value.head.nModified, 0);
}

TEST_F(ClientBookTest, SessionsWithoutNoticesAreNotKnockedButKeepTheirChanges) {
  DesktopClient quiet(server_.port());
  NotificationListener quiet_port;
  // false asks for no knocks; the session still gets its queue of changes.
  ASSERT_TRUE(quiet.logon(make_logon_block("", "", quiet_port.port(), false)).ok());
  ASSERT_TRUE(quiet.read_abook("Sales").ok());
  // Empty szClientIP: the server knocks at the address the LOGON came from.
  DesktopClient roaming(server_.port());
  NotificationListener roaming_port;
  ASSERT_TRUE(roaming.logon(make_logon_block("", "", roaming_port.port(), true, "")).ok());
  ASSERT_TRUE(roaming.read_abook("Sales").ok());
  // The user rows carry each session's handle and logon block, so the roaming session's row shows
  // the address the server recorded.
  auto logons = boss_->read_users(true);
  ASSERT_TRUE(logons.ok());
  bool found = false;
  for (const UserRow& row : logons.value) {
    if (get_text(row.szLogonHandle) != roaming.handle()) continue;
    found = true;
    EXPECT_EQ(get_text(row.block.szClientIP), "127.0.0.1");
  }
  EXPECT_TRUE(found);

  add({make_contact("Ann", "Lee")});
  EXPECT_TRUE(roaming_port.wait_for(1));
  EXPECT_TRUE(quiet_port.stays_at(0));
  EXPECT_EQ(updates(quiet).head.nModified, 1);
}

// --- Book categories. ---

TEST_F(ClientBookTest, RenamingACategoryRewritesContactsAndListsThemAsModified) {
  ASSERT_TRUE(alice().add_category("Sales", "Work").ok());
  const std::vector<int32_t> ids =
      add({make_contact("Ann", "Lee", "", "", "Home,Work"), make_contact("Ben", "Lee", "", "", "Home"),
           make_contact("Cat", "Lee", "", "", "work ,  Personal")});
  Updates cleared = updates(bob());
  ASSERT_EQ(cleared.head.bCatsChanged, 1) << "adding Work changed the categories";
  const ContactTime modified_before = stored(alice(), ids[0]).item.stModified;
  // Counted before the rename, so the wait below is for the rename's own knock.
  const int knocks_before = bob_port().knocks();

  ASSERT_TRUE(alice().edit_category("Sales", "Work", "Office", 0).ok());
  ASSERT_TRUE(bob_port().wait_for(knocks_before + 1));
  Updates got = updates(bob());
  EXPECT_EQ(got.head.bCatsChanged, 1);
  // Eight default categories plus Work, renamed in place to Office with displayed 0 as passed.
  EXPECT_EQ(got.head.nAbookCats, 9);
  ASSERT_EQ(got.categories.size(), 9u);
  EXPECT_EQ(get_text(got.categories[8].szName), "Office");
  EXPECT_EQ(got.categories[8].bDisplayed, 0);
  // Only contacts naming Work are rewritten, their lists rejoined with a comma and a space; Ben's
  // Home is neither changed nor queued.
  EXPECT_EQ(ids_of(got.modified), (std::vector<int32_t>{ids[0], ids[2]}));
  EXPECT_EQ(get_text(got.modified[0].item.szCategories), "Home, Office");
  EXPECT_EQ(get_text(got.modified[1].item.szCategories), "Office, Personal");
  EXPECT_EQ(std::memcmp(&got.modified[0].item.stModified, &modified_before, sizeof modified_before), 0)
      << "a rename is no edit of the contact";
  EXPECT_EQ(get_text(stored(carol(), ids[1]).item.szCategories), "Home");
  EXPECT_EQ(updates(alice()).head.bCatsChanged, 0);
}

TEST_F(ClientBookTest, CategoryNamesAreCheckedAndFoundExactly) {
  struct Case {
    const char* name;
    Response answer;
    int32_t status;
  };
  // The calls run in initializer order, each against the state the earlier ones left. All are
  // refused, so the defaults stand. Adding business clashes with Business, so duplicates are
  // compared ignoring case, while a lookup by name such as personal needs the exact case.
  const Case cases[] = {
      {"comma", alice().add_category("Sales", "a,b"), 36},
      {"duplicate in another case", alice().add_category("Sales", "business"), 37},
      {"rename onto another", alice().edit_category("Sales", "Personal", "Business"), 37},
      {"rename with a comma", alice().edit_category("Sales", "Personal", "Per,sonal"), 36},
      {"rename of a missing one", alice().edit_category("Sales", "Nothing", "Else"), 31},
      {"rename found only in another case", alice().edit_category("Sales", "personal", "Private"), 31},
      {"delete of a missing one", alice().delete_category("Sales", "Nothing"), 31},
      {"not a book administrator", bob().add_category("Sales", "Mine"), 21},
      {"no such book", boss_->add_category("Missing", "Mine"), 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.describe();
  }
  EXPECT_EQ(cases[0].answer.message, "Category names cannot contain commas");
  EXPECT_EQ(cases[1].answer.message, "This category name already exists");
  EXPECT_EQ(cases[4].answer.message, "Unable to find category");

  // A new case of its own name is no duplicate; deleting keeps contact texts.
  EXPECT_TRUE(alice().edit_category("Sales", "Personal", "PERSONAL").ok());
  const int32_t id = add({make_contact("Ann", "Lee", "", "", "PERSONAL")})[0];
  ASSERT_TRUE(alice().delete_category("Sales", "PERSONAL").ok());
  auto book = alice().read_abook("Sales");
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(names_of(book.value.categories),
            (std::vector<std::string>{"Business", "Favorites", "Competition", "Holiday Cards", "International",
                                      "Key Customer", "Suppliers"}));
  EXPECT_EQ(get_text(book.value.contacts[0].item.szCategories), "PERSONAL");
  EXPECT_EQ(book.value.contacts[0].item.nID, id);
  Updates got = updates(bob());
  EXPECT_EQ(got.head.bCatsChanged, 1);
  // Eight defaults minus the deleted one.
  EXPECT_EQ(got.head.nAbookCats, 7);
}

TEST_F(ClientBookTest, GlobalCategoryChangesReachSessionsOnEveryBook) {
  // carol moves to Staff, so the global change is seen to reach sessions registered on both books.
  ASSERT_TRUE(carol().read_abook("Staff").ok());
  ASSERT_TRUE(boss_->add_global_category("Clients").ok());
  ASSERT_TRUE(bob_port().wait_for(1));
  ASSERT_TRUE(carol_port().wait_for(1));
  // alice is knocked as well, because the change came from boss_'s session and not hers.
  ASSERT_TRUE(alice_port().wait_for(1));
  // Global names follow the book rules: duplicates compared ignoring case, commas refused, and
  // lookups by name that need the exact case.
  EXPECT_EQ(boss_->add_global_category("clients").status, 37);
  EXPECT_EQ(boss_->add_global_category("a,b").status, 36);
  EXPECT_EQ(boss_->edit_global_category("Nothing", "X").status, 31);
  EXPECT_EQ(boss_->delete_global_category("CLIENTS").status, 31);
  ASSERT_TRUE(boss_->edit_global_category("Clients", "Customers", 0).ok());

  auto staff = carol().get_updates("Staff");
  ASSERT_TRUE(staff.ok()) << staff.describe();
  EXPECT_EQ(staff.value.head.bGCatsChanged, 1);
  EXPECT_EQ(staff.value.head.bCatsChanged, 0);
  EXPECT_EQ(staff.value.head.nGlobalCats, 1);
  ASSERT_EQ(staff.value.global_categories.size(), 1u);
  EXPECT_EQ(get_text(staff.value.global_categories[0].szName), "Customers");
  EXPECT_EQ(staff.value.global_categories[0].bDisplayed, 0);
  // A 32-byte head plus one 20-byte global entry, with no book categories or contacts.
  EXPECT_EQ(staff.response.data.size(), 32u + 20u);

  ASSERT_TRUE(boss_->delete_global_category("Customers").ok());
  Updates sales = updates(bob());
  EXPECT_EQ(sales.head.bGCatsChanged, 1);
  EXPECT_EQ(sales.head.nGlobalCats, 0);
  EXPECT_TRUE(sales.modified.empty()) << "contacts are never rewritten for global categories";
}

}  // namespace
}  // namespace voxal::testing
