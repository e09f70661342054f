/*
 * Pins down how stored contact data turns into text and back. format_phone and
 * format_contact_phone write a phone relative to the viewer's home country, and parse_phone splits
 * typed text into country id, area code and number. format_address and format_display_name lay out
 * addresses and names. ColumnTest adds contacts to a fresh AbookData and reads column_label,
 * column_text and make_map_link by column number. SortKeyTest builds one ContactSortKey per
 * contact and stable-sorts the keys with ContactKeyOrder. Every viewer is a HomeCountry built from
 * an Installation, and several tests format for one viewer and then parse or sort for another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/web/contact_format.h"

namespace voxal {
namespace {

// Builds a viewer as DetailsTest does, from an installation's default country id and area code.
HomeCountry viewer(int id, const char* area) {
  Installation installation;
  installation.nDefaultCountryCode = id;
  std::strcpy(installation.szDefaultAreaCode, area);
  return get_home_country(&installation, nullptr);
}

// Globals built during static initialisation, before any test runs, so every test can compare the
// output for several viewers.
const HomeCountry kUsViewer = viewer(1, "206");
const HomeCountry kUkViewer = viewer(44, "20");
const HomeCountry kCanadaViewer = viewer(107, "416");
const HomeCountry kGermanViewer = viewer(49, "30");

AbItem empty_contact() {
  AbItem item;
  ContactTexts texts;
  EXPECT_TRUE(initialize_new_abitem(item, texts));
  return item;
}

// Fills the five parts of one address slot; only slots 0 to 2 are formatted, as OnlySlotsZeroToTwo
// shows.
void set_address(AbItem& item, int slot, const char* street, const char* city, const char* state, const char* postal,
                 const char* country) {
  std::strcpy(item.szStreet[slot], street);
  std::strcpy(item.szCity[slot], city);
  std::strcpy(item.szState[slot], state);
  std::strcpy(item.szPostalCode[slot], postal);
  std::strcpy(item.szCountry[slot], country);
}

// --- Phones as shown. ---

struct PhoneCase {
  int country_id;
  const char* area;
  const char* number;
  const char* us;  // as a viewer in the United States sees it
  const char* uk;
  const char* canada;
};

// Each row is formatted for three viewers. A viewer whose own code matches drops the prefix: id 1
// and the other ids with code 1 (107, 101, 121, 124) show no "+1" to the US or Canadian viewer,
// but do to the British one. A seven-character all-digit number gains a hyphen after three digits;
// other numbers keep their text. The area sits in parentheses unless empty. Id -1 means no prefix
// at all, and 0 and unknown ids fall back to code 1.
const PhoneCase kPhoneCases[] = {
    {1, "206", "5551234", "(206) 555-1234", "+1 (206) 555-1234", "(206) 555-1234"},
    {107, "416", "5550000", "(416) 555-0000", "+1 (416) 555-0000", "(416) 555-0000"},
    {101, "264", "4971234", "(264) 497-1234", "+1 (264) 497-1234", "(264) 497-1234"},
    {121, "787", "5551234", "(787) 555-1234", "+1 (787) 555-1234", "(787) 555-1234"},
    {124, "671", "4771234", "(671) 477-1234", "+1 (671) 477-1234", "(671) 477-1234"},
    {44, "20", "7946 0000", "+44 (20) 7946 0000", "(20) 7946 0000", "+44 (20) 7946 0000"},
    {705, "727", "2501234", "+7 (727) 250-1234", "+7 (727) 250-1234", "+7 (727) 250-1234"},
    {7, "495", "1234567", "+7 (495) 123-4567", "+7 (495) 123-4567", "+7 (495) 123-4567"},
    {6101, "", "91621234", "+61 91621234", "+61 91621234", "+61 91621234"},
    {61, "2", "98765432", "+61 (2) 98765432", "+61 (2) 98765432", "+61 (2) 98765432"},
    {5399, "99", "1234", "+53 (99) 1234", "+53 (99) 1234", "+53 (99) 1234"},
    {53, "7", "8321234", "+53 (7) 832-1234", "+53 (7) 832-1234", "+53 (7) 832-1234"},
    {2691, "", "7731234", "+269 773-1234", "+269 773-1234", "+269 773-1234"},
    {269, "", "269611234", "+269 269611234", "+269 269611234", "+269 269611234"},
    {5901, "", "590123456", "+590 590123456", "+590 590123456", "+590 590123456"},
    {379, "06", "69881022", "+39 (06) 69881022", "+39 (06) 69881022", "+39 (06) 69881022"},
    {39, "02", "1234 5678", "+39 (02) 1234 5678", "+39 (02) 1234 5678", "+39 (02) 1234 5678"},
    {49, "30", "1234567", "+49 (30) 123-4567", "+49 (30) 123-4567", "+49 (30) 123-4567"},
    {33, "1", "42 68 53 00", "+33 (1) 42 68 53 00", "+33 (1) 42 68 53 00", "+33 (1) 42 68 53 00"},
    {81, "3", "3211 4111", "+81 (3) 3211 4111", "+81 (3) 3211 4111", "+81 (3) 3211 4111"},
    {86, "10", "12345678", "+86 (10) 12345678", "+86 (10) 12345678", "+86 (10) 12345678"},
    {353, "1", "6761234", "+353 (1) 676-1234", "+353 (1) 676-1234", "+353 (1) 676-1234"},
    {998, "71", "1234567", "+998 (71) 123-4567", "+998 (71) 123-4567", "+998 (71) 123-4567"},
    {880, "", "", "", "", ""},  // nothing to show, so no prefix either
    {44, "", "  7946   0000 ", "+44 7946 0000", "7946 0000", "+44 7946 0000"},
    {-1, "206", "5551234", "(206) 555-1234", "(206) 555-1234", "(206) 555-1234"},
    {-1, "", "12345678", "12345678", "12345678", "12345678"},
    {1, "", "555123a", "555123a", "+1 555123a", "555123a"},
    {1, "", "55512345", "55512345", "+1 55512345", "55512345"},
    {9999, "206", "5551234", "(206) 555-1234", "+1 (206) 555-1234", "(206) 555-1234"},  // unknown id: code 1
    {0, "", "5551234", "555-1234", "+1 555-1234", "555-1234"},
    // Blank runs are collapsed across the pieces of the phone, not within each.
    {44, " 20 ", "\t7946\r\n0000", "+44 ( 20 ) 7946 0000", "( 20 ) 7946 0000", "+44 ( 20 ) 7946 0000"},
    {1, " ", "5551234", "( ) 555-1234", "+1 ( ) 555-1234", "( ) 555-1234"},
    {1, "", "   ", "", "+1", ""},
};

// format_phone replaces shown on every call, so one string serves the whole table. A number of
// only blanks collapses to nothing but still counts as present, so the British viewer sees a bare
// "+1", while an empty number gives no prefix at all.
TEST(FormatPhone, WrittenRelativeToTheViewersCountry) {
  std::string shown;
  for (const PhoneCase& c : kPhoneCases) {
    SCOPED_TRACE(testing::Message() << c.country_id << " (" << c.area << ") " << c.number);
    format_phone(kUsViewer, c.country_id, c.area, c.number, shown);
    EXPECT_EQ(shown, c.us);
    format_phone(kUkViewer, c.country_id, c.area, c.number, shown);
    EXPECT_EQ(shown, c.uk);
    format_phone(kCanadaViewer, c.country_id, c.area, c.number, shown);
    EXPECT_EQ(shown, c.canada);
  }
}

// Only phone slots 0 to 11 exist. Slot 12 or -1 empties the output, which starts as "stale" to
// prove it is overwritten.
TEST(FormatPhone, ContactSlotsOutsideTwelveAreEmpty) {
  AbItem item = empty_contact();
  item.nPhoneCountry[11] = 44;
  std::strcpy(item.szPhone[11], "79460000");
  std::string shown = "stale";
  format_contact_phone(kUsViewer, item, 11, shown);
  EXPECT_EQ(shown, "+44 79460000");
  format_contact_phone(kUsViewer, item, 12, shown);
  EXPECT_EQ(shown, "");
  format_contact_phone(kUsViewer, item, -1, shown);
  EXPECT_EQ(shown, "");
}

// --- Phones parsed from typed text. ---

struct ParseCase {
  const char* why;
  const HomeCountry* viewer;
  std::string text;
  int country_id;
  std::string area;
  std::string number;
};

// Text with no digit becomes the number, with blanks collapsed and cut to 31. A parenthesised
// first token, even glued to the number, is the area and keeps the viewer's country. One token of
// "+code", a separator and digits yields that country; without the separator it stays one number.
// Ten digits with separators split 3/7 with hyphens removed. Seven bare digits get the home area,
// and outside code 1 so do digits followed by x and an extension. Only the first 500 characters
// are read, and a NUL ends the text.
const ParseCase kParseCases[] = {
    {"parentheses, two tokens", &kUsViewer, "(206) 555-1234", 1, "206", "555-1234"},
    {"parentheses keep the viewer's country", &kUkViewer, "(206) 555-1234", 44, "206", "555-1234"},
    {"parentheses glued to the number", &kUsViewer, "(206)555-1234", 1, "206", "555-1234"},
    {"white space only", &kUsViewer, " \t  ", 1, "", ""},
    {"no digit: the text is the number", &kUsViewer, "ask  reception", 1, "", "ask reception"},
    {"no digit, cut to 31", &kUsViewer, std::string(40, 'z'), 1, "", std::string(31, 'z')},
    {"one token with a code", &kUsViewer, "+44-2079460000", 44, "", "2079460000"},
    {"one token, plus without separator", &kUsViewer, "+442079460000", 1, "", "+442079460000"},
    {"one token of ten digits", &kUsViewer, "206-555-1234", 1, "206", "5551234"},
    {"ten digits and a letter", &kUsViewer, "2065551234x", 1, "", "2065551234x"},
    {"seven local digits get the home area", &kUsViewer, "5551234", 1, "206", "5551234"},
    {"four characters are not local", &kUsViewer, "1234", 1, "", "1234"},
    {"local outside code 1: no letter", &kUkViewer, "79460000", 44, "20", "79460000"},
    {"local outside code 1: extension x", &kUkViewer, "7946000x12", 44, "20", "7946000x12"},
    {"not local: leading x", &kUkViewer, "x7946000", 44, "", "x7946000"},
    {"not local: other letters", &kUkViewer, "7946000ext", 44, "", "7946000ext"},
    {"two tokens with a code", &kUsViewer, "+49 301234567", 49, "", "301234567"},
    {"two tokens, ten digits after the code", &kUsViewer, "+44 2079460000", 44, "207", "9460000"},
    {"two tokens: area and number", &kUkViewer, "0171 1234567", 44, "0171", "1234567"},
    {"two tokens, seven-digit first: one number", &kUsViewer, "5551234 ext12", 1, "206", "5551234 ext12"},
    {"two tokens, unknown code is an area", &kUsViewer, "+999 1234", 1, "+999", "1234"},
    {"three tokens with a code", &kUsViewer, "+44 20 7946 0000", 44, "20", "7946 0000"},
    {"three tokens, code without plus", &kUsViewer, "44 20 7946 0000", 44, "20", "7946 0000"},
    {"three tokens, parenthesised area", &kUsViewer, "(206) 555 1234", 1, "206", "5551234"},
    {"three tokens of 3, 3 and 4 digits are no code", &kUsViewer, "353 555 1234", 1, "353", "5551234"},
    {"three tokens, leading zero is no code", &kUkViewer, "0049 30 1234567", 44, "0049", "30 1234567"},
    {"three tokens, no digit in the first", &kUsViewer, "tel 555 1234", 1, "", "tel 555 1234"},
    {"three tokens, code 1 for a British viewer", &kUkViewer, "1 206 555 1234", 1, "206", "555 1234"},
    {"code 1 for a Canadian viewer is Canada", &kCanadaViewer, "1 416 555 1234", 107, "416", "555 1234"},
    {"a parenthesised area loses them", &kUkViewer, "(1) 5551234", 44, "1", "5551234"},
    {"area cut to 15", &kUsViewer, "123456789012345678 55", 1, "123456789012345", "55"},
    {"number cut to 31", &kUkViewer, "20 " + std::string(40, '9'), 44, "20", std::string(31, '9')},
    {"text beyond 500 characters is ignored", &kUsViewer, "5551234" + std::string(493, ' ') + "999", 1, "206",
     "5551234"},
    {"a NUL ends the text", &kUsViewer, std::string("5551234\0 99", 11), 1, "206", "5551234"},
};

// With two or three tokens, a leading code (with or without plus) sets the country, and ten digits
// after it split 3/7. An unknown "+999" or a first token starting with zero becomes the area
// instead, and other first tokens are the area too. A seven-digit first token makes the whole text
// the number. Code 1 gives id 1 for the US and British viewers but the viewer's own id 107 for the
// Canadian one. The area is cut to 15 and the number to 31.
TEST(ParsePhone, EachRuleOfTheSplit) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.why);
    ParsedPhone phone = parse_phone(*c.viewer, c.text);
    EXPECT_EQ(phone.country_id, c.country_id);
    EXPECT_EQ(phone.area_code, c.area);
    EXPECT_EQ(phone.number, c.number);
  }
}

// A phone written with its calling code, as export writes it, comes back
// with the same country wherever the code leaves no doubt for the reader.
TEST(ParsePhone, CallingCodesComeBackAsTheSameCountry) {
  // Codes shared by several ids, such as +1, +7, +61, +39 and +53, must each resolve to the one id
  // listed, and for +1 the answer depends on the reader.
  struct Case {
    const HomeCountry* viewer;
    const char* text;
    int country_id;
  };
  const Case cases[] = {
      {&kUsViewer, "+1 (206) 5551234", 1},       // not Anguilla, the first entry with code 1
      {&kUkViewer, "+1 (206) 5551234", 1},       // a foreign viewer reads +1 as the United States
      {&kCanadaViewer, "+1 (416) 5550000", 107}, // a Canadian's own code is Canada
      {&kUsViewer, "+1 (206) 555-1234", 1},
      {&kUkViewer, "+7 (495) 1234567", 7},       // Russia, not Kazakhstan
      {&kUsViewer, "+61 (2) 98765432", 61},      // Australia, not the Cocos Islands
      {&kUsViewer, "+590 (590) 123456", 590},    // Guadeloupe, whose id is the code
      {&kUsViewer, "+39 (06) 69881022", 39},     // Italy, not Vatican City
      {&kUsViewer, "+53 (7) 8321234", 53},       // Cuba, not Guantanamo Bay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_phone(*c.viewer, c.text).country_id, c.country_id);
  }
}

// Formats each stored phone for a reader and parses the shown text back with the same reader; the
// id and area must match exactly. For the British reader, (44, "20", "7946 0000") is shown as
// "(20) 7946 0000" and gets its country back from the reader.
TEST(ParsePhone, ShownPhonesParseBackToTheirParts) {
  struct Stored {
    int country_id;
    const char* area;
    const char* number;
  };
  const Stored phones[] = {
      {1, "206", "5551234"}, {44, "20", "7946 0000"}, {7, "495", "1234567"},
      {61, "2", "98765432"}, {49, "30", "12345678"},  {590, "590", "123456"},
  };
  for (const HomeCountry* reader : {&kUsViewer, &kUkViewer}) {
    for (const Stored& stored : phones) {
      std::string shown;
      format_phone(*reader, stored.country_id, stored.area, stored.number, shown);
      SCOPED_TRACE(shown);
      ParsedPhone parsed = parse_phone(*reader, shown);
      EXPECT_EQ(parsed.country_id, stored.country_id);
      EXPECT_STREQ(parsed.area_code, stored.area);
      std::string digits;
      // Hyphens are stripped before comparing because parse_phone can keep the one format_phone
      // inserted, as "(206) 555-1234" parses to number "555-1234".
      for (char c : std::string(parsed.number)) {
        if (c != '-') digits += c;
      }
      EXPECT_EQ(digits, stored.number);
    }
  }
}

// --- Addresses. ---

struct AddressCase {
  const char* why;
  const char* street;
  const char* city;
  const char* state;
  const char* postal;
  const char* country;
  const char* for_us;  // as a viewer in the United States sees it
  const char* for_uk;
};

// Three layouts appear: "city, state", two spaces, postal code (United States, Canada, Japan,
// Australia); postal code, two spaces, "city, state" (Germany); and one part per line (United
// Kingdom). The country line is dropped when it names the viewer's own country, including "U.S.A."
// for the US viewer. An empty or unknown country takes the viewer's layout with no country line.
// Missing parts leave no blank lines or stray commas, and a country alone gives empty text.
const AddressCase kAddressCases[] = {
    {"United States", "1 Main St", "Springfield", "IL", "62701", "United States",
     "1 Main St\r\nSpringfield, IL  62701", "1 Main St\r\nSpringfield, IL  62701\r\nUnited States"},
    {"another name of the United States", "1 Main St", "Springfield", "IL", "62701", "U.S.A.",
     "1 Main St\r\nSpringfield, IL  62701", "1 Main St\r\nSpringfield, IL  62701\r\nU.S.A."},
    {"Canada", "100 Queen St W", "Toronto", "ON", "M5H 2N2", "Canada",
     "100 Queen St W\r\nToronto, ON  M5H 2N2\r\nCanada", "100 Queen St W\r\nToronto, ON  M5H 2N2\r\nCanada"},
    {"Japan", "1-1 Chiyoda", "Chiyoda-ku", "Tokyo", "100-0001", "japan",
     "1-1 Chiyoda\r\nChiyoda-ku, Tokyo  100-0001\r\njapan", "1-1 Chiyoda\r\nChiyoda-ku, Tokyo  100-0001\r\njapan"},
    {"Australia", "1 George St", "Sydney", "NSW", "2000", "Australia",
     "1 George St\r\nSydney, NSW  2000\r\nAustralia", "1 George St\r\nSydney, NSW  2000\r\nAustralia"},
    {"United Kingdom", "10 Downing St", "London", "Greater London", "SW1A 2AA", "United Kingdom",
     "10 Downing St\r\nLondon\r\nGreater London\r\nSW1A 2AA\r\nUnited Kingdom",
     "10 Downing St\r\nLondon\r\nGreater London\r\nSW1A 2AA"},
    {"Germany", "Unter den Linden 1", "Berlin", "BE", "10117", "Germany",
     "Unter den Linden 1\r\n10117  Berlin, BE\r\nGermany", "Unter den Linden 1\r\n10117  Berlin, BE\r\nGermany"},
    {"no country: the viewer's layout", "1 Main St", "Springfield", "IL", "62701", "",
     "1 Main St\r\nSpringfield, IL  62701", "1 Main St\r\nSpringfield\r\nIL\r\n62701"},
    {"unknown country: the viewer's layout", "1 Main St", "Springfield", "IL", "62701", "Atlantis",
     "1 Main St\r\nSpringfield, IL  62701", "1 Main St\r\nSpringfield\r\nIL\r\n62701"},
    {"parts missing", "", "Berlin", "", "10117", "Germany", "10117  Berlin\r\nGermany", "10117  Berlin\r\nGermany"},
    {"only a state", "", "", "Ontario", "", "Canada", "Ontario\r\nCanada", "Ontario\r\nCanada"},
    {"a street of two lines", "Building 4\r\n1 Main St", "Springfield", "", "", "United States",
     "Building 4\r\n1 Main St\r\nSpringfield", "Building 4\r\n1 Main St\r\nSpringfield\r\nUnited States"},
    {"only a country", "", "", "", "", "Germany", "", ""},
    {"empty", "", "", "", "", "", "", ""},
};

// The output string is reused, so each call must replace what the previous one wrote.
TEST(FormatAddress, LaidOutByCountryForTwoViewers) {
  std::string text;
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.why);
    AbItem item = empty_contact();
    set_address(item, 1, c.street, c.city, c.state, c.postal, c.country);
    format_address(kUsViewer, item, 1, text);
    EXPECT_EQ(text, c.for_us);
    format_address(kUkViewer, item, 1, text);
    EXPECT_EQ(text, c.for_uk);
  }
}

// Matching the home country ignores letter case: "GERMANY" disappears for the German viewer but
// stays, as written, for the Canadian one.
TEST(FormatAddress, HomeCountryLineIsLeftOutWhateverItsCase) {
  AbItem item = empty_contact();
  set_address(item, 0, "Unter den Linden 1", "Berlin", "", "10117", "GERMANY");
  std::string text;
  format_address(kGermanViewer, item, 0, text);
  EXPECT_EQ(text, "Unter den Linden 1\r\n10117  Berlin");
  format_address(kCanadaViewer, item, 0, text);
  EXPECT_EQ(text, "Unter den Linden 1\r\n10117  Berlin\r\nGERMANY");
}

// Slot numbers outside 0 to 2 give empty text rather than another slot's address.
TEST(FormatAddress, OnlySlotsZeroToTwo) {
  AbItem item = empty_contact();
  for (int slot = 0; slot < 3; ++slot) set_address(item, slot, "1 Main St", "Springfield", "IL", "62701", "");
  std::string text;
  for (int slot : {-1, 3, 100}) {
    format_address(kUsViewer, item, slot, text);
    EXPECT_EQ(text, "") << slot;
  }
  format_address(kUsViewer, item, 2, text);
  EXPECT_EQ(text, "1 Main St\r\nSpringfield, IL  62701");
}

// --- Display names. ---

TEST(DisplayName, FirstMiddleLastOrLastFirst) {
  struct Case {
    const char* first;
    const char* middle;
    const char* last;
    int order;
    const char* expected;
  };
  // Order 0 gives first, middle, last. Any other order value, 1 or 7, gives "Last, First Middle",
  // and the comma stays even when a side is empty ("Smith," and ", John"). Parts are trimmed and
  // empty parts add no space, so a middle name of only a newline vanishes.
  const Case cases[] = {
      {"John", "Q", "Smith", 0, "John Q Smith"},
      {"John", "Q", "Smith", 1, "Smith, John Q"},
      {"John", "", "Smith", 0, "John Smith"},
      {"John", "", "Smith", 7, "Smith, John"},
      {"", "", "Smith", 1, "Smith,"},
      {"John", "", "", 1, ", John"},
      {"John", "", "", 0, "John"},
      {"  John \t", "\n", " Smith  ", 0, "John Smith"},
      {"", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    AbItem item = empty_contact();
    std::strcpy(item.szFirstName, c.first);
    std::strcpy(item.szMiddleName, c.middle);
    std::strcpy(item.szLastName, c.last);
    item.nNameOrder = c.order;
    EXPECT_EQ(format_display_name(item), c.expected) << c.first << "|" << c.middle << "|" << c.last;
  }
}

// --- The column catalogue. ---

class ColumnTest : public ::testing::Test {
 protected:
  // Same label setup as DetailsTest; no viewer is stored because each call names one, kUsViewer by
  // default.
  void SetUp() override {
    registry_clear();
    initialize_web_settings(book_.web);
    for (int slot = 0; slot < 3; ++slot) default_address_label(slot, book_.header.szAddressLabel[slot]);
    for (int slot = 0; slot < 3; ++slot) default_email_label(slot, book_.header.szEmailLabel[slot]);
    for (int slot = 0; slot < 12; ++slot) default_phone_label(slot, book_.header.szPhoneLabel[slot]);
    for (int slot = 0; slot < 8; ++slot) default_custom_label(slot, book_.header.szCustomLabel[slot]);
  }
  void TearDown() override { registry_clear(); }

  // Appends without clearing, so the returned index is the new contact's position; the note length
  // includes its NUL.
  size_t add(const AbItem& item, const std::string& note = "") {
    EXPECT_TRUE(append_contact(book_, item, note.c_str(), note.size() + 1, nullptr, 0, "test"));
    return book_.contacts.size() - 1;
  }
  // Seeds the output with "stale", so a column that left it untouched would fail any expectation
  // other than "stale".
  std::string cell(size_t index, int column, const HomeCountry& who = kUsViewer) {
    std::string text = "stale";
    column_text(who, book_, index, column, text);
    return text;
  }
  std::string label(int column, bool list_form = false) {
    std::string text = "stale";
    column_label(book_, column, list_form, text);
    return text;
  }
  // A contact touching every column. Slot 1 is the default address and slot 2 the default e-mail.
  // The four shown phones point at slots 6, 0, 6 and 11, and slot 11 is empty.
  AbItem full_contact() {
    AbItem item = empty_contact();
    std::strcpy(item.szFirstName, "John");
    std::strcpy(item.szMiddleName, "Q");
    std::strcpy(item.szLastName, "Smith");
    set_address(item, 0, "1 Main St", "Springfield", "IL", "62701", "United States");
    set_address(item, 1, "Unter den Linden 1", "Berlin", "BE", "10117", "Germany");
    item.nDefaultAddress = 1;
    std::strcpy(item.szEmail[0], "john@home.example");
    std::strcpy(item.szEmail[2], "js@other.example");
    item.nDefaultEmail = 2;
    item.nPhoneCountry[0] = 1;
    std::strcpy(item.szPhoneArea[0], "206");
    std::strcpy(item.szPhone[0], "5551234");
    item.nPhoneCountry[6] = 44;
    std::strcpy(item.szPhone[6], "7700 900123");
    item.nShownPhone[0] = 6;
    item.nShownPhone[1] = 0;
    item.nShownPhone[2] = 6;
    item.nShownPhone[3] = 11;
    std::strcpy(item.szWebPage, "www.example.com");
    std::strcpy(item.szCategories, "Business, Golf");
    item.bPrivate = 1;
    std::strcpy(item.szCompany, "Acme");
    std::strcpy(item.szJobTitle, "Engineer");
    std::strcpy(item.szDepartment, "R&D");
    std::strcpy(item.szOffice, "B4");
    std::strcpy(item.szNickname, "Jack");
    std::strcpy(item.szSpouse, "Jane");
    item.nBirthMonth = 3;
    item.nBirthDay = 14;
    item.nBirthYear = 1971;
    item.nAnnivMonth = 6;
    item.nAnnivDay = 1;
    item.nAnnivYear = 0;
    std::strcpy(item.szSkypeName, "jsmith");
    std::strcpy(item.szIMAddress, "js@im.example");
    std::strcpy(item.szCustom1to4[0], "c1");
    std::strcpy(item.szCustom1to4[3], "c4");
    std::strcpy(item.szCustom5to8[0], "c5");
    std::strcpy(item.szCustom5to8[3], "c8");
    std::strcpy(item.szModifiedBy, "ann");
    return item;
  }

  AbookData book_;
};

// Column numbers as the cases show them: 0 to 3 names, 4 to 7 default and per-slot addresses, 8 to
// 11 e-mails, 12 to 15 the four shown phones, and 16 to 27 phone slots 0 to 11. 42 to 45 and 69 to
// 72 are the custom fields, and 46 to 65 give street, city, state, postal code and country, each
// as default then slots. 66 to 68 are the dates and the author. Slot columns join the slot label
// and a kind word.
TEST_F(ColumnTest, LabelsNameEveryColumnWithTheBooksSlotLabels) {
  const std::pair<int, const char*> cases[] = {
      {0, "Name (Last, First)"}, {1, "Name (First Last)"},  {2, "Last Name"},
      {3, "First Name"},         {4, "Default Address"},    {5, "Home Address"},
      {6, "Business Address"},   {7, "Other Address"},      {8, "Default E-mail"},
      {9, "Home E-mail"},        {11, "Other E-mail"},      {12, "Primary Phone"},
      {13, "Secondary Phone"},   {14, "Third Phone"},       {15, "Fourth Phone"},
      {16, "Home Phone"},        {22, "Mobile Phone"},      {27, "Radio Phone"},
      {28, "Web Page Address"},  {29, "Notes"},             {30, "Categories"},
      {31, "Private"},           {32, "Company"},           {33, "Title"},
      {34, "Department"},        {35, "Office"},            {36, "Nickname"},
      {37, "Spouse"},            {38, "Birthday"},          {39, "Anniversary"},
      {40, "Skype Name"},        {41, "IM Address"},        {42, "Custom1"},
      {45, "Custom4"},           {46, "Default Street"},    {47, "Home Street"},
      {49, "Other Street"},      {50, "Default City"},      {52, "Business City"},
      {54, "Default State/Province"}, {57, "Other State/Province"}, {58, "Default ZIP/Postal Code"},
      {59, "Home ZIP/Postal Code"},   {62, "Default Country/Region"}, {65, "Other Country/Region"},
      {66, "Last Modified"},     {67, "Created"},           {68, "Modified By"},
      {69, "Custom5"},           {72, "Custom8"},           {73, ""},
      {-1, ""},
  };
  for (auto [column, expected] : cases) EXPECT_EQ(label(column), expected) << "column " << column;

  // Every column below kColumnCount must have a non-empty label, and no two may share one.
  std::set<std::string> distinct;
  for (int column = 0; column < kColumnCount; ++column) {
    std::string text = label(column);
    EXPECT_FALSE(text.empty()) << column;
    distinct.insert(text);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kColumnCount));
}

TEST_F(ColumnTest, ListFormCallsBothNameColumnsName) {
  EXPECT_EQ(label(0, true), "Name");
  EXPECT_EQ(label(1, true), "Name");
  EXPECT_EQ(label(2, true), "Last Name");
  EXPECT_EQ(label(5, true), "Home Address");
}

// Slot labels are read from the book header. The e-mail label filled with no terminator comes back
// as exactly 16 characters and no more.
TEST_F(ColumnTest, LabelsComeFromTheBook) {
  std::strcpy(book_.header.szAddressLabel[0], "Casa");
  std::strcpy(book_.header.szPhoneLabel[11], "Boat");
  std::strcpy(book_.header.szCustomLabel[7], "Shoe size");
  std::memset(book_.header.szEmailLabel[1], 'W', sizeof book_.header.szEmailLabel[1]);  // no terminator
  EXPECT_EQ(label(5), "Casa Address");
  EXPECT_EQ(label(47), "Casa Street");
  EXPECT_EQ(label(27), "Boat Phone");
  EXPECT_EQ(label(72), "Shoe size");
  EXPECT_EQ(label(10), std::string(16, 'W') + " E-mail");
}

// Cells use the same formatters. Address lines are joined on one line with ", ", note line breaks
// become ", ", and dates in the C locale read month/day/year, or month/day without a year.
// Shown-phone columns may repeat a slot, so 12 and 14 both give slot 6, while 15 points at empty
// slot 11. The British viewer sees the US address with its country and slot 0 with "+1", but slot
// 6 without "+44".
TEST_F(ColumnTest, CellTextsOfAFullContact) {
  set_time_locale("C");
  size_t index = add(full_contact(), "line one\r\nline two");
  const std::pair<int, const char*> cases[] = {
      {0, "Smith, John Q"},
      {1, "John Q Smith"},
      {2, "Smith"},
      {3, "John"},
      {4, "Unter den Linden 1, 10117  Berlin, BE, Germany"},
      {5, "1 Main St, Springfield, IL  62701"},
      {6, "Unter den Linden 1, 10117  Berlin, BE, Germany"},
      {7, ""},
      {8, "js@other.example"},
      {9, "john@home.example"},
      {10, ""},
      {11, "js@other.example"},
      {12, "+44 7700 900123"},
      {13, "(206) 555-1234"},
      {14, "+44 7700 900123"},
      {15, ""},
      {16, "(206) 555-1234"},
      {22, "+44 7700 900123"},
      {27, ""},
      {28, "www.example.com"},
      {29, "line one, line two"},
      {30, "Business, Golf"},
      {31, "Yes"},
      {32, "Acme"},
      {33, "Engineer"},
      {34, "R&D"},
      {35, "B4"},
      {36, "Jack"},
      {37, "Jane"},
      {38, "3/14/1971"},
      {39, "6/1"},
      {40, "jsmith"},
      {41, "js@im.example"},
      {42, "c1"},
      {45, "c4"},
      {46, "Unter den Linden 1"},
      {47, "1 Main St"},
      {48, "Unter den Linden 1"},
      {50, "Berlin"},
      {51, "Springfield"},
      {54, "BE"},
      {55, "IL"},
      {58, "10117"},
      {59, "62701"},
      {62, "Germany"},
      {63, "United States"},
      {64, "Germany"},
      {65, ""},
      {68, "ann"},
      {69, "c5"},
      {72, "c8"},
  };
  for (auto [column, expected] : cases) EXPECT_EQ(cell(index, column), expected) << "column " << column;
  // The same addresses and phones as a British viewer sees them.
  EXPECT_EQ(cell(index, 5, kUkViewer), "1 Main St, Springfield, IL  62701, United States");
  EXPECT_EQ(cell(index, 13, kUkViewer), "+1 (206) 555-1234");
  EXPECT_EQ(cell(index, 12, kUkViewer), "7700 900123");
}

// nDateFormat 0 puts the day first; an impossible month of 13 or -1 gives empty text instead of a
// date.
TEST_F(ColumnTest, DatesFollowTheBooksDateOrder) {
  AbItem item = full_contact();
  size_t index = add(item);
  book_.web.record.nDateFormat = 0;
  EXPECT_EQ(cell(index, 38), "14/3/1971");
  EXPECT_EQ(cell(index, 39), "1/6");
  book_.contacts[index].nBirthMonth = 13;
  EXPECT_EQ(cell(index, 38), "");
  book_.contacts[index].nAnnivMonth = -1;
  EXPECT_EQ(cell(index, 39), "");
}

// Unlike format_display_name, the name columns add ", " only when both a last name and a first or
// middle name exist, and they ignore nNameOrder.
TEST_F(ColumnTest, NameColumnsWithPartsMissing) {
  struct Case {
    const char* first;
    const char* middle;
    const char* last;
    const char* last_first;
    const char* first_last;
  };
  const Case cases[] = {
      {"John", "", "", "John", "John"},
      {"", "", "Smith", "Smith", "Smith"},
      {"John", "", "Smith", "Smith, John", "John Smith"},
      {"", "Q", "Smith", "Smith, Q", "Q Smith"},
      {"John", "Q", "", "John Q", "John Q"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    AbItem item = empty_contact();
    std::strcpy(item.szFirstName, c.first);
    std::strcpy(item.szMiddleName, c.middle);
    std::strcpy(item.szLastName, c.last);
    item.nNameOrder = 1;  // the columns ignore the display order
    size_t index = add(item);
    EXPECT_EQ(cell(index, 0), c.last_first) << c.first << "|" << c.middle << "|" << c.last;
    EXPECT_EQ(cell(index, 1), c.first_last) << c.first << "|" << c.middle << "|" << c.last;
  }
}

// Shown-phone values 12 and -3 name no slot, so columns 12 and 13 are empty. Column 73, column -1,
// an index one past the end and the largest size_t all give empty text too.
TEST_F(ColumnTest, OutOfRangeColumnsIndexesAndSlotsGiveEmptyText) {
  AbItem item = full_contact();
  item.nShownPhone[0] = 12;  // a damaged designation
  item.nShownPhone[1] = -3;
  size_t index = add(item);
  EXPECT_EQ(cell(index, 12), "");
  EXPECT_EQ(cell(index, 13), "");
  EXPECT_EQ(cell(index, 73), "");
  EXPECT_EQ(cell(index, -1), "");
  EXPECT_EQ(cell(index + 1, 2), "");
  EXPECT_EQ(cell(static_cast<size_t>(-1), 2), "");
}

// Fields filled to their full size with no terminator are read only within the field: the last
// name as 80 characters and the city as 64. The 600-character note has CRLF at 508 and 509, and
// that pair becomes ", " before the cut. So the cell ends at kCellTextLimit with "nn, " at 506 to
// 509, which puts the limit at 510.
TEST_F(ColumnTest, TextsAreCutToTheCellAndFieldsWithoutTerminatorStayInside) {
  AbItem item = empty_contact();
  std::memset(item.szLastName, 'L', sizeof item.szLastName);
  std::memset(item.szFirstName, 'F', sizeof item.szFirstName);
  std::memset(item.szCountry[0], 'C', sizeof item.szCountry[0]);
  std::memset(item.szCity[0], 'T', sizeof item.szCity[0]);
  std::string note(600, 'n');
  note.replace(508, 2, "\r\n");  // the last pair inside the cut
  size_t index = add(item, note);
  EXPECT_EQ(cell(index, 2), std::string(80, 'L'));
  EXPECT_EQ(cell(index, 0), std::string(80, 'L') + ", " + std::string(80, 'F'));
  EXPECT_EQ(cell(index, 51), std::string(64, 'T'));
  // An unknown country: the viewer's layout without a country line.
  EXPECT_EQ(cell(index, 5), std::string(64, 'T'));
  std::string notes = cell(index, 29);
  EXPECT_EQ(notes.size(), kCellTextLimit);
  EXPECT_EQ(notes.substr(506), "nn, ");
}

TEST_F(ColumnTest, PrivateIsEmptyWhenNotSet) {
  AbItem item = full_contact();
  item.bPrivate = 0;
  EXPECT_EQ(cell(add(item), 31), "");
}

// --- Map links. ---

TEST_F(ColumnTest, QueryStyleMapLinkCarriesTheEncodedAddress) {
  AbItem item = empty_contact();
  set_address(item, 2, "Unter den Linden 1", "M\xFCnchen", "", "80331", "Germany");
  size_t index = add(item);
  std::string link;
  // Services 0 and 2 both give the query link. Lines are joined with ", " and percent-encoded,
  // including the two spaces of the German layout (%20%20) and the single byte above 127 (%FC).
  // The US viewer keeps the country.
  for (int service : {0, 2}) {
    book_.web.record.nMapServer = service;
    ASSERT_TRUE(make_map_link(kUsViewer, book_, index, 2, link)) << service;
    EXPECT_EQ(link, "https://www.google.com/maps?q=Unter%20den%20Linden%201%2C%2080331%20%20M%FCnchen%2C%20Germany");
  }
  // A "map query url" registry value replaces the default base. Its trailing slash is not doubled,
  // and the German viewer drops the country from the query.
  WriteRegistryString("Preferences", "map query url", "http://maps.example.test/");
  ASSERT_TRUE(make_map_link(kGermanViewer, book_, index, 2, link));
  EXPECT_EQ(link, "http://maps.example.test/maps?q=Unter%20den%20Linden%201%2C%2080331%20%20M%FCnchen");
}

TEST_F(ColumnTest, FormStyleMapLinkNamesCountryAndState) {
  book_.web.record.nMapServer = 1;
  struct Case {
    const char* street;
    const char* city;
    const char* state;
    const char* postal;
    const char* country;
    const char* link;
  };
  // Form-style links send the parts separately. Known country names become two-letter codes
  // (Canada, usa, "Netherlands, The"), while Japan leaves country empty. State names shorten to
  // codes (Ontario, Illinois), the street's CRLF becomes a space, and "-" is encoded as %2D.
  const Case cases[] = {
      {"100 Queen St W", "Toronto", "Ontario", "M5H 2N2", "Canada",
       "https://www.mapquest.com/maps/map.adp?addtohistory=&country=CA&address=100%20Queen%20St%20W&city=Toronto"
       "&state=ON&zipcode=M5H%202N2&historyid=&submit.x=47&submit.y=11"},
      {"Suite 5\r\n1 Main St", "Springfield", "Illinois", "62701", "usa",
       "https://www.mapquest.com/maps/map.adp?addtohistory=&country=US&address=Suite%205%201%20Main%20St"
       "&city=Springfield&state=IL&zipcode=62701&historyid=&submit.x=47&submit.y=11"},
      {"Dam 1", "Amsterdam", "", "1012 JS", "Netherlands, The",
       "https://www.mapquest.com/maps/map.adp?addtohistory=&country=NL&address=Dam%201&city=Amsterdam&state="
       "&zipcode=1012%20JS&historyid=&submit.x=47&submit.y=11"},
      {"1-1 Chiyoda", "Tokyo", "", "100-0001", "Japan",
       "https://www.mapquest.com/maps/map.adp?addtohistory=&country=&address=1%2D1%20Chiyoda&city=Tokyo&state="
       "&zipcode=100%2D0001&historyid=&submit.x=47&submit.y=11"},
  };
  std::string link;
  for (const Case& c : cases) {
    AbItem item = empty_contact();
    set_address(item, 0, c.street, c.city, c.state, c.postal, c.country);
    size_t index = add(item);
    ASSERT_TRUE(make_map_link(kUsViewer, book_, index, 0, link)) << c.country;
    EXPECT_EQ(link, c.link);
  }
  // A "map form url" base without a trailing slash still gets "/maps/..." appended; index 0 is the
  // Canadian address added first.
  WriteRegistryString("Preferences", "map form url", "http://forms.example.test");
  ASSERT_TRUE(make_map_link(kUsViewer, book_, 0, 0, link));
  EXPECT_EQ(link.rfind("http://forms.example.test/maps/map.adp?addtohistory=&country=CA&", 0), 0u) << link;
}

TEST_F(ColumnTest, NoMapLinkForOtherServicesSlotsOrContacts) {
  size_t index = add(full_contact());
  std::string link = "stale";
  // Services 3, -1 and 100, slots 3 and -1, and an index past the end all return false, and link
  // is left empty.
  for (int service : {3, -1, 100}) {
    book_.web.record.nMapServer = service;
    EXPECT_FALSE(make_map_link(kUsViewer, book_, index, 0, link)) << service;
  }
  book_.web.record.nMapServer = 2;
  EXPECT_FALSE(make_map_link(kUsViewer, book_, index, 3, link));
  EXPECT_FALSE(make_map_link(kUsViewer, book_, index, -1, link));
  EXPECT_FALSE(make_map_link(kUsViewer, book_, index + 1, 0, link));
  EXPECT_EQ(link, "");
}

// --- Sort keys. ---

class SortKeyTest : public ColumnTest {
 protected:
  // Book positions in the order a stable sort of the keys gives.
  std::vector<uint32_t> sorted(int column, bool ascending, const HomeCountry& who = kUsViewer) {
    // Each key records its contact's book position, so the sorted keys map back to contacts.
    std::vector<ContactSortKey> keys(book_.contacts.size());
    for (size_t i = 0; i < keys.size(); ++i) make_contact_sort_key(who, book_, i, column, keys[i]);
    std::stable_sort(keys.begin(), keys.end(), ContactKeyOrder{ascending});
    std::vector<uint32_t> positions;
    for (const ContactSortKey& key : keys) positions.push_back(key.position);
    return positions;
  }
  void add_named(const char* last) {
    AbItem item = empty_contact();
    std::strcpy(item.szLastName, last);
    add(item);
  }
};

// Text keys are compared after lower-casing, so "_" (0x5F) falls before the letters (0x61 and up).
// Equal keys such as the three smiths keep book order 0, 2, 5 in both directions, so descending is
// not a plain reversal of ascending.
TEST_F(SortKeyTest, TextColumnsIgnoreCaseAndKeepEqualContactsInBookOrderBothWays) {
  add_named("smith");      // 0
  add_named("Adams");      // 1
  add_named("SMITH");      // 2
  add_named("_Zed");       // 3: "_" sorts before letters once they are lower case
  add_named("\xC9mile");   // 4: bytes from 128 up after ASCII
  add_named("Smith");      // 5
  add_named("adams");      // 6
  EXPECT_EQ(sorted(2, true), (std::vector<uint32_t>{3, 1, 6, 0, 2, 5, 4}));
  EXPECT_EQ(sorted(2, false), (std::vector<uint32_t>{4, 0, 2, 5, 1, 6, 3}));
}

TEST_F(SortKeyTest, BirthdaysSortByCalendarDayAndIgnoreTheYear) {
  // Only month and day count: the two 3/3 birthdays tie and keep book order, and 1/2 sorts before
  // them whatever the year. The missing date -1/-1 sorts first ascending and last descending, and
  // the anniversary column follows the same rule.
  const int dates[][3] = {{3, 3, 1950}, {1, 2, 1990}, {-1, -1, -1}, {3, 3, 2000}, {12, 31, 0}, {1, 2, 0}};
  for (const auto& date : dates) {
    AbItem item = empty_contact();
    item.nBirthMonth = date[0];
    item.nBirthDay = date[1];
    item.nBirthYear = date[2];
    item.nAnnivMonth = date[0];
    item.nAnnivDay = date[1];
    add(item);
  }
  EXPECT_EQ(sorted(kColumnBirthday, true), (std::vector<uint32_t>{2, 1, 5, 0, 3, 4}));
  EXPECT_EQ(sorted(kColumnBirthday, false), (std::vector<uint32_t>{4, 0, 3, 1, 5, 2}));
  EXPECT_EQ(sorted(kColumnAnniversary, true), (std::vector<uint32_t>{2, 1, 5, 0, 3, 4}));
}

TEST_F(SortKeyTest, TimeStampsSortByYearThenMonthDownToTheSecond) {
  // Stamps compare year, then month, day, hour, minute and second, so the December 2023 stamp
  // comes first. Equal stamps keep book order in both directions, which is why identical created
  // stamps stay in book order even when descending.
  const ContactTime stamps[] = {
      {1, 1, 2024, 0, 0, 0},     // 0
      {12, 31, 2023, 23, 59, 59},  // 1: earlier year, later month
      {1, 1, 2024, 0, 0, 1},     // 2: one second later than 0
      {1, 1, 2024, 0, 0, 0},     // 3: equal to 0
      {2, 1, 2024, 0, 0, 0},     // 4
  };
  for (const ContactTime& stamp : stamps) {
    AbItem item = empty_contact();
    item.stModified = stamp;
    item.stCreated = stamps[4];
    add(item);
  }
  EXPECT_EQ(sorted(kColumnModified, true), (std::vector<uint32_t>{1, 0, 3, 2, 4}));
  EXPECT_EQ(sorted(kColumnModified, false), (std::vector<uint32_t>{4, 2, 0, 3, 1}));
  EXPECT_EQ(sorted(kColumnCreated, false), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(SortKeyTest, FormattedColumnsSortByTheTextTheViewerSees) {
  AbItem item = empty_contact();
  item.nPhoneCountry[0] = 44;
  std::strcpy(item.szPhone[0], "79460000");
  add(item);  // 0: "+44 79460000" for a US viewer, "7946..." for a British one
  item.nPhoneCountry[0] = 1;
  std::strcpy(item.szPhone[0], "5551234");
  add(item);  // 1: "555-1234" for a US viewer, "+1 555-1234" for a British one
  // Phone keys use the text the viewer sees. For the US viewer "+44 79460000" sorts before
  // "555-1234" because '+' precedes the digits; for the British viewer "+1 555-1234" comes before
  // "79460000".
  EXPECT_EQ(sorted(16, true, kUsViewer), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(sorted(16, true, kUkViewer), (std::vector<uint32_t>{1, 0}));

  ContactSortKey key;
  make_contact_sort_key(kUsViewer, book_, 1, 16, key);
  EXPECT_EQ(key.text, "555-1234");
  // Column 73 yields empty key text, but the key still records position 1.
  make_contact_sort_key(kUsViewer, book_, 1, 73, key);
  EXPECT_EQ(key.text, "");
  EXPECT_EQ(key.position, 1u);
}

}  // namespace
}  // namespace voxal
