// Service mode: runs the server program "voxal --headless" from the wrapper's
// own folder, starts it again when it has ended, and turns the service
// manager's controls into the server's: stop ends it through its Exit
// command, pause and continue stop and resume serving, reload restarts it.
// Everything runs on one thread that waits on a signalfd (the controls), a
// timerfd (the watcher) and the server's pidfd.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace voxal::service {

struct SupervisorOptions {
  std::string program_path;            // this program; the server lies beside it
  std::vector<std::string> forwarded;  // passed on to the server after --headless
  uint32_t watcher_ms = 3'600'000;     // how often an ended server is started again
  uint32_t stop_wait_ms = 90'000;      // how long Exit may take before the server is killed
};

// Reads VOXAL_WATCHER_MS and VOXAL_STOP_WAIT_MS (positive milliseconds)
// over the defaults.
void read_supervisor_timings(SupervisorOptions& options);

// Runs the service until it is stopped; returns the exit code.
int ServiceMain(const SupervisorOptions& options);

}  // namespace voxal::service
