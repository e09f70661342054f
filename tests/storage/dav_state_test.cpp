#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/dav_state.h"
#include "server/storage/installations.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

AbookProperties properties(const char* name) {
  AbookProperties p{};
  std::strcpy(p.szAbookName, name);
  p.nNoLogPerms = 5;
  return p;
}

// Adds a contact the way the commands do: next ID, then a stamp.
int32_t add(AbookData& book, const char* last_name, const char* note = "") {
  AbItem item;
  ContactTexts texts;
  EXPECT_TRUE(initialize_new_abitem(item, texts));
  std::strcpy(item.szLastName, last_name);
  item.nID = book.header.nLastID + 1;
  EXPECT_TRUE(append_contact(book, item, note, std::strlen(note) + 1, nullptr, 0, "test"));
  ++book.header.nLastID;
  const int32_t id = item.nID;
  EXPECT_TRUE(dav_stamp_changed(book, {&id, 1}));
  book.bDirty = true;
  return id;
}

void remove(AbookData& book, int32_t id) {
  const int position = find_contact_position(book, id);
  ASSERT_GE(position, 0);
  remove_contact(book, static_cast<size_t>(position));
  ASSERT_TRUE(dav_stamp_deleted(book, {&id, 1}));
  book.bDirty = true;
}

uint64_t revision_of(const AbookData& book, int32_t id) {
  const DavContact* contact = dav_contact(book, id);
  return contact == nullptr ? 0 : contact->revision;
}

class DavStateTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    installation_ = create_installation("/acme", -1, -1, -1, -1, false);
    ASSERT_NE(installation_, nullptr);
    settings().carddav_tombstones = kDefaultDavTombstones;
  }
  void TearDown() override {
    settings().carddav_tombstones = kDefaultDavTombstones;
    DataFolderTest::TearDown();
  }
  AbookData* new_book(const char* name) {
    const AbookProperties p = properties(name);
    return AddAbook("/acme", name, true, &p);
  }
  // Saves and releases the book, then opens it again from disk.
  AbookData* reopen(AbookData* book) {
    const std::string name = book->szAbookName;
    release_abook(book);
    return AddAbook("/acme", name.c_str(), false, nullptr);
  }
  Installation* installation_ = nullptr;
};

TEST(ContactIndexTest, AnswersAsALinearScanThroughAppendsRemovalsAndRenumbering) {
  std::mt19937 random(1234);
  AbookData book;
  auto scan = [&](int32_t id) {
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      if (book.contacts[i].nID == id) return static_cast<int>(i);
    }
    return -1;
  };
  for (int round = 0; round < 3000; ++round) {
    const int action = static_cast<int>(random() % 10);
    if (action < 5 || book.contacts.empty()) {
      AbItem item{};
      item.nNoteLen = 1;
      // A few IDs repeat, as in a damaged file.
      item.nID = static_cast<int32_t>(random() % 400) + 1;
      ASSERT_TRUE(append_contact(book, item, "", 1, nullptr, 0, "test"));
    } else if (action < 9) {
      remove_contact(book, random() % book.contacts.size());
    } else {
      // Records overwritten in place, as an edit that renumbers would.
      book.contacts[random() % book.contacts.size()].nID = static_cast<int32_t>(random() % 400) + 1;
      invalidate_contact_index(book);
    }
    const int32_t probe = static_cast<int32_t>(random() % 402);
    ASSERT_EQ(find_contact_position(book, probe), scan(probe)) << "round " << round << " id " << probe;
  }
  for (int32_t id = 0; id <= 401; ++id) ASSERT_EQ(find_contact_position(book, id), scan(id)) << id;
}

TEST(ContactIndexTest, ARecordRenumberedInPlaceIsNeverFoundUnderItsOldId) {
  AbookData book;
  for (int32_t id = 1; id <= 5; ++id) {
    AbItem item{};
    item.nID = id;
    ASSERT_TRUE(append_contact(book, item, "", 1, nullptr, 0, "test"));
  }
  ASSERT_EQ(find_contact_position(book, 3), 2);
  book.contacts[2].nID = 9;  // without notice: the hit check refuses the stale entry
  EXPECT_EQ(find_contact_position(book, 3), -1);
  invalidate_contact_index(book);
  EXPECT_EQ(find_contact_position(book, 9), 2);
}

