/*
 * Checks contact search: a byte-wise upper-case containment helper, the parse of search group
 * numbers, and search_contacts over a small book built with append_contact. Each case names a
 * group and a text and compares the returned indexes, which are the contacts' positions in append
 * order. The cases show that a group searches text as the viewer sees it (formatted phones, date
 * cells, the shown name column). They also show that private contacts count only while the header
 * shows them, and that search text is cut at its first NUL and at 255 bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/web/contact_search.h"

namespace voxal {
namespace {

// Builds a viewer's home country from a throwaway installation holding only a country id and a
// default area code; strcpy does not check that the area fits szDefaultAreaCode.
HomeCountry viewer_in(int id, const char* area) {
  Installation installation;
  installation.nDefaultCountryCode = id;
  std::strcpy(installation.szDefaultAreaCode, area);
  return get_home_country(&installation, nullptr);
}

// The needle is given already upper-case and only ASCII letters of the text fold, so "\xC9" never
// matches "\xE9"; an empty needle matches any text.
TEST(ContainsUpper, AsciiLettersFoldOtherBytesMatchExactly) {
  struct Case {
    const char* text;
    const char* upper_needle;
    bool found;
  } cases[] = {
      {"John SMITH", "SMITH", true},
      {"john smith", "SMITH", true},
      {"smit", "SMITH", false},
      {"abc", "", true},
      {"O'Brien \"Bob\"", "\"BOB\"", true},
      {"O'Brien Bob", "\"BOB\"", false},
      {"\xE9mile", "\xE9MILE", true},
      {"\xC9mile", "\xE9MILE", false},  // no folding beyond ASCII
      {"aaab", "AAB", true},            // a restart after a partial match
      {"ab", "ABC", false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_upper(c.text, c.upper_needle), c.found) << c.text;
}

// Anything but a whole number from 0 to 11 gives -1, including empty text, a sign, letters and
// values past 32 bits.
TEST(SearchGroup, OnlyZeroToElevenAreGroups) {
  EXPECT_EQ(parse_search_group("0"), 0);
  EXPECT_EQ(parse_search_group("11"), 11);
  for (const char* bad : {"", "12", "-1", "x", "2147483648", "123456789012345678901234567890"}) {
    EXPECT_EQ(parse_search_group(bad), -1) << bad;
  }
}

class SearchTest : public ::testing::Test {
 protected:
  // The registry is cleared and the web settings reset before each test so no book state carries
  // over; private contacts start shown.
  void SetUp() override {
    registry_clear();
    initialize_web_settings(book_.web);
    book_.header.bShowingPrivate = 1;
  }
  void TearDown() override { registry_clear(); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function.
  AbItem blank() {
    AbItem item;
    ContactTexts texts;
    EXPECT_TRUE(initialize_new_abitem(item, texts));
    return item;
  }
  void add(const AbItem& item, const std::string& note = "") {
    // The note length counts its terminating NUL, so an empty note is passed as one byte.
    ASSERT_TRUE(append_contact(book_, item, note.c_str(), note.size() + 1, nullptr, 0, "test"));
  }
  std::vector<uint32_t> found(int group, const std::string& text) {
    ContactIndexes indexes;
    search_contacts(viewer_, book_, group, text, indexes);
    return std::vector<uint32_t>(indexes.begin(), indexes.end());
  }

  AbookData book_;
  HomeCountry viewer_ = viewer_in(1, "206");
};

TEST_F(SearchTest, EachGroupSearchesItsOwnFields) {
  AbItem smith = blank();  // 0
  std::strcpy(smith.szFirstName, "John");
  std::strcpy(smith.szLastName, "SMITH");
  std::strcpy(smith.szStreet[1], "12 Elm Street");
  std::strcpy(smith.szCity[1], "Toronto");
  std::strcpy(smith.szCountry[1], "Canada");  // shown with its country line to a US viewer
  smith.nPhoneCountry[5] = 1;
  std::strcpy(smith.szPhoneArea[5], "206");
  std::strcpy(smith.szPhone[5], "5551234");  // shown as (206) 555-1234
  add(smith, "Met at the \"Expo\"");
  AbItem other = blank();  // 1
  std::strcpy(other.szEmail[2], "pat@example.com");
  std::strcpy(other.szWebPage, "www.smithy.example");
  std::strcpy(other.szCategories, "Golf, Work");
  std::strcpy(other.szCompany, "Acme");
  std::strcpy(other.szOffice, "North");
  std::strcpy(other.szSpouse, "Kim");
  other.nBirthMonth = 3;
  other.nBirthDay = 14;
  other.nBirthYear = 1971;  // cell "3/14/1971"
  std::strcpy(other.szIMAddress, "pat-im");
  std::strcpy(other.szCustom5to8[3], "Blue");
  add(other);
  AbItem hidden = blank();  // 2
  std::strcpy(hidden.szLastName, "Smithers");
  hidden.bPrivate = 1;
  add(hidden);

  struct Case {
    int group;
    const char* text;
    std::vector<uint32_t> expected;
  } cases[] = {
      {kSearchNameFields, "smith", {0, 2}},
      {kSearchNameFields, "Smith, John", {0}},  // column 0 is shown by default
      {kSearchAddressFields, "toronto", {0}},
      {kSearchAddressFields, "CANADA", {0}},
      {kSearchPhoneNumbers, "555", {0}},
      {kSearchPhoneNumbers, "555-12", {0}},      // the formatted text
      {kSearchPhoneNumbers, "5551234", {}},      // not the stored digits
      {kSearchPhoneNumbers, "(206)", {0}},
      {kSearchEmailAddresses, "PAT@", {1}},
      {kSearchWebAddress, "smith", {1}},
      {kSearchNotes, "\"expo\"", {0}},
      {kSearchNotes, "expo\"", {0}},
      {kSearchNotes, "'expo'", {}},
      {kSearchCategories, "work", {1}},
      {kSearchBusinessFields, "nort", {1}},
      {kSearchPersonalFields, "3/14/19", {1}},
      {kSearchPersonalFields, "kim", {1}},
      {kSearchChatFields, "-IM", {1}},
      {kSearchCustomFields, "blue", {1}},
      {kSearchAllFields, "smith", {0, 1, 2}},
      {kSearchAllFields, "555-1234", {0}},
      {kSearchAllFields, "nowhere", {}},
      {kSearchAllFields, "", {}},
      {-1, "smith", {}},
      {12, "smith", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.group, c.text), c.expected) << c.group << " " << c.text;

  // Hiding private contacts drops contact 2 from every group, even where its own last name would
  // match.
  book_.header.bShowingPrivate = 0;
  EXPECT_EQ(found(kSearchAllFields, "smith"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(found(kSearchNameFields, "smithers"), (std::vector<uint32_t>{}));
}

// Column 0 lists the name as "Smith, John"; with it hidden through bListShown[0], the name group
// reads column one, where "john smith" matches and the comma form no longer does.
TEST_F(SearchTest, NameFieldsReadColumnOneWhenColumnZeroIsHidden) {
  AbItem item = blank();
  std::strcpy(item.szFirstName, "John");
  std::strcpy(item.szLastName, "Smith");
  add(item);
  EXPECT_EQ(found(kSearchNameFields, "smith, j").size(), 1u);
  book_.web.record.bListShown[0] = 0;
  EXPECT_EQ(found(kSearchNameFields, "smith, j").size(), 0u);
  EXPECT_EQ(found(kSearchNameFields, "john smith").size(), 1u);
}

// "smi\0zz" is cut to "smi". The note holds 300 'n' bytes: 255 'n' plus "x" is cut to the 255 'n'
// and matches, while 254 'n' plus "x" keeps its "x" and fails.
TEST_F(SearchTest, TextIsCutAtItsFirstNulAnd255Bytes) {
  AbItem item = blank();
  std::strcpy(item.szLastName, "Smith");
  add(item, std::string(300, 'n'));
  EXPECT_EQ(found(kSearchAllFields, std::string("smi\0zz", 6)).size(), 1u);
  EXPECT_EQ(found(kSearchNotes, std::string(255, 'n') + "x").size(), 1u);
  EXPECT_EQ(found(kSearchNotes, std::string(254, 'n') + "x").size(), 0u);
}

// To the US viewer the UK number reads with "+44 (20)"; once the viewer is in country 44, area 20,
// the prefix is gone but the area in parentheses stays.
TEST_F(SearchTest, PhonesAreMatchedAsTheViewerSeesThem) {
  AbItem item = blank();
  item.nPhoneCountry[0] = 44;
  std::strcpy(item.szPhoneArea[0], "20");
  std::strcpy(item.szPhone[0], "7946 0000");
  add(item);
  EXPECT_EQ(found(kSearchPhoneNumbers, "+44 (20)").size(), 1u);
  viewer_ = viewer_in(44, "20");
  EXPECT_EQ(found(kSearchPhoneNumbers, "+44").size(), 0u);
  EXPECT_EQ(found(kSearchPhoneNumbers, "(20) 7946").size(), 1u);
}

}  // namespace
}  // namespace voxal
