// Date texts of contacts: the numeric birthday and anniversary cells, and the
// texts written in the time locale of the process (LC_TIME from the
// environment): short dates, "March 14" without a year, and the modified and
// created time stamps converted from UTC to local time. Locale texts are
// converted from the locale's codeset to the book's character set, because
// pages carry the book's bytes unchanged.
#pragma once

#include <string>
#include <string_view>

#include "server/core/clock.h"

namespace voxal {

// Written for any part that cannot be formatted.
inline constexpr char kNotAvailable[] = "n/a";

// Numeric cell: "m/d/yyyy" or "d/m/yyyy" by the book's date order, without
// the year when it is 0 or less; empty when the month is not 1 to 12.
void format_date_cell(int month, int day, int year, bool month_first, std::string& out);

// The short date of the locale ("%x"); "n/a" when the day does not exist.
void format_short_date(int month, int day, int year, const char* charset, std::string& out);
// The full month name and the day ("March 14"), for a date without a year;
// 29 February is a valid day. "n/a" when the day does not exist.
void format_month_day(int month, int day, const char* charset, std::string& out);
// The long date of the locale (day, month name, year: "14 March 2027"),
// for the installation's expiry on every page; "%02d/%02d/%d" (month, day,
// year) when the day does not exist or cannot be formatted.
void format_long_date(int month, int day, int year, const char* charset, std::string& out);
// A birthday or anniversary as the details page shows it: month and day
// when the year is 0 or less, else the short date. Empty when the month is
// not 1 to 12.
void format_details_date(int month, int day, int year, const char* charset, std::string& out);
// "date : time" in local time, the time without seconds; each part "n/a"
// when it cannot be formatted (an impossible stamp makes both "n/a").
void format_time_stamp(const ContactTime& utc, const char* charset, std::string& out);

// The locale used for the texts above; "" takes LC_ALL / LC_TIME / LANG from
// the environment (the default). False, and no change, for an unknown name.
bool set_time_locale(const char* name);

// The time format with its seconds removed, together with the separator in
// front of them ("%H:%M:%S" gives "%H:%M"); "%T" and "%r" are expanded
// first, "%r" through the locale's 12-hour format.
std::string time_format_without_seconds(std::string_view format, std::string_view twelve_hour_format);

// Converts text from one character set to another in place; characters the
// target cannot hold become "?". Unknown sets leave the text as it is; so
// does pure ASCII.
void convert_charset(std::string& text, const char* from, const char* to);

}  // namespace voxal
