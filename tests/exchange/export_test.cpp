#include <gtest/gtest.h>

#include <string>

#include "server/exchange/export.h"
#include "tests/exchange/exchange_fixture.h"

namespace voxal {
namespace {

constexpr char kOutlookHeader[] =
    "\"First Name\",\"Middle Name\",\"Last Name\",\"Home Street\",\"Home City\",\"Home State\",\"Home Postal "
    "Code\",\"Home Country\",\"Business Street\",\"Business City\",\"Business State\",\"Business Postal "
    "Code\",\"Business Country\",\"Other Street\",\"Other City\",\"Other State\",\"Other Postal Code\",\"Other "
    "Country\",\"Home Phone\",\"Home Phone 2\",\"Home Fax\",\"Business Phone\",\"Business Phone 2\",\"Business "
    "Fax\",\"Mobile Phone\",\"Car Phone\",\"Pager\",\"ISDN\",\"Telex\",\"Radio Phone\",\"E-mail Address\",\"E-mail 2 "
    "Address\",\"E-mail 3 Address\",\"Web Page\",\"Notes\",\"Categories\",\"Private\",\"Company\",\"Department\","
    "\"Office Location\",\"Job Title\",\"Nickname\",\"Spouse\",\"Birthday\",\"Anniversary\",\"Skype Name\",\"IM "
    "Address\",\"User 1\",\"User 2\",\"User 3\",\"User 4\",\"User 5\",\"User 6\",\"User 7\",\"User 8\"\r\n";

constexpr char kAdaOutlookRow[] =
    "\"Ada\",\"King\",\"Lovelace\",\"12 St James's Square\",\"London\",\"\",\"SW1Y 4JH\",\"United Kingdom\",\"1 "
    "\"\"Engine\"\" Row, Suite 2\",\"Seattle\",\"WA\",\"98101\",\"United States\",\"\",\"\",\"\",\"\",\"United "
    "States\",\"+44 (20) 79460000\",\"\",\"\",\"(206) 555-1234\",\"\",\"\",\"(425) "
    "555-0199\",\"\",\"\",\"\",\"\",\"\",\"ada@example.org\",\"\",\"ada@work.example\",\"https://example.org/ada\","
    "\"Line one\r\nLine \"\"two\"\"\",\"Business, Personal\",\"FALSE\",\"Analytical Engines\",\"R&D; "
    "Math\",\"3F\",\"Programmer\",\"Countess\",\"William\",\"12/10/1815\",\"7/8\",\"ada.l\",\"ada@im\",\"c1\",\"\","
    "\"\",\"\",\"\",\"\",\"\",\"c8\"\r\n";

constexpr char kWabExport[] =
    "\"First Name\",\"Middle Name\",\"Last Name\",\"Home Street\",\"Home City\",\"Home State\",\"Home Postal "
    "Code\",\"Home Country/Region\",\"Business Street\",\"Business City\",\"Business State\",\"Business Postal "
    "Code\",\"Business Country/Region\",\"Home Phone\",\"Home Fax\",\"Business Phone\",\"Business Fax\",\"Mobile "
    "Phone\",\"Pager\",\"E-mail Address\",\"Personal Web Page\",\"Notes\",\"Company\",\"Department\",\"Office "
    "Location\",\"Job Title\",\"Nickname\"\r\n"
    "\"Ada\",\"King\",\"Lovelace\",\"12 St James's Square\",\"London\",\"\",\"SW1Y 4JH\",\"United Kingdom\",\"1 "
    "\"\"Engine\"\" Row, Suite 2\",\"Seattle\",\"WA\",\"98101\",\"United States\",\"+44 (20) "
    "79460000\",\"\",\"(206) 555-1234\",\"\",\"(425) 555-0199\",\"\",\"ada@example.org\",\"https://example.org/ada\","
    "\"Line one\r\nLine \"\"two\"\"\",\"Analytical Engines\",\"R&D; Math\",\"3F\",\"Programmer\",\"Countess\"\r\n";

constexpr char kPalmExport[] =
    "\"Lovelace\",\"Ada\",\"Programmer\",\"Analytical Engines\",\"(206) 555-1234\",\"+44 (20) "
    "79460000\",\"\",\"(425) 555-0199\",\"ada@example.org\",\"1 \"\"Engine\"\" Row, Suite "
    "2\",\"Seattle\",\"WA\",\"98101\",\"United States\",\"c1\",\"\",\"\",\"\",\"Line one\r\nLine "
    "\"\"two\"\"\",\"FALSE\",\"Business, Personal\",\"\",\"\",\"12 St James's Square\",\"London\",\"\",\"SW1Y "
    "4JH\",\"United Kingdom\",\"\",\"\",\"\",\"\",\"United States\",\"https://example.org/ada\",\"12/10/1815\","
    "\"ada@im\",\"ada.l\"\r\n";

constexpr char kAdaCard[] =
    "BEGIN:VCARD\r\nVERSION:2.1\r\n"
    "N:Lovelace;Ada;King\r\n"
    "FN:Ada King Lovelace\r\n"
    "NICKNAME:Countess\r\n"
    "ORG:Analytical Engines;R&D\\; Math\r\n"
    "TITLE:Programmer\r\n"
    "NOTE;ENCODING=QUOTED-PRINTABLE:Line one=0D=0ALine \"two\"\r\n"
    "TEL;HOME;VOICE:+44 (20) 79460000\r\n"
    "TEL;WORK;VOICE:+1 (206) 5551234\r\n"
    "TEL;CELL;VOICE:+1 (425) 5550199\r\n"
    "ADR;HOME:;;12 St James's Square;London;;SW1Y 4JH;United Kingdom\r\n"
    "LABEL;HOME;ENCODING=QUOTED-PRINTABLE:12 St James's Square=0D=0ALondon=0D=0ASW1Y 4JH=0D=0AUnited Kingdom\r\n"
    "ADR;WORK:;;1 \"Engine\" Row, Suite 2;Seattle;WA;98101;United States\r\n"
    "LABEL;WORK;ENCODING=QUOTED-PRINTABLE:1 \"Engine\" Row, Suite 2=0D=0ASeattle, WA  98101\r\n"
    "URL:https://example.org/ada\r\n"
    "BDAY:18151210\r\n"
    "EMAIL;PREF;INTERNET:ada@work.example\r\n"
    "REV:20260101T000000Z\r\n"
    "END:VCARD\r\n\r\n";

AbItem ada() {
  AbItem item = blank_contact();
  set_text(item.szFirstName, "Ada");
  set_text(item.szMiddleName, "King");
  set_text(item.szLastName, "Lovelace");
  set_text(item.szStreet[0], "12 St James's Square");
  set_text(item.szCity[0], "London");
  set_text(item.szPostalCode[0], "SW1Y 4JH");
  set_text(item.szCountry[0], "United Kingdom");
  set_text(item.szStreet[1], "1 \"Engine\" Row, Suite 2");
  set_text(item.szCity[1], "Seattle");
  set_text(item.szState[1], "WA");
  set_text(item.szPostalCode[1], "98101");
  set_text(item.szCountry[1], "United States");
  set_text(item.szCountry[2], "United States");
  item.nPhoneCountry[0] = 44;
  set_text(item.szPhoneArea[0], "20");
  set_text(item.szPhone[0], "79460000");
  item.nPhoneCountry[3] = 1;
  set_text(item.szPhoneArea[3], "206");
  set_text(item.szPhone[3], "5551234");
  item.nPhoneCountry[6] = 1;
  set_text(item.szPhoneArea[6], "425");
  set_text(item.szPhone[6], "5550199");
  set_text(item.szEmail[0], "ada@example.org");
  set_text(item.szEmail[2], "ada@work.example");
  item.nDefaultEmail = 2;
  set_text(item.szWebPage, "https://example.org/ada");
  set_text(item.szCategories, "Business, Personal");
  set_text(item.szCompany, "Analytical Engines");
  set_text(item.szDepartment, "R&D; Math");
  set_text(item.szOffice, "3F");
  set_text(item.szJobTitle, "Programmer");
  set_text(item.szNickname, "Countess");
  set_text(item.szSpouse, "William");
  item.nBirthMonth = 12, item.nBirthDay = 10, item.nBirthYear = 1815;
  item.nAnnivMonth = 7, item.nAnnivDay = 8, item.nAnnivYear = 0;
  set_text(item.szSkypeName, "ada.l");
  set_text(item.szIMAddress, "ada@im");
  set_text(item.szCustom1to4[0], "c1");
  set_text(item.szCustom5to8[3], "c8");
  return item;
}

// A clock whose tick count moves on by step milliseconds each time it is read.
class AdvancingClock : public ManualClock {
 public:
  explicit AdvancingClock(uint64_t step) : step_(step) {}
  uint64_t monotonic_ms() const override { return now_ += step_; }