TEST(DavSyncTokenTest, ParsesOnlyItsOwnExactForm) {
  uint64_t generation = 0;
  uint64_t revision = 0;
  ASSERT_TRUE(parse_sync_token("http://voxal.invalid/sync/42-7", generation, revision));
  EXPECT_EQ(generation, 42u);
  EXPECT_EQ(revision, 7u);
  ASSERT_TRUE(parse_sync_token(dav_sync_token(4611686018427387903ull, 0), generation, revision));
  EXPECT_EQ(generation, 4611686018427387903ull);
  EXPECT_EQ(revision, 0u);
  const char* refused[] = {
      "",
      "http://voxal.invalid/sync/",
      "http://voxal.invalid/sync/42",
      "http://voxal.invalid/sync/42-",
      "http://voxal.invalid/sync/-7",
      "http://voxal.invalid/sync/042-7",
      "http://voxal.invalid/sync/42-07",
      "http://voxal.invalid/sync/0-7",
      "http://voxal.invalid/sync/+42-7",
      "http://voxal.invalid/sync/42-+7",
      "http://voxal.invalid/sync/42-7 ",
      " http://voxal.invalid/sync/42-7",
      "http://voxal.invalid/sync/42-7-1",
      "http://voxal.invalid/sync/42-7x",
      "http://voxal.invalid/sync/18446744073709551616-1",
      "http://voxal.invalid/sync/1-18446744073709551616",
      "HTTP://voxal.invalid/sync/42-7",
      "https://voxal.invalid/sync/42-7",
      "http://voxal.invalid/sync/42%2D7",
      "42-7",
  };
  for (const char* token : refused) EXPECT_FALSE(parse_sync_token(token, generation, revision)) << token;
}

TEST(DavSyncTokenTest, ChecksGenerationAgeAndFuture) {
  DavState state;
  state.generation = 9;
  state.revision = 20;
  state.tombstone_floor = 12;
  uint64_t revision = 0;
  EXPECT_EQ(check_sync_token(state, dav_sync_token(9, 15), revision), SyncTokenCheck::kValid);
  EXPECT_EQ(revision, 15u);
  EXPECT_EQ(check_sync_token(state, dav_sync_token(9, 12), revision), SyncTokenCheck::kValid);
  EXPECT_EQ(check_sync_token(state, dav_sync_token(9, 20), revision), SyncTokenCheck::kValid);
  EXPECT_EQ(check_sync_token(state, dav_sync_token(9, 11), revision), SyncTokenCheck::kTooOld);
  EXPECT_EQ(check_sync_token(state, dav_sync_token(9, 21), revision), SyncTokenCheck::kFuture);
  EXPECT_EQ(check_sync_token(state, dav_sync_token(8, 15), revision), SyncTokenCheck::kOtherGeneration);
  EXPECT_EQ(check_sync_token(state, "9-15", revision), SyncTokenCheck::kMalformed);
}

