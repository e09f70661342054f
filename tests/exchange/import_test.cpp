#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/event_log.h"
#include "server/core/fallible_text.h"
#include "server/exchange/import.h"
#include "tests/exchange/exchange_fixture.h"

namespace voxal {
namespace {

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override { make_book(book_); }

  ImportResult run(int source, const std::string& file, int duplicates = kDuplicatesAllow, int max_contacts = 1000) {
    ImportOptions options;
    options.clock = &clock_;
    options.max_contacts = max_contacts;
    return import_abook(&us_installation(), nullptr, book_, source, duplicates, file, options);
  }

  AbookData book_;
  ManualClock clock_;
};

TEST_F(ImportTest, OutlookColumnsAreFoundByNameInAnyCase) {
  ImportResult result = run(kImportOutlook, "\xEF\xBB\xBFlast name,Unknown,E-MAIL ADDRESS\r\nSmith,zz,s@x.org\r\n");
  ASSERT_EQ(result.count, 1) << result.message;
  const AbItem& item = book_.contacts[0];
  EXPECT_STREQ(item.szLastName, "Smith");
  EXPECT_STREQ(item.szEmail[0], "s@x.org");
  EXPECT_STREQ(item.szFirstName, "");
  for (int slot = 0; slot < 3; ++slot) EXPECT_STREQ(item.szCountry[slot], "United States");
  EXPECT_EQ(item.nID, 1);
  EXPECT_EQ(item.stCreated.year, 2026);
  EXPECT_EQ(item.nBirthMonth, -1);
  EXPECT_TRUE(book_.bDirty);
}

TEST_F(ImportTest, YahooAndOwnColumns) {
  ASSERT_EQ(run(kImportYahoo, "Email,First,Messenger ID,Category,Comments\nm@y.org,Kim,kim.s,VIP,hello\n").count, 1);
  EXPECT_STREQ(book_.contacts[0].szEmail[0], "m@y.org");
  EXPECT_STREQ(book_.contacts[0].szFirstName, "Kim");
  EXPECT_STREQ(book_.contacts[0].szSkypeName, "kim.s");
  EXPECT_STREQ(book_.contacts[0].szCategories, "VIP");
  EXPECT_EQ(note_text(book_, 0), "hello");
  // The system's own file: the first row is skipped whatever it says,
  // columns are fields by position, and missing columns keep their values.
  make_book(book_);
  ASSERT_EQ(run(kImportOwn, "anything\nFirst,Middle,Last\n").count, 1);
  EXPECT_STREQ(book_.contacts[0].szLastName, "Last");
  EXPECT_STREQ(book_.contacts[0].szCountry[0], "United States");
}

TEST_F(ImportTest, HeaderWithoutAKnownColumnFailsNamingTheDialect) {
  const struct {
    int source;
    const char* header;
    const char* message;
  } cases[] = {
      {kImportOutlook, "Foo,Bar\nx,y\n", "The first row names none of the Outlook columns."},
      {kImportYahoo, "First Name,Last Name\nx,y\n", "The first row names none of the Yahoo columns."},
      {kImportWab, "Telex,Spouse\nx,y\n", "The first row names none of the Windows Address Book columns."},
  };
  for (const auto& c : cases) {
    ImportResult result = run(c.source, c.header);
    EXPECT_EQ(result.count, -1);
    EXPECT_STREQ(result.message, c.message);
    EXPECT_TRUE(book_.contacts.empty());
  }
}

TEST_F(ImportTest, WabFullNameIsSplitWhenNoNameColumnIsFilled) {
  ASSERT_EQ(run(kImportWab, "Name,E-mail Address\n\"Smith, John Paul\",j@x\nJohn and Mary Smith,\n").count, 2);
  EXPECT_STREQ(book_.contacts[0].szLastName, "Smith");
  EXPECT_STREQ(book_.contacts[0].szFirstName, "John");
  EXPECT_STREQ(book_.contacts[0].szMiddleName, "Paul");
  EXPECT_STREQ(book_.contacts[1].szFirstName, "John and Mary");
  EXPECT_STREQ(book_.contacts[1].szLastName, "Smith");
}

TEST(FullName, SplitsByCommaAndJoiningWords) {
  const struct {
    const char* text;
    const char* last;
    const char* first;
    const char* middle;
  } cases[] = {
      {"Smith", "", "Smith", ""},
      {"Smith,", "Smith", "", ""},
      {"John Smith", "Smith", "John", ""},
      {"John  Paul\tSmith", "Smith", "John", "Paul"},
      {"Smith, John", "Smith", "John", ""},
      {"Smith , John Paul", "Smith", "John", "Paul"},
      {"Smith, John & Mary Ann Lee", "Smith", "John & Mary", "Ann Lee"},
      {"John OR Mary van der Berg", "Berg", "John OR Mary", "van der"},
      {"Ann Lee Marie Smith", "Smith", "Ann", "Lee Marie"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    AbItem item{};
    split_full_name(c.text, item, false);
    EXPECT_STREQ(item.szLastName, c.last) << c.text;
    EXPECT_STREQ(item.szFirstName, c.first) << c.text;
    EXPECT_STREQ(item.szMiddleName, c.middle) << c.text;
  }
}

// Cuts at a name field's width or the whole-name limit: a UTF-8 book keeps
// characters whole, a book of one byte per character cuts at the width.
TEST(FullName, CutsKeepCharactersWholeInUtf8Books) {
  const std::string long_word = std::string(78, 'a') + "\xC3\xBC" + "b";  // "ü" on bytes 79 and 80
  const std::string euro_word = std::string(77, 'a') + "\xE2\x82\xAC";     // "€" on bytes 78 to 80
  const std::string filler(90, 'f');
  const struct {
    std::string text;
    bool utf8_book;
    std::string last;
    std::string first;
  } cases[] = {
      {"Hans " + long_word, true, std::string(78, 'a'), "Hans"},
      {"Hans " + long_word, false, std::string(78, 'a') + "\xC3", "Hans"},
      {euro_word + ", Hans", true, std::string(77, 'a'), "Hans"},
      {euro_word + ", Hans", false, std::string(77, 'a') + "\xE2\x82", "Hans"},
      // The whole-name limit (255 bytes) falls inside the "ü" of the last word.
      {filler + " " + filler + " " + std::string(72, 'c') + "\xC3\xBC", true, std::string(72, 'c'), std::string(79, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.utf8_book ? " (UTF-8)" : ""));
    AbItem item{};
    split_full_name(c.text, item, c.utf8_book);
    EXPECT_EQ(std::string(item.szLastName), c.last);
    EXPECT_EQ(std::string(item.szFirstName), c.first);
  }
}

TEST(ImportDate, ReadsTheDocumentedForms) {
  const struct {
    const char* text;
    bool month_first;
    bool read;
    int month, day, year;
  } cases[] = {
      {"12/25/1999", true, true, 12, 25, 1999},
      {"25/12/1999", true, true, 12, 25, 1999},
      {"25/12/1999", false, true, 12, 25, 1999},
      {"3/7/1970", false, true, 7, 3, 1970},
      {"3/7/1970", true, true, 3, 7, 1970},
      {"7/3", false, true, 7, 3, 0},
      {"2/29", true, true, 2, 29, 0},
      {"991225", true, true, 12, 25, 1999},
      {"19991225", true, true, 12, 25, 1999},
      {"00000703", true, true, 7, 3, 0},
      {"--0703", true, true, 7, 3, 0},
      {"--07-03", true, true, 7, 3, 0},
      {"1999-12-25", false, true, 12, 25, 1999},
      {"1999-12-25T10:00:00Z", false, true, 12, 25, 1999},
      {"0000-07-03", false, true, 7, 3, 0},
      {"December 25, 1999", true, true, 12, 25, 1999},
      {"dec 25, 39", true, true, 12, 25, 2039},
      {"1/2/40", true, true, 1, 2, 1940},
      {"1999.12.25", true, true, 12, 25, 1999},
      {"2/30/2001", true, false, 0, 0, 0},
      {"2/29/2001", true, false, 0, 0, 0},
      {"13/13", true, false, 0, 0, 0},
      {"yesterday", true, false, 0, 0, 0},
      {"1/2/3/4", true, false, 0, 0, 0},
      {"12345", true, false, 0, 0, 0},
      {"99999999999/1/1", true, false, 0, 0, 0},
      {"", true, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int month = 0, day = 0, year = 0;
    EXPECT_EQ(read_import_date(c.text, c.month_first, month, day, year), c.read) << c.text;
    if (!c.read) continue;
    EXPECT_EQ(month, c.month) << c.text;
    EXPECT_EQ(day, c.day) << c.text;
    EXPECT_EQ(year, c.year) << c.text;
  }
}

TEST_F(ImportTest, PalmMappingFollowsTheFirstRowsColumnCount) {
  auto row = [](int columns) {
    std::string text;
    for (int i = 0; i < columns; ++i) text += (i ? ",c" : "c") + std::to_string(i);
    return text + "\r\n";
  };
  ASSERT_EQ(run(kImportPalm, row(21)).count, 1);
  const AbItem& short_row = book_.contacts[0];
  EXPECT_STREQ(short_row.szLastName, "c0");
  EXPECT_STREQ(short_row.szFirstName, "c1");
  EXPECT_STREQ(short_row.szJobTitle, "c2");
  EXPECT_STREQ(short_row.szStreet[0], "c9");
  EXPECT_STREQ(short_row.szCountry[0], "c13");
  EXPECT_STREQ(short_row.szCustom1to4[3], "c17");
  EXPECT_EQ(note_text(book_, 0), "c18");
  EXPECT_STREQ(short_row.szCategories, "c20");

  make_book(book_);
  ASSERT_EQ(run(kImportPalm, row(42)).count, 1);
  const AbItem& long_row = book_.contacts[0];
  EXPECT_STREQ(long_row.szStreet[1], "c9");
  EXPECT_STREQ(long_row.szStreet[0], "c23");
  EXPECT_STREQ(long_row.szCountry[2], "c32");
  EXPECT_STREQ(long_row.szWebPage, "c33");
  EXPECT_STREQ(long_row.szIMAddress, "c35");
  EXPECT_STREQ(long_row.szSkypeName, "c36");

  for (int columns : {37, 20, 1}) {
    make_book(book_);
    ImportResult result = run(kImportPalm, row(columns));
    EXPECT_EQ(result.count, -1) << columns;
    EXPECT_TRUE(book_.contacts.empty());
  }
}

TEST_F(ImportTest, FieldValuesAreCutReadAndParsed) {
  std::string file = "\"Last Name\",\"Private\",\"Home Phone\",\"Notes\",\"Nickname\",\"Birthday\",\"Categories\"\n";
  file += "\"" + std::string(300, 'L') + "\",TRUE,+44 20 7946 0000,\"" + std::string(6000, 'n') +
          "\",Bob,bad date," + std::string(300, 'c') + "\n";
  file += "x,1,(206) 555-1234,,,7/3,\n";
  file += "y,tru,,,,,\n";
  ASSERT_EQ(run(kImportOutlook, file).count, 3);
  const AbItem& first = book_.contacts[0];
  EXPECT_EQ(std::string(first.szLastName), std::string(79, 'L'));
  EXPECT_EQ(first.bPrivate, 1);
  EXPECT_EQ(first.nPhoneCountry[0], 44);
  EXPECT_STREQ(first.szPhoneArea[0], "20");
  EXPECT_EQ(note_text(book_, 0), std::string(6000, 'n'));
  EXPECT_EQ(first.nNoteLen, 6001);
  EXPECT_EQ(first.nBirthMonth, -1);
  EXPECT_EQ(std::string(first.szCategories), std::string(255, 'c'));
  const AbItem& second = book_.contacts[1];
  EXPECT_EQ(second.bPrivate, 1);
  EXPECT_EQ(second.nPhoneCountry[0], 1);
  EXPECT_STREQ(second.szPhoneArea[0], "206");
  EXPECT_EQ(second.nBirthMonth, 7);
  EXPECT_EQ(second.nBirthYear, 0);
  EXPECT_EQ(book_.contacts[2].bPrivate, 0);
}

TEST_F(ImportTest, DeclaredUtf8IsConvertedToTheBookCharset) {
  // "Zoë" and a Chinese name in UTF-8; the book is windows-1252.
  ImportResult result = run(kImportOutlook, "\xEF\xBB\xBF" "First Name,Last Name\nZo\xC3\xAB,\xE7\x8E\x8B\n");
  ASSERT_EQ(result.count, 1);
  EXPECT_STREQ(book_.contacts[0].szFirstName, "Zo\xEB");
  EXPECT_STREQ(book_.contacts[0].szLastName, "?");
  EXPECT_EQ(result.lossy_values, 1);

  // Without a mark the bytes are taken as the book's.
  make_book(book_);
  ASSERT_EQ(run(kImportOutlook, "First Name\nZo\xEB\n").count, 1);
  EXPECT_STREQ(book_.contacts[0].szFirstName, "Zo\xEB");

  // A UTF-8 book never gets a sequence cut in half.
  make_book(book_, "UTF-8");
  std::string name;
  for (int i = 0; i < 40; ++i) name += "\xC3\xAB";  // 80 bytes
  ASSERT_EQ(run(kImportOutlook, "\xEF\xBB\xBF" "First Name\n" + name + "\n").count, 1);
  EXPECT_EQ(std::string(book_.contacts[0].szFirstName), name.substr(0, 78));
}

TEST_F(ImportTest, BadFilesChangeNothing) {
  AbItem existing = blank_contact();
  set_text(existing.szLastName, "Kept");
  add_contact(book_, existing);
  const struct {
    int source;
    std::string file;
    const char* message;
  } cases[] = {
      {kImportOutlook, std::string("Last Name\nA\0B\n", 14), "The file holds NUL bytes"},
      {kImportOutlook, "Last Name\nA\n\"B\nC\n", "The quoted value that opens on line 3 is never closed."},
      {kImportOwn, "x\n1\n2\n3\n4\n", "The file holds more than 3 contacts"},
      {kImportVcard, "BEGIN:VCARD\nN:A\nNOTE;QUOTED-PRINTABLE:abc=\n", "Bad VCF Format"},
      {9, "x", "Unknown import source"},
  };
  for (const auto& c : cases) {
    ImportResult result = run(c.source, c.file, kDuplicatesAllow, 3);
    EXPECT_EQ(result.count, -1) << c.message;
    EXPECT_EQ(std::string(result.message).rfind(c.message, 0), 0u) << result.message;
    ASSERT_EQ(book_.contacts.size(), 1u);
    EXPECT_EQ(book_.header.nLastID, 1);
  }
}

TEST_F(ImportTest, HostileFilesAreReadInOnePass) {
  std::string empty_cards;
  for (int i = 0; i < 100000; ++i) empty_cards += "BEGIN:VCARD\r\nEND:VCARD\r\n";
  ImportResult cards = run(kImportVcard, empty_cards);
  EXPECT_EQ(cards.count, 0);
  EXPECT_EQ(cards.skipped_cards, 100000);

  std::string quotes = "Notes,Last Name\n\"";
  for (int i = 0; i < 1000000; ++i) quotes += "\"\" ";
  quotes += "\",Q\n" + std::string(1000000, ',') + "\n";
  ASSERT_EQ(run(kImportOutlook, quotes).count, 1);
  EXPECT_EQ(book_.contacts[0].nNoteLen, 2000001);
  EXPECT_STREQ(book_.contacts[0].szLastName, "Q");

  std::string folded = "BEGIN:VCARD\r\nN:Fold\r\nNOTE:x";
  for (int i = 0; i < 200000; ++i) folded += "\r\n y";
  folded += "\r\nEND:VCARD\r\n";
  ASSERT_EQ(run(kImportVcard, folded).count, 1);
  EXPECT_EQ(book_.contacts[1].nNoteLen, 400002);  // 2.1 keeps the blank of each fold
}

TEST_F(ImportTest, DuplicateRules) {
  const char* names[] = {"Alpha", "Beta", "Gamma"};
  for (const char* name : names) {
    AbItem item = blank_contact();
    set_text(item.szLastName, name);
    add_contact(book_, item);
  }
  const std::string file = "Last Name,Company\nBeta,new\nDelta,new\nalpha,new\nGamma,new\nGamma,again\n";
  const struct {
    int rule;
    int count;
    std::vector<std::string> names;  // in book order, with the company
    std::vector<int32_t> added, removed;
  } cases[] = {
      {kDuplicatesAllow, 5, {"Alpha", "Beta", "Gamma", "Beta new", "Delta new", "alpha new", "Gamma new", "Gamma again"},
       {4, 5, 6, 7, 8}, {}},
      {kDuplicatesReplace, 5, {"Alpha", "Beta new", "Delta new", "alpha new", "Gamma new", "Gamma again"},
       {4, 5, 6, 7, 8}, {2, 3}},
      {kDuplicatesKeep, 2, {"Alpha", "Beta", "Gamma", "Delta new", "alpha new"}, {4, 5}, {}},
  };
  for (const auto& c : cases) {
    AbookData book;
    make_book(book);
    for (size_t i = 0; i < 3; ++i) add_contact(book, book_.contacts[i]);
    ImportOptions options;
    options.clock = &clock_;
    ImportResult result = import_abook(&us_installation(), nullptr, book, kImportOutlook, c.rule, file, options);
    EXPECT_EQ(result.count, c.count) << c.rule;
    std::vector<std::string> names;
    for (const AbItem& item : book.contacts) {
      names.push_back(std::string(item.szLastName) + (item.szCompany[0] ? " " : "") + item.szCompany);
    }
    EXPECT_EQ(names, c.names) << c.rule;
    EXPECT_EQ(std::vector<int32_t>(result.added_ids.begin(), result.added_ids.end()), c.added) << c.rule;
    EXPECT_EQ(std::vector<int32_t>(result.removed_ids.begin(), result.removed_ids.end()), c.removed) << c.rule;
    EXPECT_EQ(book.contacts.size(), book.texts.size());
  }
  // Only duplicates, kept out: nothing changes.
  book_.bDirty = false;
  ImportResult result = run(kImportOutlook, "Last Name\nAlpha\nBeta\n", kDuplicatesKeep);
  EXPECT_EQ(result.count, 0);
  EXPECT_TRUE(result.added_ids.empty());
  EXPECT_FALSE(book_.bDirty);
}

TEST_F(ImportTest, VcardSlotsSwapsAndCardsWithoutNames) {
  const std::string file =
      "junk before\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:One;Work\r\nTEL;WORK;VOICE:+1 (206) 5550001\r\n"
      "TEL;WORK;VOICE:+1 (206) 5550002\r\nTEL;HOME:+1 (425) 5550003\r\nTEL;FAX:+1 (425) 5550004\r\n"
      "TEL:+1 (425) 5550005\r\nEMAIL:a@x\r\nEMAIL;INTERNET:b@x\r\nBDAY:00000703\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nTEL;CELL:5550006\r\nEND:VCARD\r\n"          // no name: skipped
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Smith\\, Jane\r\nEND:VCARD\r\n"           // names from FN
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Last;Card\r\n";                           // cut off
  ImportResult result = run(kImportVcard, file);
  ASSERT_EQ(result.count, 2) << result.message;
  EXPECT_EQ(result.skipped_cards, 2);
  const AbItem& one = book_.contacts[0];
  EXPECT_STREQ(one.szPhone[3], "5550001");
  EXPECT_STREQ(one.szPhone[4], "5550002");
  EXPECT_STREQ(one.szPhone[0], "5550003");  // a lone home phone moves to the first slot
  EXPECT_STREQ(one.szPhoneArea[0], "425");
  EXPECT_STREQ(one.szPhone[1], "");
  EXPECT_STREQ(one.szPhone[2], "5550004");
  EXPECT_STREQ(one.szPhone[6], "5550005");
  EXPECT_STREQ(one.szEmail[0], "b@x");
  EXPECT_EQ(one.nBirthMonth, 7);
  EXPECT_EQ(one.nBirthYear, 0);
  const AbItem& jane = book_.contacts[1];
  EXPECT_STREQ(jane.szLastName, "Smith");
  EXPECT_STREQ(jane.szFirstName, "Jane");
  EXPECT_EQ(jane.nNameOrder, 1);
}

TEST_F(ImportTest, VcardAsOtherProgramsWriteIt) {
  const std::string file =
      "BEGIN:VCARD\r\nVERSION:3.0\r\n"
      "N:M\xC3\xBCller;Hans\\, Jr.;\r\n"
      "NOTE:first line\\nsecond \\\\ line\\, with\r\n  folding\r\n"
      "item1.TEL;TYPE=work,voice;VALUE=uri:tel:+49 (30) 1234567\r\n"
      "item1.X-ABLabel:ignored\r\n"
      "PHOTO;ENCODING=b;TYPE=JPEG:AAAABBBB\r\n CCCCDDDD\r\n"
      "ORG:Firma\\; GmbH;Entwicklung\r\n"
      "ADR;TYPE=WORK:;;Stra\xC3\x9F" "e 1;Berlin;;10115;Germany\r\n"
      "BDAY:--0229\r\n"
      "END:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\n"
      "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=A9t=C3=A9;Ann\r\n"
      "NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db=0D=0A=\r\n"
      "c=E9d\r\n"
      "TITLE;CHARSET=NO-SUCH-SET:Chef\r\n"
      "line without colon\r\n"
      "END:VCARD\r\n";
  ImportResult result = run(kImportVcard, file);
  ASSERT_EQ(result.count, 2) << result.message;
  const AbItem& hans = book_.contacts[0];
  EXPECT_STREQ(hans.szLastName, "M\xFCller");
  EXPECT_STREQ(hans.szFirstName, "Hans, Jr.");
  EXPECT_EQ(note_text(book_, 0), "first line\r\nsecond \\ line, with folding");
  EXPECT_EQ(hans.nPhoneCountry[3], 49);
  EXPECT_STREQ(hans.szPhoneArea[3], "30");
  EXPECT_STREQ(hans.szPhone[3], "1234567");
  EXPECT_STREQ(hans.szCompany, "Firma; GmbH");
  EXPECT_STREQ(hans.szDepartment, "Entwicklung");
  EXPECT_STREQ(hans.szStreet[1], "Stra\xDF" "e 1");
  EXPECT_STREQ(hans.szCountry[1], "Germany");
  EXPECT_EQ(hans.nBirthMonth, 2);
  EXPECT_EQ(hans.nBirthDay, 29);
  const AbItem& ann = book_.contacts[1];
  EXPECT_STREQ(ann.szLastName, "\xE9t\xE9");
  EXPECT_EQ(note_text(book_, 1), "a=b\r\nc\xE9" "d");
  EXPECT_STREQ(ann.szJobTitle, "Chef");
}

struct EventCapture : ConsoleSink {
  std::vector<std::string> events;
  void event_line(const SystemTime&, std::string_view text) override { events.emplace_back(text); }
  void command_line(std::string_view) override {}
  void connection_closed(uint32_t, uint32_t, uint32_t) override {}
};

// Every allocation of the vCard reader in turn fails: each time the import
// fails with its message, logs one label with a size, and leaves the
// book as it was; the sweep ends when the whole file reads without reaching
// the failure.
TEST_F(ImportTest, VcardOutOfMemoryFailsTheImportAndLeavesTheBook) {
  AbItem existing = blank_contact();
  set_text(existing.szLastName, "Kept");
  add_contact(book_, existing);
  std::string file;
  for (int card = 0; card < 70; ++card) {  // past the point where the arrays are sized for the file
    file += "BEGIN:VCARD\r\nVERSION:3.0\r\nitem1.N;CHARSET=UTF-8:Qu\\;inn;Zo\xC3\xA9;;;\r\n"
            "FN:Zoe Quinn\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a long note that goes =\r\non=0D=0Aand on\r\n"
            "TEL;TYPE=WORK:tel:+1 206 555 0100\r\nADR;HOME:;;1 Main St\\, Apt 2;Springfield;IL;62701;USA\r\n"
            " continued\r\nEND:VCARD\r\n"
            "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Only Fullname\r\nORG;CHARSET=ISO-8859-1:Acme;Sales\r\nEND:VCARD\r\n";
  }
  EventCapture capture;
  flush_repeated_log_line();
  attach_console_sink(&capture);
  int failures = 0;
  bool completed = false;
  for (long failing = 1; failing < 5000 && !completed; ++failing) {
    capture.events.clear();
    fail_allocation_after(failing);
    ImportResult result = run(kImportVcard, file);
    const bool reached = fail_allocation_after(0) == 0;
    flush_repeated_log_line();
    if (!reached) {
      EXPECT_EQ(result.count, 140) << result.message;
      completed = true;
      break;
    }
    ++failures;
    EXPECT_EQ(result.count, -1) << "allocation " << failing;
    EXPECT_STREQ(result.message, "Memory allocation import error") << "allocation " << failing;
    EXPECT_TRUE(result.added_ids.empty());
    ASSERT_EQ(book_.contacts.size(), 1u) << "allocation " << failing;
    ASSERT_EQ(book_.texts.size(), 1u);
    EXPECT_STREQ(book_.contacts[0].szLastName, "Kept");
    EXPECT_EQ(book_.header.nLastID, 1);
    // Logged once, by the reader, the note's own step or the step that
    // adds the records read.
    ASSERT_EQ(capture.events.size(), 1u) << "allocation " << failing;
    const std::string& event = capture.events[0];
    bool labelled = false;
    for (const char* label : {"importvcf", "import_string_to_field", "import_abitems"}) {
      labelled |= event.rfind(std::string("Error: Memory allocation: ") + label + ", ", 0) == 0;
    }
    EXPECT_TRUE(labelled) << event;
    EXPECT_GT(std::stoll(event.substr(event.rfind(' ') + 1)), 0) << event;
  }
  attach_console_sink(nullptr);
  EXPECT_TRUE(completed);
  // Lines, properties, parts, escapes, quoted-printable, conversion, notes
  // and the record arrays each failed once at least.
  EXPECT_GT(failures, 20);
  ASSERT_EQ(book_.contacts.size(), 141u);
  EXPECT_STREQ(book_.contacts[1].szLastName, "Qu;inn");
  EXPECT_STREQ(book_.contacts[2].szLastName, "Fullname");
}

}  // namespace
}  // namespace voxal
