#include "server/core/clock.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>

namespace voxal {

namespace {

// Offset in milliseconds from the test clock file, when one is named.
int64_t test_clock_offset_ms() {
  static const char* path = std::getenv("VOXAL_TEST_CLOCK_FILE");
  if (path == nullptr || *path == '\0') return 0;
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  long long offset = 0;
  if (std::fscanf(file, "%lld", &offset) != 1) offset = 0;
  std::fclose(file);
  return offset;
}

class SystemClock : public Clock {
 public:
  int64_t unix_ms() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000 + test_clock_offset_ms();
  }
  uint64_t monotonic_ms() const override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec / 1'000'000) +
           static_cast<uint64_t>(test_clock_offset_ms());
  }
};

const SystemClock system_clock;
const Clock* current_clock = &system_clock;

}  // namespace

const Clock& clock() { return *current_clock; }

void set_clock(const Clock* replacement) { current_clock = replacement ? replacement : &system_clock; }

uint32_t tick_count() { return static_cast<uint32_t>(clock().monotonic_ms()); }

SystemTime system_time_from_unix_ms(int64_t unix_ms, bool local) {
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  int milliseconds = static_cast<int>(unix_ms % 1000);
  if (milliseconds < 0) {
    milliseconds += 1000;
    seconds -= 1;
  }
  // Every log line asks for the local time; the calendar conversion is done
  // once per second and reused within it.
  thread_local time_t cached_seconds[2] = {-1, -1};
  thread_local tm cached_parts[2];
  tm& parts = cached_parts[local ? 1 : 0];
  if (cached_seconds[local ? 1 : 0] != seconds) {
    if (local) {
      localtime_r(&seconds, &parts);
    } else {
      gmtime_r(&seconds, &parts);
    }
    cached_seconds[local ? 1 : 0] = seconds;
  }
  SystemTime result{};
  result.wYear = static_cast<uint16_t>(parts.tm_year + 1900);
  result.wMonth = static_cast<uint16_t>(parts.tm_mon + 1);
  result.wDayOfWeek = static_cast<uint16_t>(parts.tm_wday);
  result.wDay = static_cast<uint16_t>(parts.tm_mday);
  result.wHour = static_cast<uint16_t>(parts.tm_hour);
  result.wMinute = static_cast<uint16_t>(parts.tm_min);
  result.wSecond = static_cast<uint16_t>(parts.tm_sec);
  result.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return result;
}

SystemTime utc_system_time() { return system_time_from_unix_ms(clock().unix_ms(), false); }

SystemTime local_system_time() { return system_time_from_unix_ms(clock().unix_ms(), true); }

ContactTime contact_time_now() {
  SystemTime now = utc_system_time();
  return ContactTime{now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute, now.wSecond};
}

int64_t unix_seconds_now() { return clock().unix_ms() / 1000; }

int64_t system_time_to_100ns(const SystemTime& time) {
  tm parts{};
  parts.tm_year = time.wYear - 1900;
  parts.tm_mon = time.wMonth - 1;
  parts.tm_mday = time.wDay;
  parts.tm_hour = time.wHour;
  parts.tm_min = time.wMinute;
  parts.tm_sec = time.wSecond;
  const int64_t unix_seconds = static_cast<int64_t>(timegm(&parts));
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  return (unix_seconds + 11'644'473'600LL) * 10'000'000LL + static_cast<int64_t>(time.wMilliseconds) * 10'000LL;
}

int local_day_of_year() {
  time_t seconds = static_cast<time_t>(clock().unix_ms() / 1000);
  tm parts{};
  localtime_r(&seconds, &parts);
  return parts.tm_yday;
}

}  // namespace voxal