TEST(DavSideFileTest, EncodesEverythingAndDetectsEveryDamage) {
  DavState state;
  for (size_t i = 0; i < kDavBookIdSize; ++i) state.book_id[i] = static_cast<uint8_t>(i * 7);
  state.generation = 77;
  state.revision = 30;
  state.tombstone_floor = 3;
  DavContact& contact = state.contacts[5];
  contact.revision = 29;
  contact.hash = 0x0123456789ABCDEFull;
  contact.name = "card-a.vcf";
  contact.uid = "urn:uuid:1";
  contact.card = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  contact.card_revision = 29;
  contact.kept = {{kKeptWholeLine, "PHOTO:abc", ""}, {3, "TITLE:Very long title", "Very long"}};
  state.contacts[6].revision = 4;
  state.tombstones.push_back({8, 10, "gone.vcf"});
  state.tombstones.push_back({9, 11, ""});
  state.tombstones.push_back({0, 12, "old-group.vcf"});
  state.groups["team.vcf"] = DavGroup{"team.vcf", "urn:uuid:g", 28, "BEGIN:VCARD\r\nKIND:group\r\nEND:VCARD\r\n"};

  std::string bytes;
  ASSERT_TRUE(dav_encode(state, bytes));
  DavState decoded;
  ASSERT_TRUE(dav_decode(bytes, decoded));
  EXPECT_EQ(0, std::memcmp(decoded.book_id, state.book_id, kDavBookIdSize));
  EXPECT_EQ(decoded.generation, 77u);
  EXPECT_EQ(decoded.revision, 30u);
  EXPECT_EQ(decoded.tombstone_floor, 3u);
  ASSERT_EQ(decoded.contacts.size(), 2u);
  const DavContact& back = decoded.contacts.at(5);
  EXPECT_EQ(back.revision, 29u);
  EXPECT_EQ(back.hash, contact.hash);
  EXPECT_EQ(back.name, contact.name);
  EXPECT_EQ(back.uid, contact.uid);
  EXPECT_EQ(back.card, contact.card);
  EXPECT_EQ(back.card_revision, 29u);
  EXPECT_EQ(back.kept, contact.kept);
  EXPECT_EQ(decoded.tombstones, state.tombstones);
  EXPECT_EQ(decoded.by_name.at("card-a.vcf"), 5);
  EXPECT_EQ(decoded.by_uid.at("urn:uuid:1"), 5);
  EXPECT_EQ(decoded.groups, state.groups);
  EXPECT_EQ(dav_find_group_uid(decoded, "urn:uuid:g"), "team.vcf");

  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    DavState ignored;
    ASSERT_FALSE(dav_decode(damaged, ignored)) << "flip at " << at;
  }
  for (size_t length = 0; length < bytes.size(); length += 7) {
    DavState ignored;
    ASSERT_FALSE(dav_decode(std::string_view(bytes).substr(0, length), ignored)) << "cut at " << length;
  }
  DavState ignored;
  EXPECT_FALSE(dav_decode(bytes + "x", ignored));
  // Deltas find tombstones by revision: a file listing them out of order is damaged.
  DavState unordered = state;
  std::swap(unordered.tombstones[0], unordered.tombstones[1]);
  ASSERT_TRUE(dav_encode(unordered, bytes));
  EXPECT_FALSE(dav_decode(bytes, ignored));
}

TEST_F(DavStateTest, TokensEtagsAndNamesSurviveASaveAndReopen) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t a = add(*book, "Alpha");
  const int32_t b = add(*book, "Bravo");
  const int32_t c = add(*book, "Charlie");
  ASSERT_TRUE(dav_set_names(*book, b, "phone-made-name.vcf", "urn:uuid:bravo"));
  remove(*book, c);
  const std::string token = dav_sync_token(book->dav);
  const std::string etag_a = dav_etag(book->dav, a);
  const std::string etag_b = dav_etag(book->dav, b);
  EXPECT_NE(etag_a, etag_b);
  EXPECT_EQ(etag_a.front(), '"');
  EXPECT_EQ(etag_a, "\"" + std::to_string(book->dav.generation) + "-" + std::to_string(revision_of(*book, a)) + "\"");

  book = reopen(book);
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(dav_sync_token(book->dav), token);
  EXPECT_EQ(dav_etag(book->dav, a), etag_a);
  EXPECT_EQ(dav_etag(book->dav, b), etag_b);
  EXPECT_EQ(dav_etag(book->dav, c), "");
  ASSERT_EQ(book->dav.tombstones.size(), 1u);
  EXPECT_EQ(book->dav.tombstones[0].nID, c);
  EXPECT_EQ(dav_find_resource(*book, "phone-made-name.vcf"), b);
  EXPECT_EQ(dav_find_resource(*book, std::to_string(b) + ".vcf"), 0);  // answers only under its client's name
  EXPECT_EQ(dav_find_resource(*book, std::to_string(a) + ".vcf"), a);
  EXPECT_EQ(dav_find_resource(*book, std::to_string(c) + ".vcf"), 0);
  EXPECT_EQ(dav_find_resource(*book, "0" + std::to_string(a) + ".vcf"), 0);
  EXPECT_EQ(dav_resource_name(book->dav, a), std::to_string(a) + ".vcf");
  EXPECT_EQ(dav_find_uid(*book, "urn:uuid:bravo"), b);
  EXPECT_EQ(dav_find_uid(*book, dav_uid(book->dav, a)), a);
  EXPECT_EQ(dav_find_uid(*book, dav_uid(book->dav, b)), b);
  uint64_t revision = 0;
  EXPECT_EQ(check_sync_token(book->dav, token, revision), SyncTokenCheck::kValid);
  EXPECT_FALSE(logged("CardDAV: contact " + std::to_string(a) + " of Sales changed without a revision"));
}

