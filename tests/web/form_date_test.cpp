// Typed dates of the contact editor, numbers of the administration forms,
// the About page's quota line and the logged-on list's time texts.
#include <gtest/gtest.h>

#include <string>

#include "server/storage/countries.h"
#include "server/web/form_date.h"
#include "server/web/form_values.h"
#include "server/web/installation_admin.h"
#include "server/web/user_pages.h"

namespace voxal {
namespace {

struct DateCase {
  bool month_first;
  const char* text;
  int month, day, year;
};

TEST(ParseFormDate, ReadsTheBooksOrderAndRefusesWhatIsNoDate) {
  const DateCase cases[] = {
      {true, "3-14-71", 3, 14, 1971},          // hyphens, two-digit year of the last century
      {true, "3/14/39", 3, 14, 2039},          // below 40: this century
      {false, "14\\3\\1971", 3, 14, 1971},     // backslashes, day first
      {true, " 12 / 31 / 2024 ", 12, 31, 2024},
      {true, "2/29/", 2, 29, 0},               // no year: a leap year is assumed
      {true, "2/29/2023", -1, -1, -1},         // not a leap year
      {true, "2/29/2000", 2, 29, 2000},
      {true, "2/29/1900", -1, -1, -1},
      {true, "14/3", -1, -1, -1},              // one separator only
      {true, "14/3/1971", -1, -1, -1},         // month 14 in month-first order
      {false, "3/14/1971", -1, -1, -1},        // month 14 in day-first order
      {true, "4/31/2020", -1, -1, -1},
      {true, "0/1/2020", -1, -1, -1},
      {true, "99/99/99999999999", -1, -1, -1}, // a year past 32 bits
      {true, "", -1, -1, -1},
      {true, "a/b/c", -1, -1, -1},
  };
  for (const DateCase& c : cases) {
    const FormDate date = parse_form_date(c.month_first, c.text);
    EXPECT_EQ(date.month, c.month) << c.text;
    EXPECT_EQ(date.day, c.day) << c.text;
    EXPECT_EQ(date.year, c.year) << c.text;
  }
}

TEST(FormValues, NumbersAndCountryRows) {
  EXPECT_EQ(form_number("4"), 4);
  EXPECT_EQ(form_number(" -1"), -1);
  EXPECT_EQ(form_number("abc"), 0);
  EXPECT_EQ(form_number(""), 0);
  EXPECT_EQ(form_number("2147483648"), kFormNumberOutOfRange);
  EXPECT_EQ(form_number("99999999999999999999"), kFormNumberOutOfRange);

  EXPECT_EQ(country_id_of_row("0"), kCountries[0].id);
  EXPECT_EQ(country_id_of_row("235"), kCountries[235].id);
  for (const char* outside : {"236", "300", "-1", "", "x", "2147483648"}) {
    EXPECT_EQ(country_id_of_row(outside), 1) << outside;
  }
}

TEST(InstallationQuotaText, SingularAndPluralFollowTheNumbers) {
  EXPECT_EQ(installation_quota_text(1, 1), "Installation quota is 1 address book (1 book currently defined)");
  EXPECT_EQ(installation_quota_text(1, 0), "Installation quota is 1 address book (0 book currently defined)");
  EXPECT_EQ(installation_quota_text(5, 2), "Installation quota is 5 address books (2 books currently defined)");
  EXPECT_EQ(installation_quota_text(-1, 3),
            "Installation quota is unlimited address books (3 books currently defined)");
}

TEST(LogonTimeText, UnformattableTimesReadNotAvailable) {
  const SystemTime unset{};
  EXPECT_EQ(logon_time_text(unset), "n/a : n/a");
  const SystemTime noon{2026, 3, 0, 14, 12, 30, 0, 0};
  const std::string text = logon_time_text(noon);
  EXPECT_NE(text.find(" : "), std::string::npos);
  EXPECT_NE(text.find("2026"), std::string::npos) << text;
  EXPECT_EQ(text.find("n/a"), std::string::npos) << text;
}

}  // namespace
}  // namespace voxal
