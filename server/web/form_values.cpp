/*
 * Reads signed decimal numbers from form fields and maps a country field's row number to the id
 * stored for that row.
 */
#include "server/web/form_values.h"

#include "server/storage/countries.h"

namespace voxal {

int64_t form_number(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // The digits are checked before the sign is applied, so any run above 2147483647 returns the
    // out-of-range marker whatever its sign.
    if (value > INT32_MAX) return kFormNumberOutOfRange;
  }
  return negative ? -value : value;
}

int32_t country_id_of_row(const char* text) {
  // A field without a number names no row.
  const char* digit = text;
  while (digit != nullptr && (*digit == ' ' || *digit == '\t' || *digit == '+' || *digit == '-')) ++digit;
  if (digit == nullptr || *digit < '0' || *digit > '9') return 1;
  const int64_t row = form_number(text);
  // Negative rows, including the out-of-range marker, and rows past the table give id 1, so "-7"
  // or "99999999999" both give 1.
  if (row < 0 || row >= kCountryCount) return 1;
  return kCountries[row].id;
}

}  // namespace voxal