TEST_F(DavStateTest, UnstampedChangesAreStampedAndLoggedAtSave) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t a = add(*book, "Alpha");
  const int32_t b = add(*book, "Bravo");
  ASSERT_TRUE(save_abook(*book));
  const uint64_t before_a = revision_of(*book, a);
  const uint64_t before_b = revision_of(*book, b);

  // A stamped edit is not reported; an unstamped one is.
  std::strcpy(book->contacts[static_cast<size_t>(find_contact_position(*book, a))].szFirstName, "Ann");
  ASSERT_TRUE(dav_stamp_changed(*book, {&a, 1}));
  std::strcpy(book->contacts[static_cast<size_t>(find_contact_position(*book, b))].szFirstName, "Bob");
  book->bDirty = true;
  ASSERT_TRUE(save_abook(*book));
  EXPECT_FALSE(logged("CardDAV: contact " + std::to_string(a) + " of Sales changed without a revision"));
  EXPECT_TRUE(logged("CardDAV: contact " + std::to_string(b) + " of Sales changed without a revision"));
  EXPECT_GT(revision_of(*book, a), before_a);
  EXPECT_GT(revision_of(*book, b), before_b);

  // A removal without a stamp leaves a tombstone all the same.
  remove_contact(*book, static_cast<size_t>(find_contact_position(*book, a)));
  book->bDirty = true;
  ASSERT_TRUE(save_abook(*book));
  EXPECT_TRUE(logged("CardDAV: contact " + std::to_string(a) + " of Sales changed without a revision"));
  ASSERT_FALSE(book->dav.tombstones.empty());
  EXPECT_EQ(book->dav.tombstones.back().nID, a);
  EXPECT_EQ(dav_contact(*book, a), nullptr);
}

TEST_F(DavStateTest, OfflineEditsOfTheBookFileGetRevisionsAndTombstones) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t a = add(*book, "Alphaname");
  const int32_t b = add(*book, "Bravoname");
  const int32_t c = add(*book, "Charliename");
  book = reopen(book);
  ASSERT_NE(book, nullptr);
  const DavState saved = book->dav;
  release_abook(book);
  const std::string side_file = read_file("acme/Sales.dav");
  // The book goes on; then an older side file comes back beside the newer
  // book (a restored backup): c was deleted meanwhile.
  book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  remove(*book, c);
  release_abook(book);
  write_file("acme/Sales.dav", side_file);
  // And the book file is edited by hand: a's name changes.
  std::string abk = read_file("acme/Sales.abk");
  const size_t at = abk.find("Alphaname");
  ASSERT_NE(at, std::string::npos);
  abk[at] = 'E';
  write_file("acme/Sales.abk", abk);

  book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->dav.generation, saved.generation);
  EXPECT_GT(revision_of(*book, a), saved.contacts.at(a).revision);
  EXPECT_EQ(revision_of(*book, b), saved.contacts.at(b).revision);
  EXPECT_EQ(dav_contact(*book, c), nullptr);
  ASSERT_FALSE(book->dav.tombstones.empty());
  EXPECT_EQ(book->dav.tombstones.back().nID, c);
  EXPECT_TRUE(logged("CardDAV: 1 contacts of Sales changed and 1 removed outside the server"));
  uint64_t revision = 0;
  // The old token still works: the changes made since are visible to it.
  EXPECT_EQ(check_sync_token(book->dav, dav_sync_token(saved), revision), SyncTokenCheck::kValid);
  EXPECT_GT(book->dav.revision, revision);
}

TEST_F(DavStateTest, ALostOrDamagedSideFileStartsANewGeneration) {
  struct Case {
    const char* what;
    bool remove;
    const char* message;
  };
  const Case cases[] = {
      {"lost", true, "CardDAV state of Sales missing, starting a new generation: "},
      {"damaged", false, "CardDAV state of Sales damaged, starting a new generation: "},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    AbookData* book = new_book("Sales");
    ASSERT_NE(book, nullptr);
    const int32_t a = add(*book, "Alpha");
    ASSERT_TRUE(save_abook(*book));
    const std::string token = dav_sync_token(book->dav);
    const std::string etag = dav_etag(book->dav, a);
    release_abook(book);
    if (test_case.remove) {
      ASSERT_EQ(std::remove(path("acme/Sales.dav").c_str()), 0);
    } else {
      std::string bytes = read_file("acme/Sales.dav");
      bytes[bytes.size() / 2] ^= 1;
      write_file("acme/Sales.dav", bytes);
    }
    book = AddAbook("/acme", "Sales", false, nullptr);
    ASSERT_NE(book, nullptr);
    EXPECT_TRUE(logged(test_case.message + path("acme/Sales.dav")));
    uint64_t revision = 0;
    EXPECT_EQ(check_sync_token(book->dav, token, revision), SyncTokenCheck::kOtherGeneration);
    EXPECT_NE(dav_etag(book->dav, a), etag);
    EXPECT_NE(dav_etag(book->dav, a), "");
    delete_abook(installation_, "Sales");
  }
}

