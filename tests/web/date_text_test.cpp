/*
 * Checks the date and time texts of the web pages: numeric date cells in either order, month-day
 * and short dates of the time locale, details dates, and time stamps shown in local time without
 * seconds, alone and as contact columns. It also checks the locale switch, the removal of seconds
 * from strftime formats and the charset conversion of locale texts. Impossible dates give "" or
 * "n/a" depending on the function, and each formatter replaces the text it is handed rather than
 * appending to it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/web/contact_format.h"
#include "server/web/date_text.h"

namespace voxal {
namespace {

// A year of 0 or below is left out, two-digit years print as stored, February 29 passes without a
// year, and a month outside 1 to 12 gives an empty cell.
TEST(DateCell, MonthOrDayFirstWithOrWithoutYear) {
  struct Case {
    int month, day, year;
    const char* month_first;
    const char* day_first;
  };
  const Case cases[] = {
      {3, 14, 1971, "3/14/1971", "14/3/1971"},
      {3, 14, 0, "3/14", "14/3"},
      {3, 14, -1, "3/14", "14/3"},
      {2, 29, 0, "2/29", "29/2"},
      {2, 29, 2000, "2/29/2000", "29/2/2000"},
      {12, 31, 99, "12/31/99", "31/12/99"},
      {13, 1, 2000, "", ""},
      {0, 1, 2000, "", ""},
      {-1, -1, -1, "", ""},
  };
  std::string text;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.month << "/" << c.day << "/" << c.year);
    format_date_cell(c.month, c.day, c.year, true, text);
    EXPECT_EQ(text, c.month_first);
    format_date_cell(c.month, c.day, c.year, false, text);
    EXPECT_EQ(text, c.day_first);
  }
}

// Runs with the C time locale and a fixed time zone, restored afterwards.
class LocaleDateTest : public ::testing::Test {
 protected:
  // The C locale gives English month names and mm/dd/yy short dates, and UTC0 leaves stored stamps
  // unshifted; the previous TZ is saved first so TearDown can put it back.
  void SetUp() override {
    const char* zone = getenv("TZ");
    had_zone_ = zone != nullptr;
    if (had_zone_) saved_zone_ = zone;
    ASSERT_TRUE(set_time_locale("C"));
    use_zone("UTC0");
  }
  void TearDown() override {
    if (had_zone_) {
      setenv("TZ", saved_zone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ after it was changed or removed.
    tzset();
    set_time_locale("");
  }
  void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  bool had_zone_ = false;
  std::string saved_zone_;
};

// The day is checked against the month, February allowing 29 since no year is given; day 0,
// negative days and months 0 or 13 give "n/a".
TEST_F(LocaleDateTest, MonthAndDayComeFromTheStoredNumbers) {
  struct Case {
    int month, day;
    const char* expected;
  };
  const Case cases[] = {
      {3, 14, "March 14"}, {2, 29, "February 29"}, {12, 31, "December 31"}, {1, 1, "January 1"},
      {4, 31, "n/a"},      {2, 30, "n/a"},         {13, 1, "n/a"},          {0, 5, "n/a"},
      {6, 0, "n/a"},       {6, -1, "n/a"},
  };
  std::string text;
  for (const Case& c : cases) {
    format_month_day(c.month, c.day, "windows-1252", text);
    EXPECT_EQ(text, c.expected) << c.month << "/" << c.day;
  }
}

// Unlike the numeric cell, year 0 gives "n/a" here, and February 29 needs a leap year, so 1971 and
// 1900 fail while 2000 passes.
TEST_F(LocaleDateTest, ShortDateOfTheLocaleOrNotAvailable) {
  struct Case {
    int month, day, year;
    const char* expected;
  };
  const Case cases[] = {
      {3, 14, 1971, "03/14/71"}, {2, 29, 2000, "02/29/00"}, {12, 31, 2023, "12/31/23"},
      {2, 29, 1971, "n/a"},      {2, 29, 1900, "n/a"},      {4, 31, 2020, "n/a"},
      {13, 1, 2020, "n/a"},      {3, 14, 0, "n/a"},
  };
  std::string text;
  for (const Case& c : cases) {
    format_short_date(c.month, c.day, c.year, "windows-1252", text);
    EXPECT_EQ(text, c.expected) << c.month << "/" << c.day << "/" << c.year;
  }
}

// Without a stored year the month-day text is used, with one the short date; an invalid month
// yields an empty string, not "n/a".
TEST_F(LocaleDateTest, DetailsDatesShowNoYearWhenNoneIsStored) {
  std::string text;
  format_details_date(3, 14, 0, "windows-1252", text);
  EXPECT_EQ(text, "March 14");
  format_details_date(3, 14, -1, "windows-1252", text);
  EXPECT_EQ(text, "March 14");
  format_details_date(3, 14, 1971, "windows-1252", text);
  EXPECT_EQ(text, "03/14/71");
  format_details_date(13, 14, 1971, "windows-1252", text);
  EXPECT_EQ(text, "");
}

// Stamps are read as UTC and shown in the TZ zone. For example, 02:30 on 1 January 2024 minus five
// hours is 21:30 on 31 December 2023, and 20:00 on 28 February plus nine hours is 05:00 on the
// leap day 29 February.
TEST_F(LocaleDateTest, TimeStampsInLocalTimeWithoutSeconds) {
  std::string text;
  format_time_stamp(ContactTime{3, 14, 2024, 15, 9, 26}, "windows-1252", text);
  EXPECT_EQ(text, "03/14/24 : 15:09");
  use_zone("EST5");
  format_time_stamp(ContactTime{1, 1, 2024, 2, 30, 0}, "windows-1252", text);
  EXPECT_EQ(text, "12/31/23 : 21:30");
  use_zone("JST-9");
  format_time_stamp(ContactTime{2, 28, 2024, 20, 0, 59}, "windows-1252", text);
  EXPECT_EQ(text, "02/29/24 : 05:00");

  // Any field out of range, and the years 1600 and 65535, make both halves "n/a".
  const ContactTime impossible[] = {
      {0, 0, 0, 0, 0, 0},     {2, 30, 2024, 0, 0, 0}, {1, 1, 2024, 24, 0, 0}, {1, 1, 2024, 0, 60, 0},
      {1, 1, 2024, 0, 0, 60}, {13, 1, 2024, 0, 0, 0}, {1, 1, 1600, 0, 0, 0},  {1, 1, 65535, 0, 0, 0},
  };
  for (const ContactTime& stamp : impossible) {
    format_time_stamp(stamp, "windows-1252", text);
    EXPECT_EQ(text, "n/a : n/a") << stamp.month << "/" << stamp.day << "/" << stamp.year << " " << stamp.hour
                                 << ":" << stamp.minute << ":" << stamp.second;
  }
}

// Row 0's stModified and stCreated feed the Modified and Created columns, formatted as
// format_time_stamp does under the fixture's C locale and UTC.
TEST_F(LocaleDateTest, TimeStampColumnsOfAContact) {
  AbookData book;
  initialize_web_settings(book.web);
  AbItem item;
  ContactTexts texts;
  ASSERT_TRUE(initialize_new_abitem(item, texts));
  item.stModified = ContactTime{7, 4, 2023, 16, 45, 10};
  item.stCreated = ContactTime{1, 2, 2020, 8, 5, 0};
  ASSERT_TRUE(append_contact(book, item, "", 1, nullptr, 0, "test"));
  HomeCountry viewer = get_home_country(nullptr, nullptr);
  std::string text;
  column_text(viewer, book, 0, kColumnModified, text);
  EXPECT_EQ(text, "07/04/23 : 16:45");
  column_text(viewer, book, 0, kColumnCreated, text);
  EXPECT_EQ(text, "01/02/20 : 08:05");
}

TEST(TimeLocale, UnknownLocaleNamesAreRefused) {
  EXPECT_FALSE(set_time_locale("xx_NOWHERE.UTF-8"));
  EXPECT_TRUE(set_time_locale("C.UTF-8"));
  EXPECT_TRUE(set_time_locale(""));
}

// The seconds conversion goes with the separator before it and any unit letter or sign after it.
// %T and %r are spelled out first, %r from the twelve-hour format when one is given. %% stays
// literal.
TEST(TimeFormat, SecondsAndTheirSeparatorAreRemoved) {
  struct Case {
    const char* format;
    const char* twelve_hour;
    const char* expected;
  };
  // The last two are Japanese and Korean formats (UTF-8), whose seconds carry
  // a unit sign after them.
  const Case cases[] = {
      {"%H:%M:%S", "", "%H:%M"},
      {"%T", "", "%H:%M"},
      {"%r", "%I:%M:%S %p", "%I:%M %p"},
      {"%r", "", "%I:%M %p"},
      {"%H.%M.%S", "", "%H.%M"},
      {"%H:%M:%S %Z", "", "%H:%M %Z"},
      {"%I:%M:%OS %p", "", "%I:%M %p"},
      {"%Hh%Mm%Ss", "", "%Hh%Mm"},
      {"%H:%M", "", "%H:%M"},
      {"%k:%M:%S 100%%", "", "%k:%M 100%%"},
      {"", "", ""},
      {"%H\xE6\x99\x82%M\xE5\x88\x86%S\xE7\xA7\x92", "", "%H\xE6\x99\x82%M\xE5\x88\x86"},
      {"%p %I\xEC\x8B\x9C %M\xEB\xB6\x84 %S\xEC\xB4\x88", "", "%p %I\xEC\x8B\x9C %M\xEB\xB6\x84"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_format_without_seconds(c.format, c.twelve_hour), c.expected) << c.format;
  }
}

// Bytes that cannot be converted, and broken input, become '?'; a target naming the source set in
// another case, or an unknown set, leaves the text as it was.
TEST(Charset, LocaleTextsAreConvertedToTheBooksSet) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      {"M\xC3\xA4rz", "UTF-8", "windows-1252", "M\xE4rz"},
      {"\xE6\x9C\x88 5", "UTF-8", "windows-1252", "? 5"},
      {"a\xC3", "UTF-8", "windows-1252", "a?"},
      {"\x80x", "UTF-8", "windows-1252", "?x"},
      {"M\xE4rz", "ISO-8859-1", "UTF-8", "M\xC3\xA4rz"},
      {"M\xC3\xA4rz", "UTF-8", "utf-8", "M\xC3\xA4rz"},
      {"M\xC3\xA4rz", "UTF-8", "no-such-set", "M\xC3\xA4rz"},
      {"March", "UTF-8", "no-such-set", "March"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    convert_charset(text, c.from, c.to);
    EXPECT_EQ(text, c.expected) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace voxal
