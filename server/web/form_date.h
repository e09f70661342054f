// Dates typed into the contact editor ("3-14-71", "14/3/1971", "2/29/"):
// split at slashes, hyphens or backslashes and checked against the calendar.
#pragma once

#include <cstdint>
#include <string_view>

namespace voxal {

struct FormDate {
  int32_t month = -1;  // -1 in all three: no date
  int32_t day = -1;
  int32_t year = -1;  // 0: no year
};

// Month and day come first in the order of the book's date setting; a year
// below 100 becomes 20yy below 40 and 19yy otherwise. Without a year, 29
// February is accepted. Anything else gives no date.
FormDate parse_form_date(bool month_first, std::string_view text);

}  // namespace voxal