TEST_F(DavStateTest, AServerThatStoppedWithoutClosingTheBookLeavesANewGeneration) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t a = add(*book, "Alpha");
  ASSERT_TRUE(save_abook(*book));
  // Tokens handed out from here on may name revisions that never reach the disk.
  const std::string open_file = read_file("acme/Sales.dav");
  const std::string token = dav_sync_token(book->dav);
  add(*book, "Bravo");
  release_abook(book);
  // A clean release leaves a closed file: the next opening keeps the history.
  book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  uint64_t revision = 0;
  EXPECT_EQ(check_sync_token(book->dav, token, revision), SyncTokenCheck::kValid);
  release_abook(book);
  // The file as a server that was killed after that first save left it.
  write_file("acme/Sales.dav", open_file);
  book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  EXPECT_TRUE(logged("CardDAV state of Sales was not closed, starting a new generation: " + path("acme/Sales.dav")));
  EXPECT_EQ(check_sync_token(book->dav, token, revision), SyncTokenCheck::kOtherGeneration);
  EXPECT_NE(dav_etag(book->dav, a), "");
}

TEST(DavSideFileTest, AFileOfTheFirstVersionIsStillRead) {
  DavState state;
  state.generation = 5;
  state.revision = 9;
  state.contacts[3].revision = 9;
  state.contacts[3].name = "x.vcf";
  state.tombstones.push_back({4, 8, ""});
  std::string bytes;
  ASSERT_TRUE(dav_encode(state, bytes));
  // The first version ends after the tombstones: no group count.
  std::string first = bytes.substr(0, bytes.size() - 12);
  first[8] = 1;
  const uint64_t checksum = dav_file_checksum(first);
  for (int i = 0; i < 8; ++i) first.push_back(static_cast<char>((checksum >> (8 * i)) & 0xFF));
  DavState decoded;
  ASSERT_TRUE(dav_decode(first, decoded));
  EXPECT_EQ(decoded.contacts.at(3).name, "x.vcf");
  EXPECT_EQ(decoded.tombstones, state.tombstones);
  EXPECT_TRUE(decoded.groups.empty());
  // A version never written is refused.
  first[8] = 3;
  EXPECT_FALSE(dav_decode(first, decoded));
}

TEST_F(DavStateTest, ANewGenerationKeepsWhatClientsSent) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t a = add(*book, "Alpha");
  ASSERT_TRUE(dav_set_names(*book, a, "alpha.vcf", "uid-a"));
  dav_contact(*book, a)->kept = {{kKeptWholeLine, "PHOTO:abc", ""}};
  ASSERT_TRUE(dav_put_group(*book, "friends.vcf", "uid-g", "BEGIN:VCARD\r\nEND:VCARD\r\n"));
  const std::string made_uid = dav_uid(book->dav, add(*book, "Bravo"));
  ASSERT_TRUE(save_abook(*book));
  const std::string open_file = read_file("acme/Sales.dav");
  const uint64_t generation = book->dav.generation;
  release_abook(book);
  // As a server that was killed after that save left it.
  write_file("acme/Sales.dav", open_file);
  book = AddAbook("/acme", "Sales", false, nullptr);
  ASSERT_NE(book, nullptr);
  ASSERT_NE(book->dav.generation, generation);
  EXPECT_EQ(dav_find_resource(*book, "alpha.vcf"), a);
  EXPECT_EQ(dav_find_uid(*book, "uid-a"), a);
  EXPECT_EQ(dav_contact(*book, a)->kept, (std::vector<KeptLine>{{kKeptWholeLine, "PHOTO:abc", ""}}));
  EXPECT_EQ(dav_find_uid(*book, made_uid), a + 1) << "made UIDs stay";
  const DavGroup* group = dav_find_group(book->dav, "friends.vcf");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(dav_group_etag(book->dav, *group), "\"" + std::to_string(book->dav.generation) + "-1\"");
  EXPECT_EQ(dav_find_group_uid(book->dav, "uid-g"), "friends.vcf");
  // Deleting the group leaves a tombstone by name and frees its UID.
  EXPECT_TRUE(dav_delete_group(*book, "friends.vcf"));
  EXPECT_FALSE(dav_delete_group(*book, "friends.vcf"));
  EXPECT_EQ(dav_find_group_uid(book->dav, "uid-g"), "");
  ASSERT_FALSE(book->dav.tombstones.empty());
  EXPECT_EQ(book->dav.tombstones.back(), (DavTombstone{0, book->dav.revision, "friends.vcf"}));
}

