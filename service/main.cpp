// voxalserv: runs the address-book server as a systemd service, or, with an
// option, installs, removes, stops, starts or restarts the service.
#include <climits>
#include <string>
#include <unistd.h>
#include <vector>

#include "service/command_table.h"
#include "service/service_control.h"
#include "service/service_log.h"
#include "service/supervisor.h"

namespace {

// This program's full path; empty when it cannot be read.
std::string program_path() {
  char path[PATH_MAX];
  // readlink does not terminate the text, so the returned length bounds the copy; a failure (-1)
  // or an empty result gives an empty path.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voxal::service;
  const std::string program = program_path();
  // This is set before anything logs, so every later message, including failures of the options,
  // goes to the file beside the program; an empty path falls back to the default name.
  set_log_file(log_file_path(program));
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const Command command = parse_command(arguments);
  const SystemPaths paths = SystemPaths::from_environment();
  bool done = false;
  switch (command.action) {
    case Action::kService: {
      SupervisorOptions options;
      options.program_path = program;
      options.forwarded = arguments;
      read_supervisor_timings(options);
      // Arguments that match no option also arrive here and are all forwarded to the server; the
      // supervisor's result becomes the exit status.
      return ServiceMain(options);
    }
    case Action::kInstall:
      done = InstallService(paths, program);
      break;
    case Action::kRemove:
      done = RemoveService(paths);
      break;
    case Action::kRestart:
      done = RestartService(paths);
      break;
    case Action::kBounce: {
      done = BounceProcess(paths, command.operand);
      // Installs, removals and restarts log their own outcome; these three cases add a line here,
      // and the -b case shows "007" as "7".
      const std::string process = process_number_text(command.operand);
      log_line(done ? "Bounced process %s." : "Failed to bounce process %s.", process.c_str());
      break;
    }
    case Action::kKill:
      done = StopService(paths, command.operand);
      log_line(done ? "Killed service %s." : "Failed to kill service %s.", command.operand.c_str());
      break;
    case Action::kRun:
      done = RunService(paths, command.operand);
      log_line(done ? "Ran service %s." : "Failed to run service %s.", command.operand.c_str());
      break;
  }
  return done ? 0 : 1;
}
