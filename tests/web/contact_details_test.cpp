/*
 * Checks the HTML of the contact details view. append_notes_with_links turns web addresses inside
 * note text into anchors and escapes everything else. The DetailsTest fixture stores one contact
 * in a fresh AbookData and renders it with build_details_html into two columns: a left one with
 * company, addresses, and a table of phone, e-mail and other rows, and a right one with the notes.
 * Every expectation is an exact string, so row order, CRLF line ends, spacer rows and the default
 * slot labels set before each test all matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/web/contact_details.h"

namespace voxal {
namespace {

TEST(NotesLinks, AddressesBecomeLinksWithoutTrailingPunctuation) {
  struct Case {
    const char* notes;
    const char* html;  // between the font tags
  } cases[] = {
      {"See www.example.com.", "See <a target=\"T\" href=\"http://www.example.com\">www.example.com</a>."},
      {"Go to https://x.example/a?b=1&c=2!",
       "Go to <a target=\"T\" href=\"https://x.example/a?b=1&amp;c=2\">https://x.example/a?b=1&amp;c=2</a>!"},
      {"www.start.example", "<a target=\"T\" href=\"http://www.start.example\">www.start.example</a>"},
      {"awww.glued.example", "awww.glued.example"},
      {"(www.paren.example)", "(<a target=\"T\" href=\"http://www.paren.example)\">www.paren.example)</a>"},
      {"http://x is short", "http://x is short"},   // eight characters: no link
      {"http://xy is not", "<a target=\"T\" href=\"http://xy\">http://xy</a> is not"},
      {"HTTP://upper.example", "HTTP://upper.example"},  // the scheme's case is exact
      {"www. alone", "www. alone"},
      {"a <b> & \"q\"\r\nnext\nline", "a &lt;b&gt; &amp; &quot;q&quot;<br>\r\nnext\nline"},
      {"x http://a.example\"onmouseover=alert(1)",
       "x <a target=\"T\" href=\"http://a.example\">http://a.example</a>&quot;onmouseover=alert(1)"},
      {"one http://a.example, two www.b.example;",
       "one <a target=\"T\" href=\"http://a.example\">http://a.example</a>, two "
       "<a target=\"T\" href=\"http://www.b.example\">www.b.example</a>;"},
  };
  // Each case must produce the whole output: the converted text inside one det_text font tag
  // followed by CRLF, with the note echoed if it fails.
  for (const Case& c : cases) {
    std::string out;
    append_notes_with_links(out, c.notes, "T");
    EXPECT_EQ(out, std::string("<font class=\"det_text\">") + c.html + "</font>\r\n") << c.notes;
  }
  // A link of 255 characters or more stays text.
  std::string long_link = "http://" + std::string(250, 'a');
  // long_link is 7 + 250 = 257 characters, over the limit, so no anchor appears. Its first 254
  // characters are still linked, which places the cut between 254 and 255.
  std::string out;
  append_notes_with_links(out, long_link + " end", "T");
  EXPECT_EQ(out.find("<a "), std::string::npos);
  out.clear();
  append_notes_with_links(out, long_link.substr(0, 254), "T");
  EXPECT_NE(out.find("<a "), std::string::npos);
}

class DetailsTest : public ::testing::Test {
 protected:
  // Clears the registry first so values written by other tests, such as map URLs, do not leak in.
  // Then it gives the book its default labels for the 3 address, 3 e-mail, 12 phone and 8 custom
  // slots, which is where expected labels like "Business:" come from. The viewer has country id 1
  // and home area 206, so phones of id 1 show without a prefix.
  void SetUp() override {
    registry_clear();
    initialize_web_settings(book_.web);
    for (int slot = 0; slot < 3; ++slot) default_address_label(slot, book_.header.szAddressLabel[slot]);
    for (int slot = 0; slot < 3; ++slot) default_email_label(slot, book_.header.szEmailLabel[slot]);
    for (int slot = 0; slot < 12; ++slot) default_phone_label(slot, book_.header.szPhoneLabel[slot]);
    for (int slot = 0; slot < 8; ++slot) default_custom_label(slot, book_.header.szCustomLabel[slot]);
    Installation installation;
    installation.nDefaultCountryCode = 1;
    std::strcpy(installation.szDefaultAreaCode, "206");
    viewer_ = get_home_country(&installation, nullptr);
  }
  void TearDown() override { registry_clear(); }

  // A contact with every field at its initialised default; the texts that initialize_new_abitem
  // fills are dropped.
  AbItem blank() {
    AbItem item;
    ContactTexts texts;
    EXPECT_TRUE(initialize_new_abitem(item, texts));
    return item;
  }
  // Empties the book first, so the rendered contact is always at index 0; the note length counts
  // the terminating NUL of c_str().
  DetailsColumns build(const AbItem& item, const std::string& note = "") {
    book_.contacts.clear();
    book_.texts.clear();
    EXPECT_TRUE(append_contact(book_, item, note.c_str(), note.size() + 1, nullptr, 0, "test"));
    DetailsColumns columns;
    build_details_html(viewer_, book_, 0, columns);
    return columns;
  }
  // Restarts the search one past each hit, so overlapping pieces are counted too.
  static size_t count(const std::string& text, const std::string& piece) {
    size_t found = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++found;
    return found;
  }

  AbookData book_;
  HomeCountry viewer_{};
};

// The row that separates groups in the left column table; unlike row(), it wraps its value in a
// det_text font itself.
const char kSpacer[] =
    "<tr>\r\n<td width=\"50%\"><font class=\"det_label\">&nbsp;</font></td>\r\n"
    "<td width=\"50%\"><font class=\"det_text\">&nbsp;</font></td>\r\n</tr>\r\n";

std::string row(const std::string& label, const std::string& value_html) {
  return "<tr>\r\n<td width=\"50%\"><font class=\"det_label\">" + label + "</font></td>\r\n<td width=\"50%\">" +
         value_html + "</td>\r\n</tr>\r\n";
}

// Slot 1 (Business) is the default address, so it comes first. It gets a map link because it has a
// street and a postal code, and its street's CRLF becomes ", " in the query and "<br>\r\n" in the
// text. Slot 0 (Home) has only a street and a city, so it gets no link. Among phones, designated
// slot 3 shows once despite the repeat, the empty designated slots add nothing, and slot 0 still
// gets its own row.
TEST_F(DetailsTest, LeftColumnInOrderWithEveryPiece) {
  AbItem item = blank();
  std::strcpy(item.szCompany, "Acme & Sons");
  std::strcpy(item.szOffice, "B4");
  std::strcpy(item.szStreet[1], "1 Main St\r\nSuite 5");
  std::strcpy(item.szCity[1], "Springfield");
  std::strcpy(item.szState[1], "IL");
  std::strcpy(item.szPostalCode[1], "62701");
  std::strcpy(item.szCountry[1], "United States");
  item.nDefaultAddress = 1;
  std::strcpy(item.szStreet[0], "9 Side Rd");
  std::strcpy(item.szCity[0], "Seattle");  // street and city only: no map link
  item.nPhoneCountry[3] = 1;
  std::strcpy(item.szPhoneArea[3], "206");
  std::strcpy(item.szPhone[3], "5551234");
  item.nPhoneCountry[0] = 44;
  std::strcpy(item.szPhone[0], "79460000");
  item.nShownPhone[0] = 3;
  item.nShownPhone[1] = 3;  // the same slot twice shows it once
  item.nShownPhone[2] = 1;
  item.nShownPhone[3] = 2;
  std::strcpy(item.szEmail[1], "b@example.com");
  std::strcpy(item.szWebPage, "www.acme.example");
  item.bPrivate = 1;
  std::strcpy(item.szCustom5to8[1], "x<y");
  // Service 2 gives the maps query link, and with bLinksNewWindow off the web links target "_top"
  // rather than "_blank".
  book_.web.record.nMapServer = 2;
  book_.web.record.bLinksNewWindow = 0;

  DetailsColumns columns = build(item);
  const std::string expected =
      "<font class=\"det_text\">Acme &amp; Sons</font><br>"
      "<font class=\"det_text\">B4</font><br>"
      "<br>\r\n"
      "<font class=\"det_label\">Business:&nbsp;&nbsp;</font>"
      "<font class=\"det_map\">[<a target=\"_top\" href=\"https://www.google.com/maps?q="
      "1%20Main%20St%2C%20Suite%205%2C%20Springfield%2C%20IL%20%2062701\">map</a>]</font><br>"
      "<font class=\"det_text\">1 Main St<br>\r\nSuite 5<br>\r\nSpringfield, IL  62701</font><br>"
      "<br>\r\n"
      "<font class=\"det_label\">Home:</font><br>"
      "<font class=\"det_text\">9 Side Rd<br>\r\nSeattle</font><br>"
      "<br>\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse: collapse\" "
      "width=\"100%\">\r\n" +
      std::string(kSpacer) + row("Business:", "<font class=\"det_text\">(206) 555-1234</font>") +
      row("Home:", "<font class=\"det_text\">+44 79460000</font>") + kSpacer +
      row("Business:", "<font class=\"det_text\"><a href=\"mailto:b@example.com\">b@example.com</a></font>") +
      kSpacer +
      row("Web:",
          "<font class=\"det_text\"><a target=\"_top\" href=\"http://www.acme.example\">www.acme.example</a></font>") +
      row("Private:", "<font class=\"det_text\">Yes</font>") +
      row("Custom6:", "<font class=\"det_text\">x&lt;y</font>") + "</table>\r\n";
  EXPECT_EQ(columns.left, expected);
  EXPECT_EQ(columns.right, "<font class=\"det_label\">&nbsp;</font>");
}

// Turning bLinksNewWindow on makes the note's link target "_blank".
TEST_F(DetailsTest, RightColumnHoldsTheLinkedNotes) {
  book_.web.record.bLinksNewWindow = 1;
  DetailsColumns columns = build(blank(), "Site: www.example.com");
  EXPECT_EQ(columns.right,
            "<font class=\"det_label\">Notes:</font><br><font class=\"det_text\">Site: "
            "<a target=\"_blank\" href=\"http://www.example.com\">www.example.com</a></font>\r\n");
  // An empty contact still has its table and the one spacer row.
  EXPECT_EQ(columns.left,
            "<br>\r\n<table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse: collapse\" "
            "width=\"100%\">\r\n" +
                std::string(kSpacer) + "</table>\r\n");
}

TEST_F(DetailsTest, OnlyASecondEmailGivesOneSpacerAndOneMailRow) {
  AbItem item = blank();
  std::strcpy(item.szEmail[1], "second@example.com");
  std::string left = build(item).left;
  EXPECT_EQ(count(left, kSpacer), 2u);  // before the e-mail and the closing spacer
  EXPECT_EQ(count(left, "mailto:"), 1u);
}

// In the C locale, a birthday without a year shows as month name and day, and one with a year as
// two-digit month/day/year, 03/14/71. An anniversary in month 13 gets no row. The locale is set
// back to the empty name at the end so later tests do not run under C.
TEST_F(DetailsTest, BirthdayWithoutYearShowsMonthNameAndDay) {
  ASSERT_TRUE(set_time_locale("C"));
  AbItem item = blank();
  item.nBirthMonth = 3;
  item.nBirthDay = 14;
  item.nBirthYear = 0;
  item.nAnnivMonth = 13;  // no such month: no row
  item.nAnnivDay = 1;
  item.nAnnivYear = 2000;
  std::string left = build(item).left;
  EXPECT_NE(left.find(row("Birthday:", "<font class=\"det_text\">March 14</font>")), std::string::npos) << left;
  EXPECT_EQ(left.find("Anniversary"), std::string::npos);
  item.nBirthYear = 1971;
  left = build(item).left;
  EXPECT_NE(left.find(row("Birthday:", "<font class=\"det_text\">03/14/71</font>")), std::string::npos) << left;
  ASSERT_TRUE(set_time_locale(""));
}

TEST_F(DetailsTest, MapLinkNeedsStreetAndPostalCodeOrCityAndState) {
  struct Case {
    const char* street;
    const char* city;
    const char* state;
    const char* postal;
    bool linked;
  } cases[] = {
      {"1 Main St", "Springfield", "", "", false},
      {"1 Main St", "Springfield", "IL", "", true},
      {"1 Main St", "", "", "62701", true},
      {"", "Springfield", "IL", "62701", false},
  };
  // Service 1 links only when there is a street plus a postal code, or a street plus city and
  // state. A street with just a city, or no street at all, gives no link.
  book_.web.record.nMapServer = 1;
  for (const Case& c : cases) {
    AbItem item = blank();
    std::strcpy(item.szStreet[0], c.street);
    std::strcpy(item.szCity[0], c.city);
    std::strcpy(item.szState[0], c.state);
    std::strcpy(item.szPostalCode[0], c.postal);
    std::string left = build(item).left;
    EXPECT_EQ(left.find("det_map") != std::string::npos, c.linked) << c.street << "|" << c.city;
  }
  book_.web.record.nMapServer = 7;  // a setting with no service
  AbItem item = blank();
  std::strcpy(item.szStreet[0], "1 Main St");
  std::strcpy(item.szPostalCode[0], "62701");
  EXPECT_EQ(build(item).left.find("det_map"), std::string::npos);
}

}  // namespace
}  // namespace voxal