 private:
  uint64_t step_;
  mutable uint64_t now_ = 5000;
};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { make_book(book_); }

  int run(int format, std::string& out, const ExportClocks* given = nullptr) {
    ExportClocks clocks;
    clocks.clock = &clock_;
    clocks.start_tick = static_cast<uint32_t>(clock_.monotonic_ms());
    ExportBytes bytes;
    message_[0] = '\0';
    int count = export_abook(&us_installation(), nullptr, book_, format, given != nullptr ? *given : clocks, bytes,
                             message_, sizeof message_);
    out = text_of(bytes);
    return count;
  }

  AbookData book_;
  ManualClock clock_;
  char message_[kExportMessageSize];
};

TEST_F(ExportTest, EveryFormatWritesTheDocumentedBytes) {
  book_.web.record.nDateFormat = 1;  // month first
  add_contact(book_, ada(), "Line one\r\nLine \"two\"");
  const struct {
    int format;
    std::string expected;
  } cases[] = {
      {kExportOutlook, std::string(kOutlookHeader) + kAdaOutlookRow},
      {kExportWab, kWabExport},
      {kExportPalm, kPalmExport},
      {kExportOwn, std::string(kOutlookHeader) + kAdaOutlookRow},
      {kExportVcard, kAdaCard},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.format, out), 1) << c.format;
    EXPECT_EQ(out, c.expected) << "format " << c.format;
  }
}

