// The pieces of the CardDAV reports that need no server: collations and
// match types, cards read as filters see them, card subsets, filters and the
// hrefs of a multiget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/carddav/dav_reports.h"
#include "server/carddav/dav_target.h"
#include "server/carddav/dav_xml.h"

namespace voxal::dav {
namespace {

TEST(DavTextMatchTest, CollationsAndMatchTypes) {
  struct Case {
    const char* value;
    const char* text;
    Collation collation;
    MatchType match;
    bool expected;
  };
  const Case cases[] = {
      {"Ann Alpha", "ann", Collation::kUnicodeCasemap, MatchType::kContains, true},
      {"Ann Alpha", "ALPHA", Collation::kUnicodeCasemap, MatchType::kEndsWith, true},
      {"Ann Alpha", "alpha", Collation::kUnicodeCasemap, MatchType::kStartsWith, false},
      {"Ann Alpha", "ann alpha", Collation::kUnicodeCasemap, MatchType::kEquals, true},
      {"Ann Alpha", "ann alph", Collation::kUnicodeCasemap, MatchType::kEquals, false},
      {"\xC3\x89mile", "\xC3\xA9MILE", Collation::kUnicodeCasemap, MatchType::kEquals, true},    // É / é
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\xBF\xCF\x86", Collation::kUnicodeCasemap,
       MatchType::kStartsWith, true},                                                                // Σοφία / σοφ
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\xB8\xD0\xB2", Collation::kUnicodeCasemap, MatchType::kStartsWith,
       true},                                                                                        // Иван / ив
      {"\xC3\x89mile", "\xC3\xA9MILE", Collation::kAsciiCasemap, MatchType::kEquals, false},
      {"\xC3\x89mile", "\xC3\x89MILE", Collation::kAsciiCasemap, MatchType::kEquals, true},
      {"Ann", "ann", Collation::kOctet, MatchType::kEquals, false},
      {"Ann", "Ann", Collation::kOctet, MatchType::kEquals, true},
      {"anything", "", Collation::kUnicodeCasemap, MatchType::kContains, true},
      {"", "x", Collation::kUnicodeCasemap, MatchType::kContains, false},
      {"short", "longer than short", Collation::kUnicodeCasemap, MatchType::kEndsWith, false},
      // Broken UTF-8 matches only itself and never a letter it resembles.
      {"\xC3", "\xC3", Collation::kUnicodeCasemap, MatchType::kEquals, true},
      {"\xC3(", "\xC3\x89", Collation::kUnicodeCasemap, MatchType::kContains, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_matches(c.value, c.text, c.collation, c.match), c.expected)
        << c.value << " / " << c.text << " / " << static_cast<int>(c.collation) << static_cast<int>(c.match);
  }
  Collation collation;
  EXPECT_TRUE(collation_from_name("i;ascii-casemap", collation));
  EXPECT_EQ(collation, Collation::kAsciiCasemap);
  EXPECT_FALSE(collation_from_name("i;Unicode-casemap", collation));
  EXPECT_FALSE(collation_from_name("", collation));
}

constexpr const char* kCard =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "UID:abc\r\n"
    "FN:Ann Alpha\r\n"
    "N:Alpha;Ann;;;\r\n"
    "item1.EMAIL;TYPE=INTERNET,WORK;X-LABEL=\"a;b:c\":ann@work.example\r\n"
    "note:line one\\nline\\, two\\; and \\\\ a backslash that goes on and on and on and on and o\r\n"
    " n until it is folded\r\n"
    "TEL;type=cell;TYPE=voice:+1 555\r\n"
    "END:VCARD\r\n";

