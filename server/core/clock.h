// Time for the whole server: the UTC wall clock, local time for log lines and
// a monotonic millisecond "tick count". Tests swap the clock with set_clock();
// integration tests shift the real server's clock through VOXAL_TEST_CLOCK_FILE
// (a file holding a millisecond offset, read on every call).
#pragma once

#include <cstdint>

namespace voxal {

// UTC or local calendar time: eight unsigned 16-bit values, the layout stored
// in logon records (year, month, day of week, day, hour, minute, second, ms).
struct SystemTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SystemTime) == 16);

// Contact time stamps: month, day, year, hour, minute, second (UTC).
struct ContactTime {
  uint16_t month;
  uint16_t day;
  uint16_t year;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
};
static_assert(sizeof(ContactTime) == 12);

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t unix_ms() const = 0;
  // Monotonic milliseconds from an arbitrary origin.
  virtual uint64_t monotonic_ms() const = 0;
};

// The clock in use; set_clock(nullptr) restores the system clock.
const Clock& clock();
void set_clock(const Clock* replacement);

// A settable clock for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_unix_ms = 1'767'225'600'000) : unix_ms_(start_unix_ms) {}
  int64_t unix_ms() const override { return unix_ms_; }
  uint64_t monotonic_ms() const override { return monotonic_ms_; }
  void advance_ms(int64_t ms) {
    unix_ms_ += ms;
    monotonic_ms_ += static_cast<uint64_t>(ms);
  }
  void set_unix_ms(int64_t ms) { unix_ms_ = ms; }

 private:
  int64_t unix_ms_;
  uint64_t monotonic_ms_ = 1'000'000;
};

// The "tick count": monotonic milliseconds, wrapping at 32 bits.
uint32_t tick_count();
SystemTime utc_system_time();
SystemTime local_system_time();
SystemTime system_time_from_unix_ms(int64_t unix_ms, bool local);
ContactTime contact_time_now();
// Seconds since 1970 UTC.
int64_t unix_seconds_now();
// A UTC system time as 100-nanosecond units since 1601 (the Windows FILETIME scale).
int64_t system_time_to_100ns(const SystemTime& time);
// Local calendar date of now: day of the year (0..365).
int local_day_of_year();

}  // namespace voxal
