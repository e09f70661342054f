/*
 * Formats contact dates and time stamps as text. Numeric cells come from snprintf; locale texts
 * come from strftime_l with an LC_TIME/LC_CTYPE locale that is loaded on first use and held in one
 * file-wide TimeLocale. Locale texts go through append_strftime and then finish_locale_text, which
 * re-encodes them from the locale's codeset to the book's character set through one cached iconv
 * descriptor. Dates are checked by valid_date and turned into a std::tm by calendar_date, which
 * works out the weekday and day of year itself instead of calling mktime. Time stamps go from UTC
 * through days_from_civil and localtime_r, and print with a time format whose seconds are stripped
 * once, when the locale loads.
 */
#include "server/web/date_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <string>
#include <vector>

namespace voxal {

namespace {

// Size of each strftime output buffer and of each iconv output chunk; a strftime result that does
// not fit makes strftime_l return 0, which counts as not formatted.
constexpr size_t kLocaleTextSize = 256;
// Stored time stamps outside these years are not converted (the calendar
// range of the clients' time records).
constexpr int kFirstStampYear = 1601;
// format_time_stamp gives "n/a" for both the date and the time of a stamp whose year is outside
// 1601 to 30827.
constexpr int kLastStampYear = 30827;

// Gregorian rule: 2024 and 2000 are leap years (2000 is divisible by 400), 1900 is not (divisible
// by 100 but not by 400).
bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes kDays directly; valid_date checks the range before
// it calls this.
int days_in_month(int month, int64_t year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

bool valid_date(int month, int day, int64_t year) {
  // Example: (2, 29, 2023) is false because February 2023 has 28 days; (2, 29, 2024) is true.
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(month, year);
}

// Days from 1970-01-01 to the Gregorian date (proleptic), without mktime's
// normalising: the caller has checked the date exists.
int64_t days_from_civil(int64_t year, int month, int day) {
  // Counts the year from 1 March so that a leap day falls at the end of it: 29 February 2024 is
  // taken as day 365 of year 2023, since (153 * (2 + 9) + 2) / 5 = 337, and 337 + 29 - 1 = 365.
  year -= month <= 2 ? 1 : 0;
  // Floor division by 400 for negative years too: year -1 gives (-1 - 399) / 400 = -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Trace for 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080; 4
  // * 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + day_of_era - 719468;
}

// A broken-down date filled from the stored numbers themselves.
std::tm calendar_date(int month, int day, int year) {
  std::tm date{};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  const int64_t days = days_from_civil(year, month, day);
  // days is negative before 1970 and % keeps the sign, so 11 (7 + 4) is added before the final % 7
  // to keep the result in 0 to 6: day 0 gives 4 (Thursday), day -1 gives 3 (Wednesday).
  date.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Example: 1 March 2024 gives 60 (31 days of January plus 29 of February).
  date.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  date.tm_isdst = -1;
  return date;
}

// ASCII-only case-insensitive equality of two NUL-terminated names, so "utf-8" matches "UTF-8";
// bytes of 0x80 and above must match exactly.
bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// The time locale and what is derived from it. The server thread is the only
// caller.
struct TimeLocale {
  // Owned here; freed only when a later successful load replaces it.
  locale_t locale = nullptr;
  std::string time_format;  // without seconds
  std::string codeset;
};

// Stays empty until the first time_locale or set_time_locale call.
TimeLocale current_locale;

// The environment's choice for LC_TIME, by the usual precedence.
std::string environment_time_locale() {
  // The first non-empty variable wins; "C" when none is set.
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

bool load_time_locale(const char* name) {
  std::string chosen = name[0] == '\0' ? environment_time_locale() : std::string(name);
  // The character type category comes from the same locale, so that the
  // codeset named is the one the month names are written in.
  locale_t locale = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, chosen.c_str(), static_cast<locale_t>(nullptr));
  // On failure the loaded locale and its derived strings stay as they were, which is what gives
  // set_time_locale its "no change" result.
  if (locale == nullptr) return false;
  // The old locale is freed only after the new one has been created.
  if (current_locale.locale != nullptr) freelocale(current_locale.locale);
  current_locale.locale = locale;
  // T_FMT_AMPM goes along so that a "%r" inside T_FMT expands to the locale's 12-hour form.
  current_locale.time_format =
      time_format_without_seconds(nl_langinfo_l(T_FMT, locale), nl_langinfo_l(T_FMT_AMPM, locale));
  current_locale.codeset = nl_langinfo_l(CODESET, locale);
  return true;
}

const TimeLocale& time_locale() {
  // The first use takes the environment's locale and falls back to "C" when that name cannot be
  // loaded.
  if (current_locale.locale == nullptr && !load_time_locale("")) load_time_locale("C");
  return current_locale;
}

// Appends the formatted text; false when nothing could be formatted.
bool append_strftime(std::string& out, const char* format, const std::tm& date) {
  char text[kLocaleTextSize];
  // strftime_l returns 0 both for output longer than the buffer and for an empty result; both
  // report false, and the callers then write "n/a".
  size_t length = strftime_l(text, sizeof text, format, &date, time_locale().locale);
  if (length == 0) return false;
  out.append(text, length);
  return true;
}

void finish_locale_text(std::string& out, const char* charset) {
  // A null or empty charset leaves the text in the locale's codeset.
  if (charset != nullptr && charset[0] != '\0') convert_charset(out, time_locale().codeset.c_str(), charset);
}

// One literal run, or one complete conversion such as "%-d" or "%Ey"; specifier holds the final
// letter, or 0 for a literal.
struct FormatToken {
  std::string_view text;
  bool conversion;
  char specifier;  // the conversion's letter
};

// Example: "%H:%M:%S" gives the conversion H, the literal ":", the conversion M, the literal ":"
// and the conversion S.
std::vector<FormatToken> tokenize_format(std::string_view format) {
  std::vector<FormatToken> tokens;
  size_t literal_start = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    // Skips the flags, then the width digits, then an E or O modifier, so that end stops on the
    // conversion letter.
    size_t end = i + 1;
    while (end < format.size() && format[end] != '\0' && std::strchr("_-0^#", format[end]) != nullptr) ++end;
    while (end < format.size() && format[end] >= '0' && format[end] <= '9') ++end;
    if (end < format.size() && (format[end] == 'E' || format[end] == 'O')) ++end;
    // A "%" at the end, or one followed only by flags or digits, stops the scan; everything from
    // literal_start on becomes one literal at the end.
    if (end >= format.size()) break;  // a dangling "%" stays literal
    // Emits the literal text that came before this conversion.
    if (i > literal_start) tokens.push_back({format.substr(literal_start, i - literal_start), false, 0});
    tokens.push_back({format.substr(i, end + 1 - i), true, format[end]});
    i = end + 1;
    literal_start = i;
  }
  if (literal_start < format.size()) tokens.push_back({format.substr(literal_start), false, 0});
  return tokens;
}

// Separators that contain a blank are kept; only a neighbour without blanks is treated as part of
// the seconds.
bool has_space(std::string_view text) { return text.find_first_of(" \t") != std::string_view::npos; }

}  // namespace

// Works in two passes: %T and %r are expanded first because each hides a seconds field inside one
// conversion, then the expanded text is tokenized again and the %S tokens are dropped.
std::string time_format_without_seconds(std::string_view format, std::string_view twelve_hour_format) {
  // Expand the composite conversions that hide a seconds field.
  std::string expanded;
  for (const FormatToken& token : tokenize_format(format)) {
    if (token.conversion && token.specifier == 'T') {
      expanded += "%H:%M:%S";
    } else if (token.conversion && token.specifier == 'r') {
      // An empty T_FMT_AMPM falls back to the POSIX 12-hour form.
      expanded += twelve_hour_format.empty() ? std::string_view("%I:%M:%S %p") : twelve_hour_format;
    } else {
      expanded += token.text;
    }
  }
  std::vector<FormatToken> tokens = tokenize_format(expanded);
  std::vector<bool> dropped(tokens.size(), false);
  // Example: "%I:%M:%S %p" gives I, ":", M, ":", S, " ", p; the space after S contains a blank, so
  // the ":" before S goes, leaving "%I:%M %p". For "%Hh%Mm%Ss" the "s" after S goes, leaving
  // "%Hh%Mm".
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].conversion || tokens[i].specifier != 'S') continue;
    dropped[i] = true;
    // A unit written after the seconds ("%Ss", a seconds sign) goes with
    // them; otherwise the separator written before them does.
    if (i + 1 < tokens.size() && !tokens[i + 1].conversion && !has_space(tokens[i + 1].text)) {
      dropped[i + 1] = true;
    } else if (i > 0 && !tokens[i - 1].conversion && !has_space(tokens[i - 1].text)) {
      dropped[i - 1] = true;
    }
  }
  std::string result;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!dropped[i]) result += tokens[i].text;
  }
  while (!result.empty() && (result.back() == ' ' || result.back() == '\t')) result.pop_back();
  return result;
}

