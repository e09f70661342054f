// Numbers read from form fields the way the administration pages read them:
// leading blanks, an optional sign and digits; text without digits counts
// as 0 and a number beyond 32 bits as out of every range.
#pragma once

#include <climits>
#include <cstdint>

namespace voxal {

// kOutOfRange stands for numbers that do not fit 32 bits.
constexpr int64_t kFormNumberOutOfRange = INT64_MIN;
int64_t form_number(const char* text);

// A form's country field: a row of the country table (0..235) stored as the
// row's id; any other value is the id 1.
int32_t country_id_of_row(const char* text);

}  // namespace voxal