// A card's REV is when its contact changed, so an unchanged book exports to
// the same bytes at any time; a record without a valid stamp falls back to
// the export time.
TEST_F(ExportTest, VcardRevisionIsTheTimeOfTheExport) {
  // Whatever the contact's own stamp, REV is the export's UTC time.
  const ContactTime stamps[] = {{3, 14, 2025, 9, 26, 53}, {0, 0, 0, 0, 0, 0}, {13, 1, 2025, 0, 0, 0}};
  for (const ContactTime& modified : stamps) {
    make_book(book_);
    AbItem item = ada();
    item.stModified = modified;
    add_contact(book_, item);
    std::string out;
    ASSERT_EQ(run(kExportVcard, out), 1);
    EXPECT_NE(out.find("REV:20260101T000000Z\r\n"), std::string::npos) << out;
  }
  std::string later;
  clock_.advance_ms(26 * 3600 * 1000 + 61 * 1000);
  ASSERT_EQ(run(kExportVcard, later), 1);
  EXPECT_NE(later.find("REV:20260102T020101Z\r\n"), std::string::npos) << later;
}

TEST_F(ExportTest, EmptyBookIsTheHeaderRowAlone) {
  std::string out;
  EXPECT_EQ(run(kExportOutlook, out), 0);
  EXPECT_EQ(out, kOutlookHeader);
  EXPECT_EQ(run(kExportPalm, out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(ExportTest, DatesFollowTheBookOrderAndYearlessDatesAreMonthFirst) {
  const struct {
    int date_format;
    int year;
    const char* expected;
  } cases[] = {
      {1, 1970, "\"7/3/1970\""}, {0, 1970, "\"3/7/1970\""}, {0, 0, "\"7/3\""}, {1, 0, "\"7/3\""},
      {0, -1, "\"7/3\""},  // month and day set, year unset: not a negative year
  };
  for (const auto& c : cases) {
    make_book(book_);
    book_.web.record.nDateFormat = c.date_format;
    AbItem item = blank_contact();
    item.nBirthMonth = 7, item.nBirthDay = 3, item.nBirthYear = c.year;
    add_contact(book_, item);
    std::string out;
    ASSERT_EQ(run(kExportPalm, out), 1);
    EXPECT_NE(out.find(std::string(",") + c.expected + ","), std::string::npos) << c.date_format << " " << c.year;
  }
}

TEST_F(ExportTest, PrivateContactsOnlyWhenTheBookShowsThem) {
  AbItem open = blank_contact(), hidden = blank_contact();
  set_text(open.szLastName, "Open");
  set_text(hidden.szLastName, "Hidden");
  hidden.bPrivate = 1;
  add_contact(book_, open);
  add_contact(book_, hidden);
  for (int format = kExportOutlook; format <= kExportVcard; ++format) {
    std::string out;
    book_.header.bShowingPrivate = 0;
    EXPECT_EQ(run(format, out), 1) << format;
    EXPECT_EQ(out.find("Hidden"), std::string::npos) << format;
    EXPECT_NE(out.find("Open"), std::string::npos) << format;
    book_.header.bShowingPrivate = 1;
    EXPECT_EQ(run(format, out), 2) << format;
    EXPECT_NE(out.find("Hidden"), std::string::npos) << format;
  }
}

TEST_F(ExportTest, TimeLimitStopsAfterEveryTenthContact) {
  for (int i = 0; i < 25; ++i) add_contact(book_, ada());
  AdvancingClock slow(5);
  const struct {
    int format;
    int limit_ms;
    int count;
    const char* message;
  } cases[] = {
      {kExportOutlook, 1, -1,
       "Maximum execution time of export exceeded (0 : 10).<br>Increase the server timeout or use the Kesto Address "
       "Book Client to export."},
      {kExportVcard, 1, -1,
       "Maximum execution time of VCF export exceeded (0 : 10).<br>Increase the server timeout or use the Kesto "
       "Address Book Client to export."},
      {kExportWab, 180000, 25, ""},
  };
  for (const auto& c : cases) {
    ExportClocks clocks;
    clocks.clock = &slow;
    clocks.start_tick = static_cast<uint32_t>(slow.monotonic_ms());
    clocks.limit_ms = c.limit_ms;
    std::string out;
    EXPECT_EQ(run(c.format, out, &clocks), c.count) << c.format;
    EXPECT_STREQ(message_, c.message) << c.format;
  }
  // Past the limit from the start, still ten are written; the limit is
  // printed in whole seconds.
  ExportClocks clocks;
  clocks.clock = &slow;
  clocks.start_tick = static_cast<uint32_t>(slow.monotonic_ms()) - 200000;
  clocks.limit_ms = 180000;
  std::string out;
  EXPECT_EQ(run(kExportOutlook, out, &clocks), -1);
  EXPECT_NE(std::string(message_).find("(180 : 10)"), std::string::npos) << message_;
}

TEST_F(ExportTest, UnknownFormatIsRefused) {
  for (int format : {-1, 5, 99}) {
    std::string out;
    EXPECT_EQ(run(format, out), -1);
    EXPECT_STREQ(message_, "Unknown export format");
  }
}

TEST(QuotedPrintable, LinesStayWithinSeventyFiveCharactersAndEscapesStayWhole) {
  const std::string a72(72, 'a'), a73(73, 'a'), a74(74, 'a'), a75(75, 'a');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {a75, a75},
      {std::string(200, 'a'), a75 + "=\r\n" + a75 + "=\r\n" + std::string(50, 'a')},
      {a74 + "=", a74 + "=\r\n=3D"},
      {a73 + "\n", a73 + "=\r\n=0A"},
      {a73 + "b\r", a73 + "b=\r\n=0D"},
      {a72 + "=b" + a75, a72 + "=3D=\r\nb" + a74 + "=\r\na"},
      {"x=y\r\nz", "x=3Dy=0D=0Az"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ExportBytes out;
    ASSERT_TRUE(append_quoted_printable(c.text, out));
    EXPECT_EQ(text_of(out), c.expected) << c.text;
  }
}

TEST_F(ExportTest, VcardKeepsEveryValueOnItsOwnLine) {
  AbItem item = blank_contact();
  set_text(item.szLastName, "Semi;colon\\back");
  set_text(item.szFirstName, "Eve");
  set_text(item.szJobTitle, "Boss\r\nEND:VCARD\r\nBEGIN:VCARD");
  set_text(item.szStreet[2], "PO Box 1\r\nBuilding 2");
  set_text(item.szCity[2], "Oslo");
  set_text(item.szCountry[2], "Norway");
  item.nPhoneCountry[11] = 1;
  set_text(item.szPhone[11], "5551234");  // Radio: no vCard type
  add_contact(book_, item);
  std::string out;
  ASSERT_EQ(run(kExportVcard, out), 1);
  EXPECT_NE(out.find("N:Semi\\;colon\\\\back;Eve;\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TITLE;ENCODING=QUOTED-PRINTABLE:Boss=0D=0AEND:VCARD=0D=0ABEGIN:VCARD\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ADR;POSTAL;ENCODING=QUOTED-PRINTABLE:;;PO Box 1=0D=0ABuilding 2;Oslo;;;Norway\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("TEL"), std::string::npos);
  // Exactly one card: no line of the output begins a card but the first.
  EXPECT_EQ(out.find("\r\nBEGIN:VCARD"), std::string::npos);
}

}  // namespace
}  // namespace voxal
