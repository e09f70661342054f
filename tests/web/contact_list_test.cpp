/*
 * Tests the contact list page's helpers: parameter parsing with clamped numbers and fallbacks, the
 * choice and order of shown columns, the letter, category and private filters, contact sorting
 * checked against a neighbour-swapping reference, paging spans and links, and the HTML pieces with
 * their escaping. The ListTest fixture builds a book with default labels and private contacts
 * shown, and adds contacts with rising IDs. Each fixture test picks its shown columns with
 * show_columns, filters with passing_contacts and orders with order_contacts. The registry is
 * cleared before and after every fixture test, so tests don't share that state.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <span>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server/exchange/import.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/web/contact_list.h"

namespace voxal {
namespace {

// Builds the viewer's home country from an installation with country code 1 and area code "206",
// passing null as the second argument; fixture tests that don't build their own viewer use this
// one.
HomeCountry us_viewer() {
  Installation installation;
  installation.nDefaultCountryCode = 1;
  std::strcpy(installation.szDefaultAreaCode, "206");
  return get_home_country(&installation, nullptr);
}

using Values = std::map<std::string, std::string>;

// Answers parameter lookups from a fixed map and returns null for names it doesn't hold. The
// returned pointer points into the stored string, so it stays valid while the source lives and its
// map is unchanged.
class MapSource : public ParameterSource {
 public:
  explicit MapSource(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  const char* get(const char* name) const override {
    auto found = values_.find(name);
    return found == values_.end() ? nullptr : found->second.c_str();
  }

 private:
  std::map<std::string, std::string> values_;
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared here and again in TearDown, so each test starts and ends with the same registry
    // state.
    registry_clear();
    initialize_web_settings(book_.web);
    // Fills every label slot with its default: 3 address, 3 e-mail, 12 phone and 8 custom slots.
    // The header test later replaces address label 0 to check escaping.
    for (int slot = 0; slot < 3; ++slot) default_address_label(slot, book_.header.szAddressLabel[slot]);
    for (int slot = 0; slot < 3; ++slot) default_email_label(slot, book_.header.szEmailLabel[slot]);
    for (int slot = 0; slot < 12; ++slot) default_phone_label(slot, book_.header.szPhoneLabel[slot]);
    for (int slot = 0; slot < 8; ++slot) default_custom_label(slot, book_.header.szCustomLabel[slot]);
    // Private contacts are shown unless a test turns this off, as the letter-mode test does to
    // check that they drop out.
    book_.header.bShowingPrivate = 1;
  }
  void TearDown() override { registry_clear(); }

  // Makes an unsaved contact with the given names and company and the next ID. The first contact
  // in each test gets 100, which the row test expects in its details link. initialize_new_abitem
  // must succeed, or the test fails but keeps running.
  AbItem contact(const char* last, const char* first = "", const char* company = "") {
    AbItem item;
    ContactTexts texts;
    EXPECT_TRUE(initialize_new_abitem(item, texts));
    std::strcpy(item.szLastName, last);
    std::strcpy(item.szFirstName, first);
    std::strcpy(item.szCompany, company);
    item.nID = next_id_++;
    return item;
  }
  // Appends through append_contact and returns the new contact's index in book_.contacts; the
  // filter tests compare against these indexes.
  size_t add(const AbItem& item) {
    EXPECT_TRUE(append_contact(book_, item, "", 1, nullptr, 0, "test"));
    return book_.contacts.size() - 1;
  }
  // Shows exactly these columns, in this order first.
  void show_columns(const std::vector<int>& columns) {
    // Builds the order as the given columns followed by every other column in ascending number,
    // then marks only the given ones shown. For {4, 1} the order starts 4, 1, 0, 2, 3, 5.
    WebSettings& settings = book_.web.record;
    for (int column = 0; column < kColumnCount; ++column) settings.bListShown[column] = 0;
    std::vector<int> order = columns;
    for (int column = 0; column < kColumnCount; ++column) {
      if (std::find(columns.begin(), columns.end(), column) == columns.end()) order.push_back(column);
    }
    for (int position = 0; position < kColumnCount; ++position) settings.nListOrder[position] = order[position];
    for (int column : columns) settings.bListShown[column] = 1;
  }
  // Runs the filter over the whole book for the fixture viewer and copies the indexes into a plain
  // vector, so results compare directly with expected lists.
  std::vector<uint32_t> passing(const ContactFilter& filter) {
    ContactIndexes indexes;
    passing_contacts(viewer_, book_, filter, indexes);
    return std::vector<uint32_t>(indexes.begin(), indexes.end());
  }

  // The book every fixture test fills; gtest makes a fresh fixture for each test, so it starts
  // empty each time.
  AbookData book_;
  HomeCountry viewer_ = us_viewer();
  // Next contact ID; 100, 101 and so on in the order contacts are made.
  int next_id_ = 100;
};

// --- Parameters. ---

TEST(ParseNumber, DigitsAfterBlanksAndSignSaturatingAtTheIntRange) {
  // Each case gives the text, whether it parses and the value afterwards. Parsing skips leading
  // blanks, takes one sign, reads digits up to the first non-digit and clamps to the int range, so
  // "2147483648" gives INT_MAX and "-2147483649" gives INT_MIN. Text with no digit where one is
  // needed, such as "-" or " x1", fails and leaves 0.
  struct Case {
    const char* text;
    bool parsed;
    int value;
  } cases[] = {
      {"12", true, 12},
      {"  -7", true, -7},
      {"+3", true, 3},
      {"5abc", true, 5},
      {"2147483647", true, INT_MAX},
      {"2147483648", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"-2147483649", true, INT_MIN},
      {"123456789012345678901234567890", true, INT_MAX},
      {"-123456789012345678901234567890", true, INT_MIN},
      {"", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"\"><script>", false, 0},
      {" x1", false, 0},
  };
  for (const Case& c : cases) {
    int value = 0;
    EXPECT_EQ(parse_number(c.text, value), c.parsed) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // parse_row falls back to 1 for zero, negative and unparsable text, but keeps the clamped
  // INT_MAX for text that overflows, so the row is always at least 1.
  EXPECT_EQ(parse_row("0"), 1);
  EXPECT_EQ(parse_row("-5"), 1);
  EXPECT_EQ(parse_row("junk"), 1);
  EXPECT_EQ(parse_row("99999999999999999999999999999"), INT_MAX);
  EXPECT_EQ(parse_row("21"), 21);
}

TEST_F(ListTest, ParametersTakeTheirDefaultsForHostileValues) {
  // The name column (1) stands at position 3 of this book's order.
  show_columns({4, 8, 12, 1});
  // With no parameters, the sort is at the name column's position 3, ascending, with letter 0, no
  // category, no details target, row 1 and nid -1. SORTIDX is kept for 2 and 72 but falls back to
  // 3 for 73, -1, an overflow or a word. SORTASC "0" and "yes" give descending, while "" and "1"
  // give ascending. ALPHAFILTER keeps 27 and the leading digit of "1\">...", but turns 28 and
  // negatives into 0. Only the exact text "Details" sets the details target. CATFILTER is cut to
  // 15 bytes.
  struct Case {
    std::map<std::string, std::string> values;
    int sort_position;
    bool ascending;
    int letter;
    const char* category;
    bool details;
    int row;
    int nid;
  } cases[] = {
      {{}, 3, true, 0, "", false, 1, -1},
      {{{"SORTIDX", "2"}, {"SORTASC", "0"}, {"ALPHAFILTER", "27"}, {"TFRAME", "Details"}, {"ROW", "11"},
        {"NID", "104"}},
       2, false, 27, "", true, 11, 104},
      {{{"SORTIDX", "72"}, {"SORTASC", ""}}, 72, true, 0, "", false, 1, -1},
      {{{"SORTIDX", "73"}, {"SORTASC", "yes"}}, 3, false, 0, "", false, 1, -1},
      {{{"SORTIDX", "-1"}, {"SORTASC", "1"}}, 3, true, 0, "", false, 1, -1},
      {{{"SORTIDX", "2147483648"}, {"ALPHAFILTER", "28"}}, 3, true, 0, "", false, 1, -1},
      {{{"SORTIDX", "word"}, {"ALPHAFILTER", "1\"><script>alert(1)</script>"}}, 3, true, 1, "", false, 1, -1},
      {{{"ALPHAFILTER", "-2147483649"}, {"ROW", "-2147483649"}}, 3, true, 0, "", false, 1, -1},
      {{{"ROW", "123456789012345678901234567890"}, {"NID", "x"}}, 3, true, 0, "", false, INT_MAX, -1},
      {{{"TFRAME", "details"}}, 3, true, 0, "", false, 1, -1},
      {{{"TFRAME", "Details\"><b>"}}, 3, true, 0, "", false, 1, -1},
      {{{"CATFILTER", "A very long category name"}}, 3, true, 0, "A very long cat", false, 1, -1},
  };
  for (const Case& c : cases) {
    // The book is passed in because the default sort position depends on its column order.
    ListParameters parameters = read_list_parameters(book_, MapSource(c.values));
    SCOPED_TRACE(testing::PrintToString(c.values));
    EXPECT_EQ(parameters.sort_position, c.sort_position);
    EXPECT_EQ(parameters.ascending, c.ascending);
    EXPECT_EQ(parameters.letter, c.letter);
    EXPECT_EQ(parameters.category, c.category);
    EXPECT_EQ(parameters.details_target, c.details);
    EXPECT_EQ(parameters.row, c.row);
    EXPECT_EQ(parameters.nid, c.nid);
  }
}

TEST_F(ListTest, CategoryFilterIsPercentEncodedForLinks) {
  ListParameters parameters =
      read_list_parameters(book_, MapSource(Values{{"CATFILTER", "R&D \"x\"<\xE9>"}}));
  EXPECT_EQ(parameters.category, "R&D \"x\"<\xE9>");
  // The raw category is kept for display, and a separate copy is made for links: '&' becomes %26,
  // space %20, quotes and angle brackets their hex codes, and a byte at or above 128 its own value
  // in uppercase hex.
  EXPECT_EQ(parameters.category_encoded, "R%26D%20%22x%22%3C%E9%3E");
}

// --- Columns. ---

TEST_F(ListTest, NameColumnRule) {
  // The name column is whichever of 0 and 1 comes first in the order when either is shown.
  // Otherwise it is 2 when shown, otherwise the first shown column, and 0 when nothing is shown.
  struct Case {
    std::vector<int> shown;
    int name;
  } cases[] = {
      {{0, 4, 8}, 0},
      {{4, 1, 0}, 1},   // the first of 0 and 1 in the order
      {{4, 2, 3}, 2},   // last name when neither name column is shown
      {{3, 4, 2}, 2},
      {{32, 4}, 32},    // else the first shown column
      {{}, 0},
  };
  for (const Case& c : cases) {
    show_columns(c.shown);
    EXPECT_EQ(name_column(book_.web.record), c.name) << testing::PrintToString(c.shown);
  }
  show_columns({4, 1, 0});
  // search_name_column prefers 0 over 1 even when 1 comes first in the order, and gives 1 only
  // when 0 isn't shown.
  EXPECT_EQ(search_name_column(book_.web.record), 0);
  show_columns({4, 1});
  EXPECT_EQ(search_name_column(book_.web.record), 1);
}

TEST_F(ListTest, ShownColumnsFollowTheOrderAndSurviveADamagedOrder) {
  show_columns({12, 0, 4});
  std::vector<ShownColumn> columns = shown_columns(book_.web.record);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].column, 12);
  EXPECT_EQ(columns[0].position, 0);
  EXPECT_EQ(columns[2].column, 4);
  EXPECT_EQ(columns[2].position, 2);
  // A damaged file: a column number out of range and a column twice.
  book_.web.record.nListOrder[1] = 500;
  book_.web.record.nListOrder[2] = 12;
  // Position 1 now holds 500 and position 2 repeats column 12 from position 0. Both entries are
  // dropped, so only 12 is listed. column_at_position gives -1 for the damaged position and for
  // position 73, past the order.
  columns = shown_columns(book_.web.record);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].column, 12);
  EXPECT_EQ(column_at_position(book_.web.record, 1), -1);
  EXPECT_EQ(column_at_position(book_.web.record, 73), -1);
}

// --- Filter. ---

TEST(CategoryFilter, PiecesAreTrimmedCollapsedAndCut) {
  // Categories split on commas. Each piece is trimmed, and runs of blanks and tabs inside it
  // collapse to one space. The filter must then equal a whole piece, ignoring the case of ASCII
  // letters, so "Friend" misses "Friends". An empty piece, even a leading one, ends the scan
  // before later pieces. A piece longer than 15 bytes is compared by its first 15, the same cut
  // read_list_parameters applies.
  struct Case {
    const char* categories;
    const char* filter;
    bool matches;
  } cases[] = {
      {"Friends,   Work  ", "work", true},
      {"  Friends,\tWORK", "Work", true},
      {"Friends, Golf  \t Club", "golf club", true},
      {"Friends", "Friend", false},
      {"Friends, , Work", "Work", false},  // an empty piece ends the list
      {",Work", "Work", false},
      {"A very long category name", "a very long cat", true},
      {"\xC9quipe", "\xE9quipe", false},  // only ASCII letters fold
      {"", "Work", false},
  };
  for (const Case& c : cases) EXPECT_EQ(categories_contain(c.categories, c.filter), c.matches) << c.categories;
  // Only the first 255 bytes are read.
  std::string long_text(250, 'x');
  // With 250 x's, ",Work" ends exactly at byte 255 and is read whole. With ", Work" the text is
  // one byte longer, so the piece is cut to "Wor" and no longer matches.
  EXPECT_TRUE(categories_contain(long_text + ",Work", "work"));
  EXPECT_FALSE(categories_contain(long_text + ", Work", "work"));
}

// Letters 1 to 26 stand for A to Z in either case. Letter 27 matches an empty text or a first byte
// that isn't an ASCII letter: a digit, an underscore or a byte at or above 128.
TEST(LetterFilter, LettersMatchTheirNumberEverythingElseTwentySeven) {
  EXPECT_TRUE(first_letter_matches("adams", 1));
  EXPECT_TRUE(first_letter_matches("Zed", 26));
  EXPECT_FALSE(first_letter_matches("Zed", 1));
  EXPECT_TRUE(first_letter_matches("", 27));
  EXPECT_TRUE(first_letter_matches("9 Lives", 27));
  EXPECT_TRUE(first_letter_matches("_x", 27));
  EXPECT_TRUE(first_letter_matches("\xC9mile", 27));
  EXPECT_FALSE(first_letter_matches("adams", 27));
}

TEST_F(ListTest, LetterModesPrivateAndCategoryTogether) {
  add(contact("Adams", "", "Zeta Corp"));  // 0
  add(contact("Zorn", "", "Acme"));        // 1
  add(contact("", "", ""));                // 2: no name, no company
  AbItem hidden = contact("Archer", "", "");
  hidden.bPrivate = 1;
  add(hidden);                             // 3
  AbItem worker = contact("Baker", "", "1st Bank");
  std::strcpy(worker.szCategories, "Friends,   Work  ");
  add(worker);                             // 4
  show_columns({0, 4});

  // Mode bits choose the text the letter is tested on: name, company, or either one. Contact 2 has
  // neither, so it falls under 27 in every mode. Archer has no company, so it is under 27 by
  // company. With both single bits set, only the name is tested: letter 26 gives Zorn alone, even
  // though Adams' company starts with Z. Mode 0 or letter 0 lets every contact pass.
  struct Case {
    uint32_t mode;
    int letter;
    std::vector<uint32_t> expected;
  } cases[] = {
      {kAlphaByName, 1, {0, 3}},
      {kAlphaByCompany, 1, {1}},
      {kAlphaByNameOrCompany, 1, {0, 1, 3}},
      {kAlphaByNameOrCompany, 26, {0, 1}},
      {kAlphaByName, 27, {2}},
      {kAlphaByCompany, 27, {2, 3, 4}},
      {kAlphaByName | kAlphaByCompany, 26, {1}},  // by name wins
      {0, 5, {0, 1, 2, 3, 4}},                    // no mode: no letter test
      {kAlphaByName, 0, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    book_.web.record.dwAlphaFilter = c.mode;
    EXPECT_EQ(passing(make_contact_filter(book_, c.letter, "")), c.expected) << c.mode << " " << c.letter;
  }
  book_.web.record.dwAlphaFilter = kAlphaByName;
  // With private contacts hidden, Archer (3) drops out. The category filter leaves only Baker, and
  // adding letter 1 leaves nothing, because Baker starts with B.
  book_.header.bShowingPrivate = 0;
  EXPECT_EQ(passing(make_contact_filter(book_, 0, "")), (std::vector<uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(passing(make_contact_filter(book_, 1, "")), (std::vector<uint32_t>{0}));
  EXPECT_EQ(passing(make_contact_filter(book_, 0, "work")), (std::vector<uint32_t>{4}));
  EXPECT_EQ(passing(make_contact_filter(book_, 1, "work")), (std::vector<uint32_t>{}));
}

TEST_F(ListTest, LetterTestReadsTheShownNameColumn) {
  AbItem item = contact("Young", "Xavier");
  add(item);
  book_.web.record.dwAlphaFilter = kAlphaByName;
  show_columns({4, 1, 0});  // "Xavier Young"
  // Letters 24 and 25 are X and Y. The text tested follows the shown name column: first name first
  // matches X, and last name first matches Y.
  EXPECT_EQ(passing(make_contact_filter(book_, 24, "")).size(), 1u);
  show_columns({0, 1});  // "Young, Xavier"
  EXPECT_EQ(passing(make_contact_filter(book_, 25, "")).size(), 1u);
  show_columns({2, 4});  // neither shown: column 0
  EXPECT_EQ(passing(make_contact_filter(book_, 25, "")).size(), 1u);
}

// --- Order. ---

// The list's ordering as first written: a partial bubble sort that compares
// formatted cells, swapping neighbours only when the later one is strictly
// less (negated for descending). Kept here as the reference.
int reference_compare(const HomeCountry& viewer, const AbookData& book, uint32_t a, uint32_t b, int column) {
  // Birthday compares month, then day. Modified compares the six time fields in order. Every other
  // column compares its formatted cell text after ASCII case folding. std::string::compare goes
  // byte by byte as unsigned char, so bytes at or above 128 sort after ASCII.
  const AbItem& x = book.contacts[a];
  const AbItem& y = book.contacts[b];
  auto three_way = [](long long p, long long q) { return p < q ? -1 : (p > q ? 1 : 0); };
  if (column == kColumnBirthday) {
    if (int order = three_way(x.nBirthMonth, y.nBirthMonth)) return order;
    return three_way(x.nBirthDay, y.nBirthDay);
  }
  if (column == kColumnModified) {
    const ContactTime &s = x.stModified, &t = y.stModified;
    // The first field pair that differs decides, so fields later in the list only break ties.
    for (auto [p, q] : {std::pair{s.year, t.year}, {s.month, t.month}, {s.day, t.day}, {s.hour, t.hour},
                        {s.minute, t.minute}, {s.second, t.second}}) {
      if (int order = three_way(p, q)) return order;
    }
    return 0;
  }
  std::string p, q;
  column_text(viewer, book, a, column, p);
  column_text(viewer, book, b, column, q);
  fold_to_lower_ascii(p);
  fold_to_lower_ascii(q);
  int order = p.compare(q);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::vector<uint32_t> reference_order(const HomeCountry& viewer, const AbookData& book,
                                      std::vector<uint32_t> indexes, int column, bool ascending, size_t passes) {
  // Each pass carries the least remaining entry from the end down to index pass, so after k passes
  // the first k entries are final. Swapping only on strictly less keeps equal entries in their
  // given order, and because descending negates the comparison, that holds both ways. Passes stop
  // once a single entry remains, so a large passes value costs no more than a full sort.
  for (size_t pass = 0; pass < passes && pass + 1 < indexes.size(); ++pass) {
    for (size_t at = indexes.size() - 1; at > pass; --at) {
      int order = reference_compare(viewer, book, indexes[at], indexes[at - 1], column);
      if (!ascending) order = -order;
      if (order < 0) std::swap(indexes[at], indexes[at - 1]);
    }
  }
  return indexes;
}

TEST_F(ListTest, OrderGivesTheFirstRowsOfTheReferenceOrderForEveryPageAndDirection) {
  // The fixed seed makes the 60 contacts the same on every run.
  std::mt19937 random(7);
  const char* names[] = {"smith", "Smith", "SMITH", "adams", "Baker", "", "_x", "\xC9mile", "baker", "Zed"};
  for (int i = 0; i < 60; ++i) {
    AbItem item = contact(names[random() % 10], names[random() % 10]);
    // Months from -1 to 12 include values below 1. Days 1 to 3 and years spread over a century
    // give many birthday ties that book order must settle.
    item.nBirthMonth = static_cast<int>(random() % 14) - 1;
    item.nBirthDay = static_cast<int>(random() % 3) + 1;
    item.nBirthYear = 1900 + static_cast<int>(random() % 100);
    // Two fields each take one of two values, so many modification times tie or differ only in one
    // field.
    item.stModified = {static_cast<uint16_t>(1 + random() % 2), 1, 2024, 0, 0, static_cast<uint16_t>(random() % 2)};
    item.nPhoneCountry[0] = random() % 2 ? 1 : 44;
    std::strcpy(item.szPhone[0], random() % 2 ? "5551234" : "79460000");
    add(item);
  }
  std::vector<uint32_t> all(book_.contacts.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  for (int column : {0, 1, 2, 16, kColumnBirthday, kColumnModified}) {
    for (bool ascending : {true, false}) {
      // Each page size is checked on its first min(needed, 60) rows only, since the reference
      // sorts just that many. A size of 500 is past the end of the book and must give the full
      // order.
      for (size_t needed : {size_t{1}, size_t{10}, size_t{14}, size_t{59}, size_t{60}, size_t{500}}) {
        std::vector<uint32_t> expected = reference_order(viewer_, book_, all, column, ascending, needed);
        ContactIndexes indexes(all.begin(), all.end());
        order_contacts(viewer_, book_, column, ascending, needed, indexes);
        const size_t checked = std::min(needed, all.size());
        EXPECT_EQ(std::vector<uint32_t>(indexes.begin(), indexes.begin() + checked),
                  std::vector<uint32_t>(expected.begin(), expected.begin() + checked))
            << "column " << column << " ascending " << ascending << " needed " << needed;
      }
      ContactIndexes indexes(all.begin(), all.end());
      // first_in_order must agree with the first row after one reference pass.
      EXPECT_EQ(first_in_order(viewer_, book_, column, ascending, indexes),
                reference_order(viewer_, book_, all, column, ascending, 1)[0]);
    }
  }
  // An empty list has no first contact and gives -1.
  EXPECT_EQ(first_in_order(viewer_, book_, 0, true, ContactIndexes()), -1);
}

// Sort keys carry their first sixteen bytes as numbers; the texts here agree
// in those bytes and differ later, differ only in case, are prefixes of one
// another or hold bytes >= 128 on either side of the boundary.
TEST_F(ListTest, LongTextsOrderByEveryByteAcrossTheKeyPrefix) {
  const char* names[] = {"Abcdefghijklmnopq",  "abcdefghijklmnopqr", "ABCDEFGHIJKLMNOP", "abcdefghijklmnop\xC9",
                         "abcdefghijklmnopZ",  "abcdefgh",           "abcdefghijklmno",  "abcdefgh\xC9",
                         "\xC9" "bcdefghijklmnop", "abcdefghijklmnopq",  "",                 "abcdefghijklmnopqrstuvwxyz1",
                         "abcdefghijklmnopqrstuvwxyz0"};
  const char* streets[] = {"1200 Long Meadow Street Apartment 4", "1200 Long Meadow Street Apartment 3",
                           "1200 LONG MEADOW STREET", "1200 Long Meadow St"};
  // Twice as many contacts as names, with first names on a cycle of 3 and streets on a cycle of 4.
  // Equal names therefore differ in other fields or tie fully, and ties fall back to book order.
  for (size_t i = 0; i < std::size(names) * 2; ++i) {
    AbItem item = contact(names[i % std::size(names)], i % 3 == 0 ? "Jo" : "");
    std::strcpy(item.szStreet[0], streets[i % std::size(streets)]);
    std::strcpy(item.szCity[0], "Springfield");
    std::strcpy(item.szCountry[0], "United States");
    add(item);
  }
  std::vector<uint32_t> all(book_.contacts.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  for (int column : {0, 2, 4}) {
    for (bool ascending : {true, false}) {
      // A short page of 3 and the full list are both compared with a full reference sort.
      for (size_t needed : {size_t{3}, all.size()}) {
        std::vector<uint32_t> expected = reference_order(viewer_, book_, all, column, ascending, all.size());
        ContactIndexes indexes(all.begin(), all.end());
        order_contacts(viewer_, book_, column, ascending, needed, indexes);
        EXPECT_EQ(std::vector<uint32_t>(indexes.begin(), indexes.begin() + static_cast<ptrdiff_t>(needed)),
                  std::vector<uint32_t>(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(needed)))
            << "column " << column << " ascending " << ascending << " needed " << needed;
      }
    }
  }
}

TEST_F(ListTest, EqualContactsStayInBookOrderInBothDirections) {
  for (int i = 0; i < 5; ++i) add(contact(i % 2 ? "Smith" : "smith"));
  add(contact("Adams"));
  ContactIndexes indexes{0, 1, 2, 3, 4, 5};
  // The five Smiths are equal after case folding. Descending, they come first in book order 0 to
  // 4, ahead of Adams. Ascending, Adams leads and the Smiths stay 0 to 4, so an ascending list
  // isn't simply reversed.
  order_contacts(viewer_, book_, 0, false, 6, indexes);
  EXPECT_EQ(std::vector<uint32_t>(indexes.begin(), indexes.end()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  order_contacts(viewer_, book_, 0, true, 6, indexes);
  EXPECT_EQ(std::vector<uint32_t>(indexes.begin(), indexes.end()), (std::vector<uint32_t>{5, 0, 1, 2, 3, 4}));
}

// Keys of text columns are kept in the book between lists. After each kind
// of change the kept order must be the order of keys made afresh, and with
// nothing changed between two lists the keys must not be made again.
TEST_F(ListTest, KeptKeysGiveTheFreshOrderAfterEveryKindOfChange) {
  // Empties the book by swapping its containers with empty ones, invalidates the contact index and
  // marks the book dirty. It then adds 14 contacts whose streets, cities, countries, phones,
  // categories and private flags repeat on different cycles, so each tested column has ties.
  auto fill_book = [&] {
    decltype(book_.contacts)().swap(book_.contacts);
    decltype(book_.texts)().swap(book_.texts);
    invalidate_contact_index(book_);
    book_.header.bShowingPrivate = 1;
    book_.bDirty = true;
    const char* streets[] = {"12 Oak St", "9 elm St", "12 oak st", "", "300 Pine Rd", "12 Oak St"};
    const char* countries[] = {"United States", "Germany", "United Kingdom", "", "Canada", "Japan"};
    for (int i = 0; i < 14; ++i) {
      AbItem item = contact(i % 2 ? "Smith" : "adams", i % 3 ? "Jo" : "");
      std::strcpy(item.szStreet[0], streets[i % 6]);
      std::strcpy(item.szCity[0], i % 4 ? "Springfield" : "Berlin");
      std::strcpy(item.szCountry[0], countries[i % 6]);
      std::strcpy(item.szStreet[1], "1 Second Home Lane");
      std::strcpy(item.szCountry[1], "France");
      item.nPhoneCountry[0] = i % 3 ? 1 : 49;
      std::strcpy(item.szPhoneArea[0], i % 2 ? "206" : "30");
      std::strcpy(item.szPhone[0], i % 5 ? "5551234" : "1234567");
      item.nShownPhone[0] = 0;
      std::strcpy(item.szCategories, i % 2 ? "Work" : "Friends, Work");
      item.bPrivate = i % 5 == 0;
      add(item);
    }
  };
  // A viewer with only a country code set; after switching to it, the kept order must match keys
  // made for the new viewer.
  auto viewer_in = [](int32_t country) {
    Installation installation;
    installation.nDefaultCountryCode = country;
    return get_home_country(&installation, nullptr);
  };
  HomeCountry viewer = viewer_;
  Installation importing;
  importing.nDefaultCountryCode = 1;
  ImportOptions import_options;
  import_options.max_contacts = 1000;

  // The changes run in sequence on the same book, so each one acts on the result of those before
  // it. Some mark the book dirty and some do not, such as the CardDAV stamp, the import and the
  // added contact.
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"nothing", [] {}},
      {"an address edited in place",
       [&] {
         std::strcpy(book_.contacts[3].szStreet[0], "1 Aardvark Way");
         book_.bDirty = true;
       }},
      {"a default address moved to another slot",
       [&] {
         book_.contacts[5].nDefaultAddress = 1;
         book_.bDirty = true;
       }},
      {"a country edited with the book already unsaved",
       [&] {
         std::strcpy(book_.contacts[7].szCountry[0], "Australia");
         book_.bDirty = true;
       }},
      {"a phone edited and stamped for CardDAV only",
       [&] {
         std::strcpy(book_.contacts[2].szPhone[0], "0000001");
         const int32_t id = book_.contacts[2].nID;
         // Only the CardDAV stamp records this edit; bDirty isn't set, yet the order must still
         // reflect the new phone.
         ASSERT_TRUE(dav_stamp_changed(book_, std::span<const int32_t>(&id, 1)));
       }},
      {"a contact added", [&] { add(contact("Aaron", "", "")); }},
      {"a contact removed",
       [&] {
         remove_contact(book_, 1);
         book_.bDirty = true;
       }},
      {"a category renamed in every contact",
       [&] {
         for (AbItem& item : book_.contacts) rename_category_in_text(item.szCategories, "Work", "Arbeit");
         book_.bDirty = true;
       }},
      {"duplicates replaced by an import",
       [&] {
         ImportResult result =
             import_abook(&importing, nullptr, book_, kImportOutlook, kDuplicatesReplace,
                          "Last Name,First Name,Home Street,Home City,Home Country\r\n"
                          "Smith,Jo,0 Zero Street,Boston,United States\r\n",
                          import_options);
         ASSERT_GE(result.count, 1) << result.message;
       }},
      {"the book saved and then edited",
       [&] {
         // The book is marked saved first, so this edit follows a clean state.
         book_.bDirty = false;
         std::strcpy(book_.contacts[0].szCity[0], "Aachen");
         book_.bDirty = true;
       }},
      {"a viewer from Germany", [&] { viewer = viewer_in(49); }},
      {"a viewer from the United Kingdom", [&] { viewer = viewer_in(44); }},
      {"private contacts hidden",
       [&] {
         book_.header.bShowingPrivate = 0;
         book_.bDirty = true;
       }},
      {"every contact deleted and one added",
       [&] {
         decltype(book_.contacts)().swap(book_.contacts);
         decltype(book_.texts)().swap(book_.texts);
         invalidate_contact_index(book_);
         book_.bDirty = true;
         add(contact("Zed"));
       }},
  };
  // Each column in turn: its keys are made, then every change is followed
  // by lists of that column, which find the keys kept from before.
  for (int column : {4, 0, 5, 12, 30}) {
    // Each column starts from a fresh book and the default viewer, so earlier columns' changes
    // don't carry over.
    fill_book();
    viewer = viewer_;
    ContactIndexes first;
    // This first ordering makes and keeps the keys for the column before any change is applied.
    passing_contacts(viewer, book_, make_contact_filter(book_, kLetterFilterAll, ""), first);
    order_contacts(viewer, book_, column, true, first.size(), first);
    for (const Change& change : changes) {
      change.apply();
      ContactIndexes listed;
      passing_contacts(viewer, book_, make_contact_filter(book_, kLetterFilterAll, ""), listed);
      for (bool ascending : {true, false}) {
        // The expected order is built from scratch: one key per listed contact, stable-sorted so
        // ties keep their listed order, then read back through each key's position.
        std::vector<ContactSortKey> keys(listed.size());
        for (size_t i = 0; i < keys.size(); ++i) make_contact_sort_key(viewer, book_, listed[i], column, keys[i]);
        std::stable_sort(keys.begin(), keys.end(), ContactKeyOrder{ascending});
        std::vector<uint32_t> expected;
        for (const ContactSortKey& key : keys) expected.push_back(key.position);

        ContactIndexes indexes = listed;
        order_contacts(viewer, book_, column, ascending, indexes.size(), indexes);
        EXPECT_EQ(std::vector<uint32_t>(indexes.begin(), indexes.end()), expected)
            << change.what << ", column " << column << (ascending ? " ascending" : " descending");
        // Skipped when nothing is listed, since there would be no expected[0].
        if (!indexes.empty()) {
          EXPECT_EQ(first_in_order(viewer, book_, column, ascending, listed), expected[0]) << change.what;
        }
      }
      // The same list again, unchanged, reuses the keys.
      const uint64_t fills = book_.list_keys.fills;
      ContactIndexes again = listed;
      order_contacts(viewer, book_, column, false, again.size(), again);
      // fills counts how often keys were made. Ordering the same contacts again, even in the other
      // direction, must leave it unchanged.
      EXPECT_EQ(book_.list_keys.fills, fills) << change.what;
    }
  }
}

// --- Paging. ---

TEST(Paging, SpansAndLinks) {
  // Rows are 1-based. For 25 rows at 10 per page from row 11: 10 are shown, previous is 1, next
  // 21, and last is 21, the start of the final page. Next is the row plus a page, capped at last,
  // so row 3 gives 13. Previous doesn't go below 1, and past the end 26 gives 16 with nothing
  // shown. First and Previous are plain text only at row 1. Next is plain when no row follows the
  // page, and Last when the page already starts at last.
  struct Case {
    int64_t total;
    int per_page;
    int64_t row;
    int64_t shown, previous, next, last;
    const char* first_link;
    const char* previous_link;
    const char* next_link;
    const char* last_link;
  } cases[] = {
      {25, 10, 1, 10, 1, 11, 21, "First", "Previous", "<a href=\"B11\">Next</a>", "<a href=\"B21\">Last</a>"},
      {25, 10, 11, 10, 1, 21, 21, "<a href=\"B1\">First</a>", "<a href=\"B1\">Previous</a>",
       "<a href=\"B21\">Next</a>", "<a href=\"B21\">Last</a>"},
      {25, 10, 21, 5, 11, 21, 21, "<a href=\"B1\">First</a>", "<a href=\"B11\">Previous</a>", "Next", "Last"},
      {20, 10, 1, 10, 1, 11, 11, "First", "Previous", "<a href=\"B11\">Next</a>", "<a href=\"B11\">Last</a>"},
      {20, 10, 11, 10, 1, 11, 11, "<a href=\"B1\">First</a>", "<a href=\"B1\">Previous</a>", "Next", "Last"},
      {5, 10, 1, 5, 1, 1, 1, "First", "Previous", "Next", "Last"},
      {25, 10, 3, 10, 1, 13, 21, "<a href=\"B1\">First</a>", "<a href=\"B1\">Previous</a>",
       "<a href=\"B13\">Next</a>", "<a href=\"B21\">Last</a>"},
      {25, 10, 26, 0, 16, 21, 21, "<a href=\"B1\">First</a>", "<a href=\"B16\">Previous</a>", "Next",
       "<a href=\"B21\">Last</a>"},
      {25, 10, INT_MAX, 0, INT_MAX - 10LL, 21, 21, "<a href=\"B1\">First</a>", "<a href=\"B2147483637\">Previous</a>",
       "Next", "<a href=\"B21\">Last</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.per_page << " row " << c.row);
    // The INT_MAX case checks that previous comes out as INT_MAX - 10 and next falls back to last.
    PageSpan span = compute_page(c.total, c.per_page, c.row);
    EXPECT_EQ(span.shown, c.shown);
    EXPECT_EQ(span.previous, c.previous);
    EXPECT_EQ(span.next, c.next);
    EXPECT_EQ(span.last, c.last);
    // Each link is the given prefix followed by the target row, wrapped in an anchor.
    PagingLinks links = paging_links(span, "B");
    EXPECT_EQ(links.first, c.first_link);
    EXPECT_EQ(links.previous, c.previous_link);
    EXPECT_EQ(links.next, c.next_link);
    EXPECT_EQ(links.last, c.last_link);
  }
  // The text gives the first and last row of the page and the total; the final page stops at 25,
  // not 30.
  EXPECT_EQ(showing_text(compute_page(25, 10, 21)), "Showing 21 - 25 of 25");
  EXPECT_EQ(showing_text(compute_page(25, 10, 1)), "Showing 1 - 10 of 25");
  // A per-page count of zero or less takes the given default, and a positive count is kept.
  EXPECT_EQ(rows_per_page(0, kDefaultListRows), kDefaultListRows);
  EXPECT_EQ(rows_per_page(-5, kDefaultSearchRows), kDefaultSearchRows);
  EXPECT_EQ(rows_per_page(200, kDefaultListRows), 200);
}

// --- HTML pieces. ---

TEST(Escaping, FiveCharactersAndLineBreaks) {
  std::string out;
  // Besides the five characters, '[' becomes &#91;. ']', CR, LF and bytes at or above 128 pass
  // through unchanged.
  append_escaped(out, "a\"b&c'd<e>f\xE9\r\ng\nh\r[[FOOTER]]");
  EXPECT_EQ(out, "a&quot;b&amp;c&#39;d&lt;e&gt;f\xE9\r\ng\nh\r&#91;&#91;FOOTER]]");
  out.clear();
  // With the second argument true, <br> goes before each CRLF only; a lone LF or CR is left as it
  // is.
  append_escaped(out, "x\r\ny\r\n\nz\r", true);
  EXPECT_EQ(out, "x<br>\r\ny<br>\r\n\nz\r");
  // Letters are kept, while space, '/', '-', '_', '.', '~' and a byte at or above 128 are all
  // encoded in uppercase hex.
  EXPECT_EQ(percent_encode("a b/-_.~\xFF"), "a%20b%2F%2D%5F%2E%7E%FF");
}

TEST_F(ListTest, HeaderRowLinksEveryShownColumnWithTheArrowOnTheSortColumn) {
  show_columns({0, 8});
  // The text before SORTIDX, the text after SORTASC, and whether links open in the _top target.
  HeaderLinks links{"?CMD=LIST&BOOK=Sales&ALPHAFILTER=3&CATFILTER=&", "&TFRAME=Details&ROW=1", true};
  std::string out;
  // The sort is at position 1, ascending. Column 8 stands there, so it carries the &#9660; arrow
  // and its link asks for descending; every other column links ascending. SORTIDX in each link is
  // the column's position in the order, not its number.
  append_header_row(out, book_, shown_columns(book_.web.record), 1, true, links);
  EXPECT_EQ(out,
            "<tr class=\"header\">\r\n"
            "<td><a target=\"_top\" title=\"Sort by Name\" href=\"?CMD=LIST&BOOK=Sales&ALPHAFILTER=3&CATFILTER=&"
            "SORTIDX=0&SORTASC=1&TFRAME=Details&ROW=1\">Name</a></td>\r\n"
            "<td><a target=\"_top\" title=\"Sort by Default E-mail\" href=\"?CMD=LIST&BOOK=Sales&ALPHAFILTER=3&"
            "CATFILTER=&SORTIDX=1&SORTASC=0&TFRAME=Details&ROW=1\">Default E-mail</a>"
            " <font class=\"sortarrow\">&#9660;</font></td>\r\n"
            "</tr>\r\n");
  out.clear();
  // Without top_target the target attribute is left out. The '&' label is escaped in both title
  // and text. A descending sort at position 0 shows &#9650; and links back to ascending.
  links.top_target = false;
  std::strcpy(book_.header.szAddressLabel[0], "R&D");
  show_columns({5});
  append_header_row(out, book_, shown_columns(book_.web.record), 0, false, links);
  EXPECT_NE(out.find("<td><a title=\"Sort by R&amp;D Address\" href=\""), std::string::npos) << out;
  EXPECT_NE(out.find("SORTIDX=0&SORTASC=1&TFRAME"), std::string::npos) << out;
  EXPECT_NE(out.find("R&amp;D Address</a> <font class=\"sortarrow\">&#9650;</font></td>"), std::string::npos);
}

TEST_F(ListTest, ContactRowCellsByKindWithEveryValueEscaped) {
  AbItem item = contact("<img src=x onerror=alert(1)>", "", "A&B \"Co\"");
  std::strcpy(item.szEmail[0], "a\"b@example.com");
  std::strcpy(item.szEmail[1], "");
  std::strcpy(item.szWebPage, "HTTPS://x.example/?a=1&b=2");
  std::strcpy(item.szJobTitle, "Boss's <b>");
  add(item);
  AbItem plain = contact("");
  std::strcpy(plain.szWebPage, "www.example.com");
  add(plain);
  // The expected row shows the cells in this order: name, first e-mail, an empty second e-mail,
  // web page, company and job title.
  show_columns({0, 8, 10, 28, 32, 33});
  // The cell opening up to NID= and the tail after it; the contact's nID goes between them.
  const DetailsLink details{"<td><a target=\"Details\" href=\"?CMD=DETAILS&BOOK=Sales&NID=",
                            "&INPOPUP=0&CALLURL=R\">"};
  std::string out;
  // Every value is escaped, in attributes as well as in text. The name and company link to
  // details, the e-mail becomes a mailto link, an empty cell becomes &nbsp;, and a web page that
  // has a scheme is linked as written with target _blank.
  append_contact_row(out, viewer_, book_, 0, shown_columns(book_.web.record), 0, details);
  EXPECT_EQ(out,
            "<tr class=\"contact\">\r\n"
            "<td><a target=\"Details\" href=\"?CMD=DETAILS&BOOK=Sales&NID=100&INPOPUP=0&CALLURL=R\">"
            "&lt;img src=x onerror=alert(1)&gt;</a></td>\r\n"
            "<td><a href=\"mailto:a&quot;b@example.com\">a&quot;b@example.com</a></td>\r\n"
            "<td>&nbsp;</td>\r\n"
            "<td><a target=\"_blank\" href=\"HTTPS://x.example/?a=1&amp;b=2\">HTTPS://x.example/?a=1&amp;b=2</a>"
            "</td>\r\n"
            "<td><a target=\"Details\" href=\"?CMD=DETAILS&BOOK=Sales&NID=100&INPOPUP=0&CALLURL=R\">"
            "A&amp;B &quot;Co&quot;</a></td>\r\n"
            "<td>Boss&#39;s &lt;b&gt;</td>\r\n"
            "</tr>\r\n");
  out.clear();
  append_contact_row(out, viewer_, book_, 1, shown_columns(book_.web.record), 0, details);
  EXPECT_NE(out.find("NID=101&INPOPUP=0&CALLURL=R\">&nbsp;&nbsp;</a></td>"), std::string::npos) << out;
  EXPECT_NE(out.find("<td><a target=\"_blank\" href=\"http://www.example.com\">www.example.com</a></td>"),
            std::string::npos);
}

TEST(LetterBar, CurrentLetterIsPlainOthersLink) {
  std::string out;
  // Letter 2 is current, so it is shown plain in the currentfilter class. All is 0 and # is 27,
  // and each link is prefix, number, suffix. The final entry has no trailing &nbsp;.
  append_letter_bar(out, 2, "?L=", "&R=1", false);
  EXPECT_EQ(out.substr(0, out.find("<font class=\"filter\"><a href=\"?L=3&R=1\">C</a>")),
            "<font class=\"filter\"><a href=\"?L=0&R=1\">All</a>&nbsp;</font>"
            "<font class=\"filter\"><a href=\"?L=1&R=1\">A</a>&nbsp;</font>"
            "<font class=\"currentfilter\">B&nbsp;</font>");
  EXPECT_TRUE(out.ends_with("<font class=\"filter\"><a href=\"?L=27&R=1\">#</a></font>")) << out;
  out.clear();
  // With the last argument true, links get target="_top", and letter 27 as current makes # plain.
  append_letter_bar(out, 27, "?L=", "", true);
  EXPECT_TRUE(out.starts_with("<font class=\"filter\"><a target=\"_top\" href=\"?L=0\">All</a>&nbsp;</font>"));
  EXPECT_TRUE(out.ends_with("<font class=\"currentfilter\">#</font>")) << out;
}

TEST_F(ListTest, CategoryOptionsMergeBookAndGlobalNamesSorted) {
  auto category = [](const char* name) {
    CategoryEntry entry{};
    std::strcpy(entry.szName, name);
    entry.bDisplayed = 1;
    return entry;
  };
  book_.categories.push_back(category("work"));
  book_.categories.push_back(category("R&D"));
  book_.categories.push_back(category("Golf"));
  Installation installation;
  installation.global_cats.push_back(category("Work"));
  installation.global_cats.push_back(category("Golf"));
  std::string out;
  // Book and global names are merged and sorted ignoring case, with duplicates kept (Golf appears
  // twice). Values are percent-encoded and labels escaped. The option for all categories comes
  // first with an empty value.
  EXPECT_EQ(append_category_options(out, book_, &installation, "GOLF"), 3);
  EXPECT_EQ(out,
            "<option value=\"\">All Categories</option>\r\n"
            "<option value=\"Golf\">Golf</option>\r\n"
            "<option value=\"Golf\">Golf</option>\r\n"
            "<option value=\"R%26D\">R&amp;D</option>\r\n"
            "<option value=\"Work\">Work</option>\r\n"
            "<option value=\"work\">work</option>\r\n");
  out.clear();
  EXPECT_EQ(append_category_options(out, book_, &installation, "work"), 6);
  out.clear();
  // Without an installation only the book's names are listed, so the global "Work" is absent.
  EXPECT_EQ(append_category_options(out, book_, nullptr, ""), 0);
  EXPECT_EQ(out.find("Work"), std::string::npos);
}

}  // namespace
}  // namespace voxal
