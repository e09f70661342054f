/*
 * Exercises the address book store end to end: creating a book, opening files of each version from
 * 1 to 5, saving them back as version 5, rejecting damaged files with a log message naming the
 * failed step, and resolving per-user permissions. book_file lays out head, header, permission
 * entries, categories, fixed-size records, then notes and extras, so a test can cut or patch bytes
 * at known offsets. AbookTest gives each test an installation at /acme over the fixture's data
 * folder with an empty log sink, and PermissionTest adds two users and a Sales book. The category
 * text helpers are checked without a fixture.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>

#include "server/storage/logons.h"
#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "tests/support/byte_builder.h"
#include "tests/support/storage_fixture.h"

namespace voxal {
namespace {

using test::ByteBuilder;
using test::le_i32;

// One contact as book_file writes it; note and extra go after all records, and their lengths go
// into the record.
struct FixtureContact {
  std::string last_name;
  int id;
  std::string note;  // written with its NUL unless raw_note
  std::string extra;
  // When true the note is written without its terminator and the stored length counts only its
  // text, so a reader meets a note with no NUL inside its length.
  bool raw_note = false;
};

// A book file of the given version, laid out from the documented offsets.
std::string book_file(int version, const std::vector<FixtureContact>& contacts, int protection = 0,
                      int perm_entries = 1, int categories = 2) {
  // The head is the magic "ab", a 16-bit zero and the version, 8 bytes; from version 3 a
  // protection word and a zero word follow, so the header starts at offset 16 there and at 8 for
  // versions 1 and 2.
  ByteBuilder b;
  b.raw("ab").u16(0).i32(version);
  if (version >= 3) b.i32(protection).i32(0);
  // Header sizes: 24 for version 1, 396 for versions 2 to 4, 460 for version 5. Custom labels are
  // 16 bytes each from offset 332, so 396 holds four of them and 460 holds eight, which is why
  // "Cust H" at index 7 fits only in version 5.
  size_t header_size = version == 1 ? 24 : (version == 5 ? 460 : 396);
  ByteBuilder header;
  header.zeros(header_size);
  // Offset 0 is the contact count the reader uses for its record loop, and offset 12 holds the
  // book password text.
  header.put_i32(0, static_cast<int32_t>(contacts.size())).put_i32(4, 1).put_i32(8, 1).put_text(12, "bookpw");
  if (version > 1) {
    // Offsets 24 and 28 are the category and permission entry counts used by the loops below, and
    // 32 is nNoLogPerms; the damaged-file cases patch these same offsets.
    header.put_i32(24, categories).put_i32(28, perm_entries).put_i32(32, 2).put_i32(36, 1).put_i32(40, 77);
    header.put_text(44, "Mail A").put_text(140, "Phone A").put_text(332, "Cust A");
    if (version == 5) header.put_text(332 + 16 * 7, "Cust H");
  }
  b.raw(header.str());
  if (version > 1) {
    // Each permission entry is a 32-byte user name plus a 4-byte level (36 bytes), here ann at
    // level 4; each category is a 16-byte name plus a 4-byte value (20 bytes).
    for (int i = 0; i < perm_entries; ++i) b.text("ann", 32).i32(4);
    for (int i = 0; i < categories; ++i) b.text(i == 0 ? "Golf" : "Work", 16).i32(i);
  }
  // Record sizes per version: 3264 for version 1, 3332 for 2 and 3, 3340 for 4, 3468 for 5.
  size_t record_size = version == 1 ? 3264 : version <= 3 ? 3332 : version == 4 ? 3340 : 3468;
  for (const FixtureContact& c : contacts) {
    ByteBuilder record;
    record.zeros(record_size);
    record.put_text(0, c.last_name);
    // With the terminator counted, "first note" stores 11 and an empty note stores 1.
    int note_length = static_cast<int>(c.note.size()) + (c.raw_note ? 0 : 1);
    // The nonzero word at 248 stands where a loaded book keeps a note address; save writes it back
    // as zero, which the round-trip test relies on.
    record.put_i32(244, note_length).put_i32(248, 0x12345678);
    record.put_i32(2180, 44);
    // Ids live at 3272 only from version 2; version 1 records have none and the reader numbers
    // them.
    if (version > 1) record.put_i32(3272, c.id);
    // From version 4, offset 3332 is the extra text length and 3336 a second word that save also
    // writes as zero.
    if (version >= 4) record.put_i32(3332, static_cast<int32_t>(c.extra.size())).put_i32(3336, 0x11111111);
    if (version == 5) record.put_text(3340, "custom five");
    b.raw(record.str());
  }
  // Notes follow all records in contact order, then from version 4 all extras, with nothing
  // between them.
  for (const FixtureContact& c : contacts) {
    b.raw(c.note);
    if (!c.raw_note) b.u8(0);
  }
  if (version >= 4) {
    for (const FixtureContact& c : contacts) b.raw(c.extra);
  }
  return b.str();
}

// These give 11 + 1 = 12 note bytes and 3 extra bytes, the sizes the save-size checks add up.
const std::vector<FixtureContact> kTwoContacts = {
    {"Smith", 4, "first note", "XYZ"},
    {"Jones", 9, "", ""},
};

// Properties for a new book; NewBookIs636Bytes reads each of these back at its byte offset.
AbookProperties properties(const char* name) {
  AbookProperties p{};
  strcpy(p.szAbookName, name);
  p.nNoLogPerms = 3;
  p.bWebEnabled = 1;
  strcpy(p.szEmailLabel[1], "Work mail");
  strcpy(p.szCustomLabel1to4[0], "Badge");
  p.bShowingPrivate = 1;
  strcpy(p.szBookPassword, "pw");
  return p;
}

// Fixture with an installation at /acme whose log sink starts empty, so each test sees only its
// own messages.
class AbookTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    installation_ = create_installation("/acme", -1, -1, -1, -1, false);
    ASSERT_NE(installation_, nullptr);
    sink_.events.clear();  // the warning that anonymous users administer it
  }
  // Messages name files by absolute path, so the expected text is built from the same path() the
  // fixture writes to.
  std::string message(const char* format, const std::string& relative) {
    char text[512];
    snprintf(text, sizeof text, format, path(relative).c_str());
    return text;
  }
  Installation* installation_ = nullptr;
};

// 636 = 16-byte head + 460-byte header + no permission entries + 8 categories of 20 bytes, so the
// categories start at offset 476.
TEST_F(AbookTest, NewBookIs636BytesWithDefaultCategoriesAndLabels) {
  AbookData* book = CreateNewAbook(installation_, properties("Sales"));
  ASSERT_NE(book, nullptr);
  EXPECT_FALSE(book->bDirty);
  std::string bytes = read_file("acme/Sales.abk");
  ASSERT_EQ(bytes.size(), 636u);
  EXPECT_EQ(bytes.substr(0, 2), "ab");
  EXPECT_EQ(le_i32(bytes, 4), 5);
  EXPECT_EQ(le_i32(bytes, 8), 0);
  EXPECT_EQ(le_i32(bytes, 16 + 24), 8);  // nCategories
  EXPECT_EQ(le_i32(bytes, 16 + 32), 3);  // nNoLogPerms
  EXPECT_EQ(bytes.substr(16 + 12, 3), std::string("pw\0", 3));
  EXPECT_EQ(bytes.substr(16 + 44, 5), std::string("Home\0", 5));  // empty label: built-in
  EXPECT_EQ(bytes.substr(16 + 60, 10), std::string("Work mail\0", 10));
  // Phone labels are 16 bytes each from header offset 140, so index 11 is the twelfth.
  EXPECT_EQ(bytes.substr(16 + 140 + 16 * 11, 6), std::string("Radio\0", 6));
  EXPECT_EQ(bytes.substr(16 + 332, 6), std::string("Badge\0", 6));
  EXPECT_EQ(bytes[16 + 332 + 16], '\0');  // empty custom labels stay empty
  EXPECT_EQ(bytes.substr(476, 9), std::string("Personal\0", 9));
  EXPECT_EQ(le_i32(bytes, 476 + 16), 1);
  EXPECT_EQ(bytes.substr(476 + 7 * 20, 10), std::string("Suppliers\0", 10));
  EXPECT_EQ(read_file("acme/Sales.wst").size(), 3090u);
  delete book;
}

// Setting keys count from one while the arrays count from zero: category2 is index 1, email1 index
// 0, phone3 index 2, custom6 index 5. A key present but empty keeps the built-in label, except for
// custom labels, which stay empty; an unset custom7 becomes "Custom7".
TEST_F(AbookTest, CategoryAndLabelDefaultsComeFromTheLabelsSettings) {
  WriteRegistryString("labels", "categorycount", "10");
  WriteRegistryString("labels", "category2", "Clients");
  WriteRegistryString("labels", "catdisp2", "0");
  WriteRegistryString("labels", "email1", "");
  WriteRegistryString("labels", "phone3", "Fax");
  WriteRegistryString("labels", "custom6", "");
  FallibleVector<CategoryEntry> categories;
  ASSERT_TRUE(default_categories(categories, "test"));
  ASSERT_EQ(categories.size(), 10u);
  EXPECT_STREQ(categories[1].szName, "Clients");
  EXPECT_EQ(categories[1].bDisplayed, 0);
  EXPECT_STREQ(categories[8].szName, "<not set>");
  char label[kLabelSize];
  default_email_label(0, label);
  EXPECT_STREQ(label, "Home");  // present but empty: built-in
  default_phone_label(2, label);
  EXPECT_STREQ(label, "Fax");
  default_custom_label(5, label);
  EXPECT_STREQ(label, "");  // custom labels may be empty
  default_custom_label(6, label);
  EXPECT_STREQ(label, "Custom7");
}

// Round trip of a version 5 file opened by an upper-case name: everything loads clean and saving
// rewrites the same bytes apart from the address words.
TEST_F(AbookTest, Version5OpensAndSavesByteForByte) {
  std::string original = book_file(5, kTwoContacts);
  write_file("acme/Sales.abk", original);
  AbookData* book = OpenAbookFromDisk(installation_, "SALES");
  ASSERT_NE(book, nullptr);
  EXPECT_FALSE(book->bDirty);
  ASSERT_EQ(book->contacts.size(), 2u);
  EXPECT_STREQ(book->contacts[0].szLastName, "Smith");
  EXPECT_EQ(book->contacts[1].nID, 9);
  EXPECT_EQ(book->contacts[0].note_address, 0u);
  EXPECT_EQ(std::string(book->texts[0].note.data()), "first note");
  EXPECT_EQ(book->contacts[1].nNoteLen, 1);
  EXPECT_EQ(std::string(book->texts[0].extra.data(), 3), "XYZ");
  EXPECT_STREQ(book->header.szCustomLabel[7], "Cust H");
  EXPECT_STREQ(book->perms[0].szUsername, "ann");
  EXPECT_STREQ(book->categories[1].szName, "Work");
  book->bDirty = true;
  ASSERT_TRUE(save_abook(*book));
  EXPECT_FALSE(book->bDirty);
  std::string expected = original;
  // 552 = 16 + 460 + one 36-byte permission entry + two 20-byte categories, where the first record
  // starts.
  size_t records = 16 + 460 + 36 + 40;
  for (size_t i = 0; i < 2; ++i) {  // the in-memory addresses are written as zero
    expected.replace(records + i * 3468 + 248, 4, std::string(4, '\0'));
    expected.replace(records + i * 3468 + 3336, 4, std::string(4, '\0'));
  }
  EXPECT_EQ(read_file("acme/Sales.abk"), expected);
  delete book;
}

// Versions 2 to 4 are converted on load and left dirty rather than rewritten; the custom labels
// their shorter header lacks (index 4 and up) take defaults, so custom6 from the settings shows at
// index 5.
TEST_F(AbookTest, OlderVersionsOpenConvertedAndAreWrittenAsVersion5) {
  WriteRegistryString("labels", "custom6", "Shoe size");
  for (int version : {2, 3, 4}) {
    SCOPED_TRACE(version);
    write_file("acme/Old.abk", book_file(version, kTwoContacts));
    AbookData* book = OpenAbookFromDisk(installation_, "Old");
    ASSERT_NE(book, nullptr);
    EXPECT_TRUE(book->bDirty);
    EXPECT_EQ(book->head.nVersion, 5);
    EXPECT_STREQ(book->header.szCustomLabel[0], "Cust A");
    EXPECT_STREQ(book->header.szCustomLabel[4], "Custom5");
    EXPECT_STREQ(book->header.szCustomLabel[5], "Shoe size");
    EXPECT_STREQ(book->contacts[0].szCustom5to8[0], "");
    EXPECT_EQ(book->contacts[0].nID, 4);
    EXPECT_EQ(std::string(book->texts[0].note.data()), "first note");
    // Extras exist only from version 4, so the earlier versions load with empty ones.
    EXPECT_EQ(book->texts[0].extra.size(), version == 4 ? 3u : 0u);
    EXPECT_EQ(book->contacts[0].nExtraLen, version == 4 ? 3 : 0);
    ASSERT_TRUE(save_abook(*book));
    std::string saved = read_file("acme/Old.abk");
    EXPECT_EQ(le_i32(saved, 4), 5);
    // Saved size is the version 5 layout plus 12 note bytes, plus the 3 extra bytes only when the
    // source had them.
    EXPECT_EQ(saved.size(), 16 + 460 + 36 + 40 + 2 * 3468 + 11 + 1 + (version == 4 ? 3 : 0));
    EXPECT_EQ(saved.substr(16 + 332 + 16 * 5, 10), std::string("Shoe size\0", 10));
    delete book;
  }
}

// Unlike versions 2 to 4, a version 1 book is written during open and comes back clean; ids are
// numbered from 1 in record order, header defaults are filled in and the creation and modification
// times come from the fixture clock.
TEST_F(AbookTest, Version1GetsIdsTimesAndDefaultsAndIsRewrittenAtOnce) {
  // The 3,600,000 ms added is one hour, which gives the hour of 1 checked below.
  clock_.set_unix_ms(1'767'225'600'000 + 3'600'000);  // 2026-01-01 01:00:00 UTC
  write_file("acme/Ancient.abk", book_file(1, kTwoContacts));
  AbookData* book = OpenAbookFromDisk(installation_, "Ancient");
  ASSERT_NE(book, nullptr);
  EXPECT_FALSE(book->bDirty);  // already written in version 5 form
  ASSERT_EQ(book->contacts.size(), 2u);
  EXPECT_EQ(book->contacts[0].nID, 1);
  EXPECT_EQ(book->contacts[1].nID, 2);
  EXPECT_EQ(book->header.nLastID, 2);
  EXPECT_EQ(book->header.nNoLogPerms, 5);
  EXPECT_EQ(book->header.bWebEnabled, 1);
  EXPECT_EQ(book->categories.size(), 8u);
  EXPECT_STREQ(book->header.szPhoneLabel[6], "Mobile");
  const ContactTime& created = book->contacts[1].stCreated;
  EXPECT_EQ(created.year, 2026);
  EXPECT_EQ(created.month, 1);
  EXPECT_EQ(created.hour, 1);
  EXPECT_EQ(book->contacts[1].stModified.hour, 1);
  EXPECT_EQ(std::string(book->texts[0].note.data()), "first note");
  std::string saved = read_file("acme/Ancient.abk");
  EXPECT_EQ(le_i32(saved, 4), 5);
  // The 160 bytes are 8 default categories of 20 bytes; version 1 brings no permission entries.
  EXPECT_EQ(saved.size(), 16 + 460 + 160 + 2 * 3468 + 11 + 1);
  delete book;
}

TEST_F(AbookTest, DamagedFilesFailWithTheMessageOfTheirStep) {
  const std::string v5 = book_file(5, kTwoContacts);
  const std::string v4 = book_file(4, kTwoContacts);
  const std::string v3 = book_file(3, kTwoContacts);
  const std::string v1 = book_file(1, kTwoContacts);
  // notes5 = 552 + 2 * 3468 = 7488, where the note bytes begin.
  const size_t records5 = 16 + 460 + 36 + 40;
  const size_t notes5 = records5 + 2 * 3468;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  std::string bad_magic = v5;
  bad_magic[0] = 'x';
  // Each cut ends inside what its step reads: 6 bytes lack the 8-byte head, 12 the 16-byte head,
  // 400 the 476-byte header, 496 the 36-byte entry, 546 the categories. Versions 3 and 4 have a
  // header 64 bytes shorter, hence records5 - 64. Version 1 has no protection word, so its count
  // sits at 8. Huge or negative counts and lengths fail at the step that reads what they count.
  const Case cases[] = {
      {"short head", v5.substr(0, 6), "Unable to open address book file (1): %s"},
      {"bad magic", bad_magic, "Unable to open address book file (1): %s"},
      {"version 6", ByteBuilder().raw(v5).put_i32(4, 6).str(), "Unknown version of address book file: %s"},
      {"protected", book_file(5, kTwoContacts, 1), "Unable to open address book file (encryption not supported): %s"},
      {"short protection", v5.substr(0, 12), "Unable to open address book file (1.5): %s"},
      {"short header v5", v5.substr(0, 400), "Unable to open address book file (2): %s"},
      {"short header v3", v3.substr(0, 300), "Unable to open address book file (2o): %s"},
      {"short perms", v5.substr(0, 16 + 460 + 20), "Unable to open address book file (3): %s"},
      {"short categories", v5.substr(0, 16 + 460 + 36 + 30), "Unable to open address book file (4): %s"},
      {"short records v5", v5.substr(0, records5 + 5000), "Unable to open address book file (5): %s"},
      {"short records v4", v4.substr(0, records5 - 64 + 5000), "Unable to open address book file (5p64): %s"},
      {"short records v3", v3.substr(0, records5 - 64 + 5000), "Unable to open address book file (5p6): %s"},
      {"short notes", v5.substr(0, notes5 + 5), "Unable to open address book file (6): %s"},
      {"short extras", v5.substr(0, notes5 + 12 + 1), "Unable to open address book file (6p1): %s"},
      {"short v1 header", v1.substr(0, 20), "Unable to open address book file (11): %s"},
      {"short v1 records", v1.substr(0, 8 + 24 + 4000), "Unable to open address book file (13): %s"},
      {"short v1 notes", v1.substr(0, 8 + 24 + 2 * 3264 + 4), "Unable to open address book file (14): %s"},
      {"hostile contact count", ByteBuilder().raw(v5).put_i32(16, 0x7FFFFFFF).str(),
       "Unable to open address book file (5): %s"},
      {"negative contact count", ByteBuilder().raw(v5).put_i32(16, -5).str(),
       "Unable to open address book file (5): %s"},
      {"hostile perm count", ByteBuilder().raw(v5).put_i32(16 + 28, 0x7FFFFFFF).str(),
       "Unable to open address book file (3): %s"},
      {"hostile category count", ByteBuilder().raw(v5).put_i32(16 + 24, 0x7FFFFFFF).str(),
       "Unable to open address book file (4): %s"},
      {"hostile note length", ByteBuilder().raw(v5).put_i32(records5 + 244, 0x7FFFFFFF).str(),
       "Unable to open address book file (6): %s"},
      {"hostile extra length", ByteBuilder().raw(v5).put_i32(records5 + 3332, 0x7FFFFFFF).str(),
       "Unable to open address book file (6p1): %s"},
      {"hostile v1 count", ByteBuilder().raw(v1).put_i32(8, 0x7FFFFFFF).str(),
       "Unable to open address book file (13): %s"},
  };
  // The sink is cleared per case so a message left by an earlier case cannot satisfy logged.
  for (const Case& c : cases) {
    sink_.events.clear();
    write_file("acme/Bad.abk", c.bytes);
    EXPECT_EQ(OpenAbookFromDisk(installation_, "Bad"), nullptr) << c.what;
    EXPECT_TRUE(logged(message(c.message, "acme/Bad.abk"))) << c.what << "\n" << all_events();
  }
}

// A missing file and a 64-character name both fail with nothing logged, while a name like ../x is
// refused with a message naming the installation.
TEST_F(AbookTest, NamesAreCheckedAndMissingFilesFailQuietly) {
  EXPECT_EQ(OpenAbookFromDisk(installation_, "Missing"), nullptr);
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_EQ(OpenAbookFromDisk(installation_, std::string(64, 'a').c_str()), nullptr);
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_EQ(OpenAbookFromDisk(installation_, "../x"), nullptr);
  EXPECT_TRUE(logged("Refused to open address book with an invalid name: /acme : ../x"));
}

// The second note has no NUL within its stored length of 6, so its last byte becomes the
// terminator, leaving "broke", and the log names contact index 1.
TEST_F(AbookTest, NoteWithoutTerminatorIsRepairedAndLogged) {
  std::vector<FixtureContact> contacts = {{"A", 1, "ok", ""}, {"B", 2, "broken", "", true}};
  write_file("acme/Notes.abk", book_file(5, contacts));
  AbookData* book = OpenAbookFromDisk(installation_, "Notes");
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(std::string(book->texts[1].note.data()), "broke");
  EXPECT_TRUE(logged(message("Fixed corrupted note field 1: %s", "acme/Notes.abk")));
  delete book;
}


// The appended third contact pushes the file past the size cap, so saving fails; the old file must
// stay byte for byte and the book dirty, and once the cap is gone the same save writes a count of
// 3 at offset 16.
TEST_F(AbookTest, FailedSaveKeepsTheOldFilesAndTheBookDirty) {
  const std::string original = book_file(5, kTwoContacts);
  write_file("acme/Sales.abk", original);
  AbookData* book = OpenAbookFromDisk(installation_, "Sales");
  ASSERT_NE(book, nullptr);
  AbItem item{};
  ContactTexts texts;
  ASSERT_TRUE(initialize_new_abitem(item, texts));
  ASSERT_TRUE(append_contact(*book, item, "note", 5, nullptr, 0, "test"));
  book->bDirty = true;
  {
    // The cap holds only inside this block.
    test::FileSizeLimit limit(4000);
    EXPECT_FALSE(save_abook(*book));
  }
  EXPECT_TRUE(logged(message("Unable to save address book file (5): %s", "acme/Sales.abk"))) << all_events();
  EXPECT_TRUE(book->bDirty);
  EXPECT_EQ(read_file("acme/Sales.abk"), original);
  ASSERT_TRUE(save_abook(*book));
  EXPECT_FALSE(book->bDirty);
  EXPECT_EQ(le_i32(read_file("acme/Sales.abk"), 16), 3);
  delete book;
}

// A stored note length of 100 for a 4-byte note makes save refuse the book and log it by name.
TEST_F(AbookTest, SaveRefusesContactsWhoseNoteDoesNotMatchItsLength) {
  AbookData* book = CreateNewAbook(installation_, properties("Sales"));
  ASSERT_NE(book, nullptr);
  AbItem item{};
  ContactTexts texts;
  ASSERT_TRUE(initialize_new_abitem(item, texts));
  ASSERT_TRUE(append_contact(*book, item, "abc", 4, nullptr, 0, "test"));
  book->contacts[0].nNoteLen = 100;  // would read past the note
  book->bDirty = true;
  EXPECT_FALSE(save_abook(*book));
  EXPECT_TRUE(logged("NULL address book items: Sales"));
  delete book;
}

// Filling the item with 0x55 first shows that each checked field is set by initialize_new_abitem,
// not left from zeroed memory.
TEST_F(AbookTest, NewItemDefaults) {
  AbItem item;
  memset(&item, 0x55, sizeof item);
  ContactTexts texts;
  ASSERT_TRUE(initialize_new_abitem(item, texts));
  EXPECT_EQ(item.nNoteLen, 1);
  ASSERT_EQ(texts.note.size(), 1u);
  EXPECT_EQ(texts.note[0], '\0');
  EXPECT_EQ(item.nPhoneCountry[11], -1);
  EXPECT_EQ(item.nShownPhone[3], 3);
  EXPECT_EQ(item.nBirthYear, -1);
  EXPECT_EQ(item.nAnnivMonth, -1);
  EXPECT_EQ(item.szLastName[0], '\0');
  EXPECT_EQ(item.nID, 0);
}

// Listing takes only .abk files directly in the folder, matching the extension in any case;
// subfolders and other extensions are skipped.
TEST_F(AbookTest, ListsAndDeletesBooksInTheFolderOnly) {
  write_file("acme/Sales.abk", book_file(5, {}));
  write_file("acme/Sales.wst", "w");
  write_file("acme/two.ABK", "");
  write_file("acme/sub/Deep.abk", "");
  write_file("acme/readme.txt", "");
  FallibleVector<BookName> books;
  ASSERT_TRUE(list_abooks("/acme", books));
  std::vector<std::string> names;
  for (const BookName& b : books) names.emplace_back(b.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Sales", "two"}));

  // The book is opened first, so deleting it must also drop it from the open books as well as
  // remove its .abk and .wst files.
  ASSERT_NE(AddAbook("/acme", "sales", false, nullptr), nullptr);
  delete_abook(installation_, "SALES");
  EXPECT_EQ(find_open_abook("/acme", "Sales"), nullptr);
  EXPECT_FALSE(exists("acme/Sales.abk"));
  EXPECT_FALSE(exists("acme/Sales.wst"));
  delete_abook(installation_, "Nothing");
  EXPECT_TRUE(logged("Unable to delete address book file: " + path("acme/Nothing.abk")));
}

// Installation anonymous level 2, ann at 3 and bob at 5, and a Sales book with no contacts whose
// only permission entry gives ann 4.
class PermissionTest : public AbookTest {
 protected:
  void SetUp() override {
    AbookTest::SetUp();
    installation_->nAnonPermission = 2;
    UserEntry ann{};
    strcpy(ann.szUsername, "ann");
    ann.nPermission = 3;
    UserEntry bob{};
    strcpy(bob.szUsername, "bob");
    bob.nPermission = 5;
    add_user(*installation_, ann, "test");
    add_user(*installation_, bob, "test");
    // nNoLogPerms 2 would hide the difference; use 4.
    write_file("acme/Sales.abk", ByteBuilder().raw(book_file(5, {})).put_i32(16 + 32, 4).str());
  }
  LogonHandle* logon(const char* user) {
    LogonHandle* l = new_logon();
    strcpy(l->szInstallation, "/acme");
    strcpy(l->block.szUsername, user);
    return l;
  }
};

// Peeking reads the file while the book is closed and memory once it is open, and both must agree.
// Only the anonymous logon separates the two forms: loading gives the book's nNoLogPerms (4),
// peeking the installation's anonymous level (2).
TEST_F(PermissionTest, ResolvesInBothFormsWithAndWithoutTheBookOpen) {
  struct Case {
    const char* user;  // nullptr: no logon
    int loading;
    int peeking;
  };
  const Case cases[] = {
      {nullptr, 4, 4},  // the book's nNoLogPerms
      {"", 4, 2},       // anonymous logon: loading form takes nNoLogPerms
      {"zed", 2, 2},    // not a user: installation's anonymous level
      {"bob", 5, 5},    // the user's initial permission
      {"ann", 4, 4},    // the book's entry for ann
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user ? c.user : "(no logon)");
    LogonHandle* l = c.user ? logon(c.user) : nullptr;
    // Closing every book makes the first peek read the file.
    release_all_abooks();
    EXPECT_EQ(peek_book_permission(installation_, l, "Sales"), c.peeking);  // from the file
    EXPECT_EQ(find_open_abook("/acme", "Sales"), nullptr);
    EXPECT_EQ(get_book_permission(installation_, l, "sales"), c.loading);  // opens it
    EXPECT_NE(find_open_abook("/acme", "Sales"), nullptr);
    EXPECT_EQ(peek_book_permission(installation_, l, "Sales"), c.peeking);  // from memory
  }
  // A book that cannot be opened yields permission 0 from both forms.
  EXPECT_EQ(get_book_permission(installation_, nullptr, "Nothing"), 0);
  EXPECT_EQ(peek_book_permission(installation_, nullptr, "Nothing"), 0);
  EXPECT_TRUE(logged("Failed to open file for reading: " + path("acme/Nothing.abk")));
}

TEST_F(PermissionTest, PeekingReportsDamagedFiles) {
  LogonHandle* l = logon("ann");
  struct Case {
    std::string bytes;
    const char* message;
  };
  const std::string v5 = book_file(5, {});
  // Cuts: "xx" is shorter than the magic, 12 bytes end in the head, protection 1 marks it
  // encrypted, 100 bytes end in the header and 486 inside the permission entry.
  const Case cases[] = {
      {"xx", "Unable to open address book file (1a): %s"},
      {v5.substr(0, 12), "Unable to open address book file (1b): %s"},
      {book_file(5, {}, 1), "Unable to open encrypted address book file (1c): %s"},
      {v5.substr(0, 100), "Unable to read address book file (2a): %s"},
      {v5.substr(0, 16 + 460 + 10), "Unable to open address book file (3a): %s"},
  };
  for (const Case& c : cases) {
    write_file("acme/Peek.abk", c.bytes);
    EXPECT_EQ(peek_book_permission(installation_, l, "Peek"), 0);
    EXPECT_TRUE(logged(message(c.message, "acme/Peek.abk"))) << c.message;
  }
}

// Sales is never opened before the rename, yet both books are found open afterwards. Clearing
// bDirty by hand lets the removal's own dirty mark be seen.
TEST_F(PermissionTest, UserChangesReachEveryBook) {
  write_file("acme/Other.abk", book_file(5, {}));
  rename_user_in_books(installation_, "ann", "anne");
  AbookData* sales = find_open_abook("/acme", "Sales");
  ASSERT_NE(sales, nullptr);
  EXPECT_STREQ(sales->perms[0].szUsername, "anne");
  EXPECT_TRUE(sales->bDirty);
  sales->bDirty = false;
  remove_user_from_books(installation_, "anne");
  EXPECT_TRUE(sales->perms.empty());
  EXPECT_TRUE(sales->bDirty);
  EXPECT_TRUE(find_open_abook("/acme", "Other")->perms.empty());
}

// Text is split at commas, each piece trimmed of spaces, tabs and newlines, empty pieces dropped
// and long ones cut to 15 characters.
TEST(CategoryTextTest, SplitsTrimsAndCuts) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"Business,  Personal", {"Business", "Personal"}},
      {"  \t\nGolf", {"Golf"}},
      {"", {}},
      {"a,,b, ", {"a", "b"}},
      {"ThisNameIsFarTooLong, x", {"ThisNameIsFarTo", "x"}},
  };
  for (const Case& c : cases) {
    CategoryList list;
    split_category_text(c.text, list);
    std::vector<std::string> pieces;
    for (int i = 0; i < list.count; ++i) pieces.emplace_back(list.names[i]);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

// Pieces match the old name ignoring case and surrounding spaces and are rejoined with ", "; with
// no match the call returns false and leaves the text as it was.
TEST(CategoryTextTest, RenameRebuildsWithinTheFieldWidth) {
  char text[256] = "golf,Work ,  GOLF";
  EXPECT_TRUE(rename_category_in_text(text, "Golf", "Tennis"));
  EXPECT_STREQ(text, "Tennis, Work, Tennis");
  EXPECT_FALSE(rename_category_in_text(text, "Chess", "Go"));
  EXPECT_STREQ(text, "Tennis, Work, Tennis");

  // Fill the text: every piece that would pass 253 characters stops the join.
  std::string many;
  // 30 pieces of 8 plus 29 commas make 269 characters; cutting to 255 leaves 28 full pieces and a
  // trailing "abc".
  for (int i = 0; i < 30; ++i) many += (i ? "," : "") + std::string("abcdefgh");
  char full[256];
  strcpy(full, many.substr(0, 255).c_str());
  ASSERT_TRUE(rename_category_in_text(full, "abcdefgh", "abcdefghijklmno"));
  EXPECT_LE(strlen(full), 255u);
  CategoryList list;
  split_category_text(full, list);
  EXPECT_EQ(list.count, 15);  // 15 * 15 + 14 * 2 = 253
}

}  // namespace
}  // namespace voxal