TEST(DavCardPropertiesTest, LinesAreUnfoldedSplitAndUnescaped) {
  std::vector<CardProperty> properties;
  read_card_properties(kCard, properties);
  ASSERT_EQ(properties.size(), 9u);
  EXPECT_EQ(properties[5].name, "EMAIL") << "the group goes";
  ASSERT_EQ(properties[5].parameters.size(), 2u);
  EXPECT_EQ(properties[5].parameters[0].first, "TYPE");
  EXPECT_EQ(properties[5].parameters[0].second, "INTERNET,WORK");
  EXPECT_EQ(properties[5].parameters[1].second, "a;b:c") << "quoted values keep ; and :";
  EXPECT_EQ(properties[5].value, "ann@work.example");
  EXPECT_EQ(properties[6].name, "NOTE");
  EXPECT_EQ(properties[6].value,
            "line one\nline, two; and \\ a backslash that goes on and on and on and on and on until it is folded");
  EXPECT_EQ(properties[7].parameters.size(), 2u);
  EXPECT_EQ(properties[7].parameters[0].first, "TYPE");
}

TEST(DavCardPropertiesTest, SubsetsKeepTheFrameAndTheNamedProperties) {
  struct Case {
    std::vector<CardPropertyWanted> wanted;
    std::string expected;
  };
  const std::string frame_start = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:abc\r\n";
  const Case cases[] = {
      {{}, frame_start + "END:VCARD\r\n"},
      {{{"fn", false}}, frame_start + "FN:Ann Alpha\r\nEND:VCARD\r\n"},
      {{{"EMAIL", false}, {"NOTE", false}},
       frame_start + "item1.EMAIL;TYPE=INTERNET,WORK;X-LABEL=\"a;b:c\":ann@work.example\r\n"
                     "note:line one\\nline\\, two\\; and \\\\ a backslash that goes on and on and on and on and o\r\n"
                     " n until it is folded\r\nEND:VCARD\r\n"},
      {{{"EMAIL", true}}, frame_start + "item1.EMAIL;TYPE=INTERNET,WORK;X-LABEL=\"a;b:c\":\r\nEND:VCARD\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(card_with_properties(kCard, c.wanted), c.expected);
}

TEST(DavCardFilterTest, FiltersParseAndMatch) {
  std::vector<CardProperty> properties;
  read_card_properties(kCard, properties);
  struct Case {
    const char* xml;
    FilterParse parse;
    bool matches;
  };
  const Case cases[] = {
      {"<C:filter/>", FilterParse::kOk, true},
      {"<C:filter><C:prop-filter name=\"email\"/></C:filter>", FilterParse::kOk, true},
      {"<C:filter><C:prop-filter name=\"PHOTO\"/></C:filter>", FilterParse::kOk, false},
      {"<C:filter><C:prop-filter name=\"PHOTO\"><C:is-not-defined/></C:prop-filter></C:filter>", FilterParse::kOk,
       true},
      {"<C:filter><C:prop-filter name=\"NOTE\"><C:text-match>LINE, TWO</C:text-match></C:prop-filter></C:filter>",
       FilterParse::kOk, true},
      {"<C:filter><C:prop-filter name=\"TEL\"><C:param-filter name=\"TYPE\"><C:text-match match-type=\"equals\">"
       "VOICE</C:text-match></C:param-filter></C:prop-filter></C:filter>",
       FilterParse::kOk, true},
      {"<C:filter><C:prop-filter name=\"TEL\"><C:param-filter name=\"PREF\"><C:is-not-defined/></C:param-filter>"
       "</C:prop-filter></C:filter>",
       FilterParse::kOk, true},
      {"<C:filter test=\"allof\"><C:prop-filter name=\"FN\"/><C:prop-filter name=\"PHOTO\"/></C:filter>",
       FilterParse::kOk, false},
      {"<C:filter test=\"anyof\"><C:prop-filter name=\"FN\"/><C:prop-filter name=\"PHOTO\"/></C:filter>",
       FilterParse::kOk, true},
      {"<C:filter><C:prop-filter name=\"FN\"><C:text-match negate-condition=\"yes\">ann</C:text-match>"
       "</C:prop-filter></C:filter>",
       FilterParse::kOk, false},
      {"<C:filter><C:prop-filter name=\"FN\" test=\"allof\"><C:text-match>ann</C:text-match>"
       "<C:text-match>zed</C:text-match></C:prop-filter></C:filter>",
       FilterParse::kOk, false},
      {"<C:filter><C:prop-filter name=\"FN\"><C:text-match>ann</C:text-match>"
       "<C:text-match>zed</C:text-match></C:prop-filter></C:filter>",
       FilterParse::kOk, true},
      {"<C:filter test=\"some\"/>", FilterParse::kBad, false},
      {"<C:filter><C:prop-filter/></C:filter>", FilterParse::kBad, false},
      {"<C:filter><C:prop-filter name=\"FN\"><C:text-match collation=\"i;nope\">a</C:text-match></C:prop-filter>"
       "</C:filter>",
       FilterParse::kUnsupportedCollation, false},
      {"<C:filter><C:prop-filter name=\"FN\"><C:text-match negate-condition=\"maybe\">a</C:text-match>"
       "</C:prop-filter></C:filter>",
       FilterParse::kBad, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    std::string xml = c.xml;
    xml.insert(xml.find('>') - (xml[xml.find('>') - 1] == '/' ? 1 : 0),
               " xmlns:C=\"urn:ietf:params:xml:ns:carddav\"");
    XmlElement root;
    std::string reason;
    ASSERT_TRUE(parse_dav_xml(xml, root, reason)) << reason;
    CardFilter filter;
    ASSERT_EQ(parse_card_filter(root, filter), c.parse);
    if (c.parse == FilterParse::kOk) {
      EXPECT_EQ(card_matches(properties, filter), c.matches);
    }
  }
}

TEST(DavHrefTest, HrefsNameCardsOfTheBookOnly) {
  struct Case {
    const char* href;
    const char* host;
    const char* installation;
    const char* card;  // nullptr: no card of the book
  };
  const Case cases[] = {
      {"/~dav/books/Team/12.vcf", "localhost", "/", "12.vcf"},
      {"  /~dav/books/team/12.vcf\n", "localhost", "/", "12.vcf"},
      {"/~dav/books/Team/a%20b.vcf", "", "/", "a b.vcf"},
      {"/~dav/books/Team/a%2520b.vcf", "", "/", "a%20b.vcf"},
      {"http://localhost:8080/~dav/books/Team/12.vcf", "localhost:8080", "/", "12.vcf"},
      {"HTTPS://LOCALHOST:8080/~dav/books/Team/12.vcf", "localhost:8080", "/", "12.vcf"},
      {"http://localhost:8080/~dav/books/Team/12.vcf", "localhost", "/", nullptr},
      {"http://localhost:8080/~dav/books/Team/12.vcf", "", "/", nullptr},
      {"http://localhost", "localhost", "/", nullptr},
      {"/sales/~dav/books/Team/12.vcf", "", "/sales/", "12.vcf"},
      {"/sales/~dav/books/Team/12.vcf", "", "/", nullptr},
      {"/~dav/books/Other/12.vcf", "", "/", nullptr},
      {"/~dav/books/Team/", "", "/", nullptr},
      {"/~dav/books/Team/%2F.vcf", "", "/", nullptr},
      {"/~dav/books/Team/../Other/1.vcf", "", "/", nullptr},
      {"~dav/books/Team/12.vcf", "", "/", nullptr},
      {"", "", "/", nullptr},
  };
  // The installation as request targets name it.
  DavTarget sales;
  ASSERT_EQ(parse_dav_target("/sales/~dav/", sales), DavTargetResult::kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    std::string card;
    const std::string installation = std::string(c.installation) == "/" ? "/" : sales.installation;
    const bool found = href_card_name(c.href, c.host, installation, "Team", card);
    EXPECT_EQ(found, c.card != nullptr);
    if (found && c.card != nullptr) {
      EXPECT_EQ(card, c.card);
    }
  }
}

}  // namespace
}  // namespace voxal::dav
