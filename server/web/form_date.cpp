/*
 * Turns a typed date into month, day and year. Separators become slashes and the three parts are
 * read as numbers. A two-digit year is widened, and month and day are checked against the
 * calendar. Every failure returns the default FormDate, which holds no date.
 */
#include "server/web/form_date.h"

#include <climits>
#include <string>

namespace voxal {

namespace {

// A part trimmed and with runs of white space collapsed; its leading digits
// read as a number (0 when it has none, -1 when it is too large to be one).
long long part_number(std::string_view part) {
  // Only leading white space is skipped and reading stops at the first non-digit, so "14th" reads
  // 14 and "x3" reads 0.
  size_t at = 0;
  while (at < part.size() && (part[at] == ' ' || part[at] == '\t' || part[at] == '\r' || part[at] == '\n')) ++at;
  long long value = 0;
  for (; at < part.size() && part[at] >= '0' && part[at] <= '9'; ++at) {
    value = value * 10 + (part[at] - '0');
    // Checked on each digit, so a long run of digits returns -1 before the value can overflow.
    if (value > INT_MAX) return -1;
  }
  return value;
}

bool leap_year(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(int month, long long year) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leap_year(year)) return 29;
  return kLengths[month - 1];
}

}  // namespace

FormDate parse_form_date(bool month_first, std::string_view text) {
  std::string normal(text);
  for (char& c : normal) {
    if (c == '-' || c == '\\') c = '/';
  }
  const size_t first = normal.find('/');
  if (first == std::string::npos) return {};
  const size_t second = normal.find('/', first + 1);
  if (second == std::string::npos) return {};
  const std::string_view all(normal);
  const long long a = part_number(all.substr(0, first));
  const long long b = part_number(all.substr(first + 1, second - first - 1));
  long long year = part_number(all.substr(second + 1));
  if (a < 0 || b < 0 || year < 0) return {};
  // For example 71 becomes 1971 and 5 becomes 2005; a year of 0 stays 0, meaning no year.
  if (year != 0 && year < 100) year += year < 40 ? 2000 : 1900;
  const long long month = month_first ? a : b;
  const long long day = month_first ? b : a;
  if (month < 1 || month > 12) return {};
  // A missing year is measured against 2020, a leap year, so "2/29/" passes and "2/30/" does not.
  if (day < 1 || day > month_length(static_cast<int>(month), year == 0 ? 2020 : year)) return {};
  return FormDate{static_cast<int32_t>(month), static_cast<int32_t>(day), static_cast<int32_t>(year)};
}

}  // namespace voxal
