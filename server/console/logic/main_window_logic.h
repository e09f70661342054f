// The main window's state without widgets: the event list (newest first, 500
// lines), the "Commands Processed" counts, the connection statistics, the
// title, and the address the Control Panel button opens.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/core/clock.h"
#include "server/core/headless_console.h"

namespace voxal::console {

constexpr size_t kMaxEventLines = 500;

struct CommandRow {
  std::string text;
  long count = 0;
};

struct StatisticsTexts {
  std::string transfer_rate;
  std::string received;
  std::string connections;
  std::string sent;
};

class MainWindowLogic {
 public:
  // Inserts "hh:mm:ss.mmm<TAB>text" at the top; the 501st line falls off.
  void add_event(const SystemTime& local_time, std::string_view text);
  const std::deque<std::string>& events() const { return events_; }
  // Grows with every line added, so a view can tell how many are new.
  uint64_t events_added() const { return events_added_; }

  // Counts a command: the row whose text matches without regard to case gets
  // one more, otherwise a new row with 1.
  void count_command(std::string_view text);
  const std::vector<CommandRow>& commands() const { return commands_; }
  // Grows with every change of the rows.
  uint64_t commands_changed() const { return commands_changed_; }
  long command_count(std::string_view text) const;

  void connection_closed(uint32_t milliseconds, uint32_t received, uint32_t sent);
  const ConnectionStatistics& statistics() const { return statistics_; }
  StatisticsTexts statistics_texts() const;
  uint64_t statistics_changed() const { return statistics_changed_; }

 private:
  std::deque<std::string> events_;
  uint64_t events_added_ = 0;
  std::vector<CommandRow> commands_;
  std::unordered_map<std::string, size_t> command_index_;  // lower-case text -> row
  uint64_t commands_changed_ = 0;
  ConnectionStatistics statistics_;
  uint64_t statistics_changed_ = 0;
};

// "A Kesto Address Book Server (Running)" or "(Stopped)".
std::string window_title(bool running);

// The Control Panel's base address: the public HTTPS address (trailing
// slashes removed while longer than 8 characters) when HTTPS runs and one is
// set; else http://localhost with the HTTP port unless it is 80.
std::string control_panel_base_address(bool https_running);

// The address the Control Panel opens: nothing without installations, the
// base address for one, and for several the base address followed by the
// installation that pick() returns ("/" counts as empty); nothing when pick()
// gives nothing.
std::optional<std::string> control_panel_address(bool https_running,
                                                 const std::function<std::optional<std::string>()>& pick);

// The address About's Visit Web opens: the product's web site when it has
// one, else this server's own control panel (the base address).
std::string visit_web_address(bool https_running);

}  // namespace voxal::console
