// The console when no window is shown: every event line goes to standard
// output with its time, and the processed-command counts and connection
// statistics are kept in memory as the window would show them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "server/core/event_log.h"

namespace voxal {

// 64-bit counters: (connections - 1) x rate passes 32 bits after a few
// thousand connections, and byte totals pass 4 GiB on a busy day.
struct ConnectionStatistics {
  uint64_t connections = 0;
  uint64_t transfer_rate = 0;
  uint64_t received = 0;
  uint64_t sent = 0;
};

// Adds one closed connection: its bytes per whole second (or all its bytes
// when it lasted under 2 seconds) go into the running average rate.
void add_connection_statistics(ConnectionStatistics& statistics, uint32_t milliseconds, uint32_t received,
                               uint32_t sent);
// 1234567 -> "1,234,567".
std::string group_thousands(long long value);

class HeadlessConsole : public ConsoleSink {
 public:
  explicit HeadlessConsole(FILE* output) : output_(output) {}
  void event_line(const SystemTime& local_time, std::string_view text) override;
  void command_line(std::string_view text) override;
  void connection_closed(uint32_t milliseconds, uint32_t bytes_received, uint32_t bytes_sent) override;
  void flush();

  const ConnectionStatistics& statistics() const { return statistics_; }
  // Count of a command text (compared without regard to letter case).
  long command_count(const std::string& text) const;

 private:
  struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  FILE* output_;
  std::map<std::string, long, NoCaseLess> commands_;
  ConnectionStatistics statistics_;
};

}  // namespace voxal