void convert_charset(std::string& text, const char* from, const char* to) {
  bool ascii = true;
  // Pure ASCII text is returned unchanged and never opens a descriptor.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || from == nullptr || to == nullptr || same_name(from, to)) return;

  // One conversion is kept open; the codeset and the book's set rarely change.
  static iconv_t descriptor = reinterpret_cast<iconv_t>(-1);
  // The names the open descriptor was made for; they decide whether the next call can reuse it.
  static std::string open_from, open_to;
  // Reopens when the pair of sets changes. If iconv_open fails, the descriptor stays -1 and the
  // text is left as it was; the next call tries again.
  if (descriptor == reinterpret_cast<iconv_t>(-1) || open_from != from || open_to != to) {
    if (descriptor != reinterpret_cast<iconv_t>(-1)) iconv_close(descriptor);
    descriptor = iconv_open(to, from);
    open_from = from;
    open_to = to;
    if (descriptor == reinterpret_cast<iconv_t>(-1)) return;
  }
  // Resets the shift state that the kept descriptor may carry over from the previous call.
  iconv(descriptor, nullptr, nullptr, nullptr, nullptr);  // initial shift state

  const bool from_utf8 = same_name(from, "UTF-8") || same_name(from, "UTF8");
  std::string result;
  char* input = text.data();
  size_t input_left = text.size();
  char buffer[kLocaleTextSize];
  while (input_left > 0) {
    char* output = buffer;
    size_t output_left = sizeof buffer;
    // iconv moves input and output forward as it goes, so whatever it wrote before stopping is
    // appended, even when it stops with an error.
    size_t status = iconv(descriptor, &input, &input_left, &output, &output_left);
    result.append(buffer, static_cast<size_t>(output - buffer));
    // E2BIG only means the chunk is full, so the loop goes on with a fresh buffer; any other error
    // falls through to the replacement below.
    if (status != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // A character the target cannot hold, or a broken one: one "?" for it.
    result += '?';
    // Skips the offending byte. For a UTF-8 source the continuation bytes after it are skipped
    // too, so "é" (two bytes) becomes a single "?".
    ++input;
    --input_left;
    while (from_utf8 && input_left > 0 && (static_cast<unsigned char>(*input) & 0xC0) == 0x80) {
      ++input;
      --input_left;
    }
  }
  char* output = buffer;
  size_t output_left = sizeof buffer;
  // The flush call writes any closing shift sequence a stateful target set needs.
  iconv(descriptor, nullptr, nullptr, &output, &output_left);
  result.append(buffer, static_cast<size_t>(output - buffer));
  text = std::move(result);
}

// Null is treated like "", which means the environment's choice.
bool set_time_locale(const char* name) { return load_time_locale(name == nullptr ? "" : name); }

// Example: month 3, day 14, year 0 with day first gives "14/3". The day is not checked against the
// month.
void format_date_cell(int month, int day, int year, bool month_first, std::string& out) {
  out.clear();
  if (month < 1 || month > 12) return;
  char text[48];
  int first = month_first ? month : day;
  int second = month_first ? day : month;
  if (year <= 0) {
    snprintf(text, sizeof text, "%d/%d", first, second);
  } else {
    snprintf(text, sizeof text, "%d/%d/%d", first, second, year);
  }
  out = text;
}

void format_short_date(int month, int day, int year, const char* charset, std::string& out) {
  out.clear();
  // A year of 0 or less, or a day that does not exist, gives "n/a" instead of a locale date.
  if (year <= 0 || !valid_date(month, day, year) || !append_strftime(out, "%x", calendar_date(month, day, year))) {
    out = kNotAvailable;
    return;
  }
  finish_locale_text(out, charset);
}

void format_long_date(int month, int day, int year, const char* charset, std::string& out) {
  out.clear();
  if (year <= 0 || !valid_date(month, day, year) ||
      !append_strftime(out, "%-d %B %Y", calendar_date(month, day, year))) {
    // The fallback prints the stored numbers unchecked: (2, 30, 2027) gives "02/30/2027", and year
    // 0 gives "03/14/0".
    char text[48];
    snprintf(text, sizeof text, "%02d/%02d/%d", month, day, year);
    out = text;
    return;
  }
  finish_locale_text(out, charset);
}

void format_month_day(int month, int day, const char* charset, std::string& out) {
  out.clear();
  // 2000 is a leap year, so 2/29 passes valid_date and strftime gets a real date.
  constexpr int kAnyLeapYear = 2000;  // a day without a year may be 29 February
  if (!valid_date(month, day, kAnyLeapYear) || !append_strftime(out, "%B", calendar_date(month, day, kAnyLeapYear))) {
    out = kNotAvailable;
    return;
  }
  // The day is appended after the month name as a plain number, so the order is month then day in
  // every locale; the whole text is converted afterwards.
  out += ' ';
  out += std::to_string(day);
  finish_locale_text(out, charset);
}

void format_details_date(int month, int day, int year, const char* charset, std::string& out) {
  out.clear();
  // A bad month gives an empty text; a year of 0 or less shows only the month and day.
  if (month < 1 || month > 12) return;
  if (year <= 0) {
    format_month_day(month, day, charset, out);
  } else {
    format_short_date(month, day, year, charset, out);
  }
}

void format_time_stamp(const ContactTime& utc, const char* charset, std::string& out) {
  out.clear();
  std::tm local{};
  // Every field is range-checked before any arithmetic, so only a real calendar moment reaches
  // localtime_r.
  bool converted = utc.year >= kFirstStampYear && utc.year <= kLastStampYear &&
                   valid_date(utc.month, utc.day, utc.year) && utc.hour < 24 && utc.minute < 60 && utc.second < 60;
  if (converted) {
    // Seconds since 1970 in UTC: 1970-01-02 00:00:30 gives 1 * 86400 + 30 = 86430.
    const time_t seconds = static_cast<time_t>(days_from_civil(utc.year, utc.month, utc.day) * 86400 +
                                               utc.hour * 3600 + utc.minute * 60 + utc.second);
    converted = localtime_r(&seconds, &local) != nullptr;
  }
  // The date part and the time part fail separately; the " : " separator is always written, so a
  // failed stamp reads "n/a : n/a".
  if (!converted || !append_strftime(out, "%x", local)) out = kNotAvailable;
  out += " : ";
  if (!converted || !append_strftime(out, time_locale().time_format.c_str(), local)) out += kNotAvailable;
  finish_locale_text(out, charset);
}

}  // namespace voxal
