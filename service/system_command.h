// Runs an administration command (systemctl, useradd) found through PATH,
// as an argument vector and never through a shell, and waits for it.
#pragma once

#include <string>
#include <vector>

namespace voxal::service {

struct CommandResult {
  int spawn_error = 0;  // errno when the command could not be started
  int exit_status = 0;  // its exit code, or 128 + the signal that ended it
  bool ok() const { return spawn_error == 0 && exit_status == 0; }
  // The error code the log lines carry.
  int code() const { return spawn_error != 0 ? spawn_error : exit_status; }
};

// Runs the command with the wrapper's standard streams. With output given,
// its standard output is read into it instead (at most 64 KiB are kept).
CommandResult run_system_command(const std::vector<std::string>& arguments, std::string* output = nullptr);

}  // namespace voxal::service