TEST_F(DavStateTest, TokensOlderThanTheKeptTombstonesAreRefused) {
  settings().carddav_tombstones = 2;
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add(*book, "Contact"));
  const std::string early = dav_sync_token(book->dav);
  remove(*book, ids[0]);
  const std::string after_first = dav_sync_token(book->dav);
  remove(*book, ids[1]);
  uint64_t revision = 0;
  EXPECT_EQ(check_sync_token(book->dav, early, revision), SyncTokenCheck::kValid);
  remove(*book, ids[2]);  // the first tombstone drops out
  EXPECT_EQ(book->dav.tombstones.size(), 2u);
  EXPECT_EQ(check_sync_token(book->dav, early, revision), SyncTokenCheck::kTooOld);
  EXPECT_EQ(check_sync_token(book->dav, after_first, revision), SyncTokenCheck::kValid);
  book = reopen(book);
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(check_sync_token(book->dav, early, revision), SyncTokenCheck::kTooOld);
  EXPECT_EQ(check_sync_token(book->dav, after_first, revision), SyncTokenCheck::kValid);
}

TEST_F(DavStateTest, DeletingABookTakesItsSideFilesAndANewBookOfTheNameStartsClean) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t a = add(*book, "Alpha");
  ASSERT_TRUE(dav_set_names(*book, a, "old-card.vcf", "urn:uuid:old"));
  remove(*book, add(*book, "Bravo"));
  const uint64_t old_generation = book->dav.generation;
  ASSERT_TRUE(save_abook(*book));
  ASSERT_TRUE(exists("acme/Sales.dav"));
  ASSERT_TRUE(exists("acme/Sales.wst"));
  delete_abook(installation_, "Sales");
  EXPECT_FALSE(exists("acme/Sales.abk"));
  EXPECT_FALSE(exists("acme/Sales.wst"));
  EXPECT_FALSE(exists("acme/Sales.dav"));

  book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t fresh = add(*book, "New");
  book = reopen(book);
  ASSERT_NE(book, nullptr);
  EXPECT_NE(book->dav.generation, old_generation);
  EXPECT_TRUE(book->dav.tombstones.empty());
  EXPECT_EQ(dav_find_resource(*book, "old-card.vcf"), 0);
  EXPECT_EQ(dav_find_uid(*book, "urn:uuid:old"), 0);
  EXPECT_EQ(dav_find_resource(*book, std::to_string(fresh) + ".vcf"), fresh);
}

TEST_F(DavStateTest, SideFilesMoveWithARename) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t a = add(*book, "Alpha");
  const std::string etag = dav_etag(book->dav, a);
  release_abook(book);
  ASSERT_EQ(std::rename(path("acme/Sales.abk").c_str(), path("acme/Deals.abk").c_str()), 0);
  move_book_side_files("/acme", "Sales", "Deals");
  EXPECT_FALSE(exists("acme/Sales.dav"));
  EXPECT_FALSE(exists("acme/Sales.wst"));
  book = AddAbook("/acme", "Deals", false, nullptr);
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(dav_etag(book->dav, a), etag);
  EXPECT_FALSE(logged("CardDAV state of Deals missing, starting a new generation: " + path("acme/Deals.dav")));
}

TEST_F(DavStateTest, HiddenPrivateContactsGetNewRevisionsWhenVisibilityChanges) {
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  const int32_t open_contact = add(*book, "Open");
  const int32_t private_contact = add(*book, "Private");
  book->contacts[static_cast<size_t>(find_contact_position(*book, private_contact))].bPrivate = 1;
  ASSERT_TRUE(dav_stamp_changed(*book, {&private_contact, 1}));
  const uint64_t open_before = revision_of(*book, open_contact);
  const uint64_t private_before = revision_of(*book, private_contact);
  ASSERT_TRUE(dav_stamp_private_contacts(*book));
  EXPECT_EQ(revision_of(*book, open_contact), open_before);
  EXPECT_GT(revision_of(*book, private_contact), private_before);
}

