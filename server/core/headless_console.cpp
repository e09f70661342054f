/*
 * Backs the windowless console: event lines are printed with their time to a FILE, command texts
 * are counted case-insensitively in a map, and each closed connection is folded into
 * ConnectionStatistics. The counts are only held for lookup; nothing here prints them.
 */
#include "server/core/headless_console.h"

#include <strings.h>

namespace voxal {

void add_connection_statistics(ConnectionStatistics& statistics, uint32_t milliseconds, uint32_t received,
                               uint32_t sent) {
  statistics.connections += 1;
  uint64_t bytes = uint64_t{received} + sent;
  // Long connections are measured in whole seconds. For example, 11000 bytes over 5500 ms gives
  // 11000 / 5 = 2200 bytes per second.
  if (milliseconds >= 2000) bytes = bytes / (milliseconds / 1000);
  if (statistics.connections > 1) {
    // Running integer mean. With 3 connections, an old rate of 1000 and a new 2200, the result is
    // (2200 + 2 × 1000) / 3 = 1400.
    statistics.transfer_rate =
        (bytes + (statistics.connections - 1) * statistics.transfer_rate) / statistics.connections;
  } else {
    statistics.transfer_rate = bytes;
  }
  statistics.received += received;
  statistics.sent += sent;
}

std::string group_thousands(long long value) {
  const unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  std::string grouped;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Digits are walked from the right, with a comma put before every group of three. For -1234567
    // this builds "1,234,567" and then prefixes "-".
    if (count > 0 && count % 3 == 0) grouped.insert(grouped.begin(), ',');
    grouped.insert(grouped.begin(), *it);
    ++count;
  }
  return value < 0 ? "-" + grouped : grouped;
}

bool HeadlessConsole::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

void HeadlessConsole::event_line(const SystemTime& time, std::string_view text) {
  // %.*s prints exactly the view's length, since a string_view need not end in a NUL. The format
  // is HH:MM:SS.mmm, a tab, then the text.
  fprintf(output_, "%02d:%02d:%02d.%03d\t%.*s\n", time.wHour, time.wMinute, time.wSecond, time.wMilliseconds,
          static_cast<int>(text.size()), text.data());
}

// With the case-blind ordering, "Status" and "STATUS" share one entry under whichever spelling
// came first.
void HeadlessConsole::command_line(std::string_view text) { commands_[std::string(text)] += 1; }

void HeadlessConsole::connection_closed(uint32_t milliseconds, uint32_t bytes_received, uint32_t bytes_sent) {
  add_connection_statistics(statistics_, milliseconds, bytes_received, bytes_sent);
}

void HeadlessConsole::flush() { fflush(output_); }

long HeadlessConsole::command_count(const std::string& text) const {
  auto it = commands_.find(text);
  return it == commands_.end() ? 0 : it->second;
}

}  // namespace voxal
