/*
 * Holds the main window's state apart from any widget: event lines stored newest first and capped,
 * command rows counted case-insensitively, and connection statistics. Each of the three has its
 * own change counter that only grows, so a view can poll the counter and redraw when it moves. The
 * free functions build the window title and the addresses the Control Panel and Visit Web buttons
 * open, from the current settings and the installation list.
 */
#include "server/console/logic/main_window_logic.h"

#include <cctype>
#include <cstdio>

#include "server/core/settings.h"
#include "server/core/version.h"
#include "server/storage/installations.h"

namespace voxal::console {

namespace {

std::string lower_case(std::string_view text) {
  std::string lower(text);
  // Casting to unsigned char before tolower keeps bytes above 127 from reaching it as negative
  // values, which the C library does not accept.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

void MainWindowLogic::add_event(const SystemTime& time, std::string_view text) {
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d\t", time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
  std::string line = stamp;
  line.append(text);
  // New lines go to the front and the oldest drops off the back, so the deque never holds more
  // than kMaxEventLines.
  events_.push_front(std::move(line));
  if (events_.size() > kMaxEventLines) events_.pop_back();
  // Counts every line, including those later dropped, so a view compares it with its last seen
  // value to find how many are new.
  ++events_added_;
}

void MainWindowLogic::count_command(std::string_view text) {
  const std::string key = lower_case(text);
  auto found = command_index_.find(key);
  // The first spelling seen stays as the row's text: "Dir" then "DIR" gives one row "Dir" with
  // count 2.
  if (found != command_index_.end()) {
    commands_[found->second].count += 1;
  } else {
    // The map stores a row's position in commands_, which stays valid because rows are only
    // appended here.
    command_index_.emplace(key, commands_.size());
    commands_.push_back({std::string(text), 1});
  }
  ++commands_changed_;
}

long MainWindowLogic::command_count(std::string_view text) const {
  auto found = command_index_.find(lower_case(text));
  return found == command_index_.end() ? 0 : commands_[found->second].count;
}

void MainWindowLogic::connection_closed(uint32_t milliseconds, uint32_t received, uint32_t sent) {
  add_connection_statistics(statistics_, milliseconds, received, sent);
  ++statistics_changed_;
}

StatisticsTexts MainWindowLogic::statistics_texts() const {
  auto grouped = [](uint64_t value) { return group_thousands(static_cast<long long>(value)); };
  // The values must follow StatisticsTexts' member order: transfer_rate, received, connections,
  // sent.
  return {grouped(statistics_.transfer_rate), grouped(statistics_.received), grouped(statistics_.connections),
          grouped(statistics_.sent)};
}

std::string window_title(bool running) {
  return std::string("A Kesto Address Book Server (") + (running ? "Running" : "Stopped") + ")";
}

std::string control_panel_base_address(bool https_running) {
  const ServerSettings& current = settings();
  if (https_running && current.https_public_url[0] != '\0') {
    std::string address = current.https_public_url;
    while (address.size() > 8 && address.back() == '/') address.pop_back();
    return address;
  }
  if (current.http_port == 80) return "http://localhost";
  return "http://localhost:" + std::to_string(current.http_port);
}

std::optional<std::string> control_panel_address(bool https_running,
                                                 const std::function<std::optional<std::string>()>& pick) {
  FallibleVector<InstallationName> names;
  if (!list_installations(names) || names.empty()) return std::nullopt;
  const std::string base = control_panel_base_address(https_running);
  if (names.size() == 1) return base;
  std::optional<std::string> chosen = pick();
  if (!chosen) return std::nullopt;
  return *chosen == "/" ? base : base + *chosen;
}

std::string visit_web_address(bool https_running) {
  if (kProductAddress[0] != '\0') return kProductAddress;
  return control_panel_base_address(https_running);
}

}  // namespace voxal::console