// What a delta since a revision visits through the indexes must be exactly
// what a pass over every contact, group card and tombstone finds, whatever
// path changed the state: stamps, removals, group cards, dropped tombstones,
// saves, reopening from the side file, unstamped edits and a lost history.
TEST_F(DavStateTest, DeltasThroughTheRevisionIndexesFindWhatAFullPassFinds) {
  settings().carddav_tombstones = 6;
  AbookData* book = new_book("Sales");
  ASSERT_NE(book, nullptr);
  std::mt19937 random(2026);
  std::vector<int32_t> ids;
  const char* const group_names[] = {"g1.vcf", "g2.vcf", "g3.vcf"};

  auto check = [&](uint64_t since, int step) {
    const DavState& state = book->dav;
    std::vector<std::pair<uint64_t, int32_t>> expected_contacts;
    for (const auto& [id, contact] : state.contacts) {
      if (contact.revision > since) expected_contacts.emplace_back(contact.revision, id);
    }
    std::sort(expected_contacts.begin(), expected_contacts.end());
    std::vector<std::pair<uint64_t, int32_t>> contacts;
    dav_for_each_contact_since(state, since, [&](int32_t id, uint64_t revision) { contacts.emplace_back(revision, id); });
    ASSERT_EQ(contacts, expected_contacts) << "step " << step << " since " << since;

    std::vector<std::pair<uint64_t, std::string>> expected_groups;
    dav_for_each_group(state, [&](const DavGroup& group) {
      if (group.revision > since) expected_groups.emplace_back(group.revision, group.name);
    });
    std::sort(expected_groups.begin(), expected_groups.end());
    std::vector<std::pair<uint64_t, std::string>> groups;
    dav_for_each_group_since(state, since, [&](const DavGroup& group) { groups.emplace_back(group.revision, group.name); });
    ASSERT_EQ(groups, expected_groups) << "step " << step << " since " << since;

    std::vector<DavTombstone> expected_tombstones;
    for (const DavTombstone& tombstone : state.tombstones) {
      if (tombstone.revision > since) expected_tombstones.push_back(tombstone);
    }
    std::vector<DavTombstone> tombstones;
    dav_for_each_tombstone_since(state, since, [&](const DavTombstone& tombstone) { tombstones.push_back(tombstone); });
    ASSERT_EQ(tombstones, expected_tombstones) << "step " << step << " since " << since;
  };

  for (int step = 0; step < 400; ++step) {
    const int action = static_cast<int>(random() % 20);
    if (action < 6 || ids.empty()) {
      ids.push_back(add(*book, "Contact"));
    } else if (action < 10) {
      // Edits stamped together, an ID sometimes twice in one call.
      std::vector<int32_t> edited;
      for (int count = static_cast<int>(random() % 3) + 1; count > 0; --count) edited.push_back(ids[random() % ids.size()]);
      ASSERT_TRUE(dav_stamp_changed(*book, edited));
    } else if (action < 13) {
      const size_t at = random() % ids.size();
      remove(*book, ids[at]);
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (action < 15) {
      const char* name = group_names[random() % 3];
      ASSERT_TRUE(dav_put_group(*book, name, std::string("uid-") + name, "BEGIN:VCARD\r\nKIND:group\r\nEND:VCARD\r\n"));
    } else if (action < 16) {
      dav_delete_group(*book, group_names[random() % 3]);
    } else if (action < 17) {
      // Changed without a stamp: the save stamps it.
      book->contacts[random() % book->contacts.size()].nBirthDay ^= 1;
      book->bDirty = true;
      ASSERT_TRUE(save_abook(*book));
    } else if (action < 19) {
      book = reopen(book);
      ASSERT_NE(book, nullptr);
    } else {
      ASSERT_TRUE(dav_start_generation(*book));
    }
    const uint64_t revision = book->dav.revision;
    for (uint64_t since : {uint64_t{0}, revision, revision - std::min<uint64_t>(revision, 1),
                           revision - std::min<uint64_t>(revision, 4), static_cast<uint64_t>(random() % (revision + 1))}) {
      check(since, step);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace voxal
