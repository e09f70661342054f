// The options that manage the service through systemd: install and remove
// the unit, stop, start and restart a service, and restart the server inside
// the running service. Every one runs systemctl as an argument vector and
// logs what failed; each returns true on success.
#pragma once

#include <string>

namespace voxal::service {

// Where the system's configuration and run-time folders are: /etc and /run,
// or VOXAL_ETC_DIR and VOXAL_RUN_DIR when set (for tests).
struct SystemPaths {
  std::string etc = "/etc";
  std::string run = "/run";
  static SystemPaths from_environment();
};

// The unit a service name stands for: the service's own name is
// voxal.service; any other name is passed to systemctl as it is.
std::string unit_for_service(const std::string& name);

// -i: creates the system user, gives it <etc>/voxal, writes the unit with
// program_path in ExecStart, reloads systemd and enables the unit.
bool InstallService(const SystemPaths& paths, const std::string& program_path);
// -u: disables and removes the unit. A running service runs until stopped.
bool RemoveService(const SystemPaths& paths);
// -k name: asks systemd to stop the service without waiting for it.
bool StopService(const SystemPaths& paths, const std::string& name);
// -r name: starts the service.
bool RunService(const SystemPaths& paths, const std::string& name);
// -b: restarts the service (systemd waits for the stop before the start).
bool RestartService(const SystemPaths& paths);
// -b n: restarts the server inside the running service (n = 0 or 127).
bool BounceProcess(const SystemPaths& paths, const std::string& number);

}  // namespace voxal::service
