/*
 * Carries out the management options by running systemctl and useradd and by changing files. Every
 * public call first checks through OpenSCManager that systemd is running and the effective uid is
 * 0; calls that act on an existing unit then check through OpenService that systemd can load it.
 * Installing finds or creates the account, gives it the configuration folder, writes the unit
 * atomically, reloads systemd and enables the unit. Failures are logged with an errno or a command
 * result code and returned as false.
 */
#include "service/service_control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "service/command_table.h"
#include "service/service_log.h"
#include "service/system_command.h"
#include "service/unit_file.h"

namespace voxal::service {

namespace {

constexpr int kAllProcesses = 127;
constexpr const char* kServiceHome = "/var/lib/voxal";
constexpr const char* kNoLoginShell = "/usr/sbin/nologin";
constexpr const char* kUnitFolder = "/systemd/system/";
constexpr mode_t kConfigurationFolderMode = 0750;
constexpr mode_t kUnitFileMode = 0644;

CommandResult systemctl(const std::vector<std::string>& verb, const std::string& unit = "",
                        std::string* output = nullptr) {
  // --no-ask-password makes systemctl fail instead of prompting, and the "--" below keeps a unit
  // name that starts with "-" from being read as an option.
  std::vector<std::string> arguments = {"systemctl", "--no-ask-password"};
  arguments.insert(arguments.end(), verb.begin(), verb.end());
  if (!unit.empty()) {
    arguments.push_back("--");
    arguments.push_back(unit);
  }
  return run_system_command(arguments, output);
}

// The service manager is there (systemd runs) and may be told what to do (root).
bool OpenSCManager(const SystemPaths& paths) {
  struct stat folder {};
  // The <run>/systemd/system folder exists only while systemd is the service manager;
  // VOXAL_RUN_DIR can point the check elsewhere.
  if (stat((paths.run + "/systemd/system").c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    log_line("OpenSCManager failed, error code = %d", ENOENT);
    return false;
  }
  if (geteuid() != 0) {
    log_line("OpenSCManager failed, error code = %d", EACCES);
    return false;
  }
  return true;
}

// systemd knows the unit.
bool OpenService(const std::string& unit) {
  std::string state;
  const CommandResult shown = systemctl({"show", "--property=LoadState", "--value"}, unit, &state);
  if (!shown.ok()) {
    log_line("OpenService failed, error code = %d", shown.code());
    return false;
  }
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  if (state == "not-found") {
    log_line("OpenService failed, error code = %d", ENOENT);
    return false;
  }
  return true;
}

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// System accounts made by useradd live in <etc>/passwd.
bool find_account(const std::string& passwd_path, const char* user, Account& account) {
  // fgetpwent reads this exact file, so <etc> can be redirected, and the first entry with the name
  // wins. The "e" mode flag opens the file close-on-exec.
  FILE* file = fopen(passwd_path.c_str(), "re");
  if (file == nullptr) return false;
  bool found = false;
  while (passwd* entry = fgetpwent(file)) {
    if (strcmp(entry->pw_name, user) == 0) {
      account.uid = entry->pw_uid;
      account.gid = entry->pw_gid;
      found = true;
      break;
    }
  }
  fclose(file);
  return found;
}

// Makes the folder (when missing) and gives it and the files directly in it
// (the settings file and its temporaries) to the account. Links are not
// followed. Returns 0 or the errno.
int give_folder(const std::string& folder, const Account& account) {
  // An existing folder is accepted and keeps its mode; only a new folder gets 0750.
  if (mkdir(folder.c_str(), kConfigurationFolderMode) != 0 && errno != EEXIST) return errno;
  // O_NOFOLLOW makes a link in place of the folder fail instead of being followed.
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) return errno;
  if (fchown(folder_fd, account.uid, account.gid) != 0) {
    const int error = errno;
    close(folder_fd);
    return error;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets a
  // duplicate while folder_fd stays open for fstatat and fchownat.
  const int listing_fd = dup(folder_fd);
  DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
  int error = listing == nullptr ? errno : 0;
  if (listing == nullptr && listing_fd >= 0) close(listing_fd);
  while (listing != nullptr && error == 0) {
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    struct stat file {};
    // Only regular files are handed over; ".", "..", subfolders and links are skipped. The first
    // failed chown ends the loop with its errno.
    if (fstatat(folder_fd, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) continue;
    if (fchownat(folder_fd, entry->d_name, account.uid, account.gid, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
  }
  if (listing != nullptr) closedir(listing);
  close(folder_fd);
  return error;
}

// Writes through a temporary file in the same folder, so that systemd never
// reads half a unit. Returns 0 or the errno.
int write_file_whole(const std::string& path, const std::string& contents, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp replaces the XXXXXX with a unique suffix and creates the file with mode 0600, hence
  // the fchmod below.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  size_t done = 0;
  int error = 0;
  while (done < contents.size() && error == 0) {
    const ssize_t written = write(fd, contents.data() + done, contents.size() - done);
    if (written < 0 && errno != EINTR) error = errno;
    if (written > 0) done += static_cast<size_t>(written);
  }
  if (error == 0 && fchmod(fd, mode) != 0) error = errno;
  // The data is flushed to disk before the rename, so the unit path holds either the old file or
  // the complete new one; on failure the temporary is removed.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  return error;
}

}  // namespace

SystemPaths SystemPaths::from_environment() {
  SystemPaths paths;
  const char* etc = getenv("VOXAL_ETC_DIR");
  const char* run = getenv("VOXAL_RUN_DIR");
  if (etc != nullptr && *etc != '\0') paths.etc = etc;
  if (run != nullptr && *run != '\0') paths.run = run;
  return paths;
}

std::string unit_for_service(const std::string& name) {
  // The service's own name matches in any letter case. Any other name, e.g. "other.service", is
  // passed through, so -k and -r can reach other units.
  return strcasecmp(name.c_str(), kServiceName) == 0 ? kUnitName : name;
}

bool InstallService(const SystemPaths& paths, const std::string& program_path) {
  if (!OpenSCManager(paths)) return false;
  auto failed = [](int code) {
    log_line("Failed to create service %s, error code = %d", kServiceName, code);
    return false;
  };
  const std::string passwd_path = paths.etc + "/passwd";
  Account account;
  // A missing account is created, and the passwd file is then read again for its ids; if useradd
  // succeeds but the entry is still absent, ENOENT is reported.
  if (!find_account(passwd_path, kServiceUser, account)) {
    const CommandResult added =
        run_system_command({"useradd", "--system", "--user-group", "--home-dir", kServiceHome, "--no-create-home",
                            "--shell", kNoLoginShell, "--comment", kServiceName, kServiceUser});
    if (!added.ok()) return failed(added.code());
    if (!find_account(passwd_path, kServiceUser, account)) return failed(ENOENT);
  }
  if (int error = give_folder(paths.etc + "/voxal", account); error != 0) return failed(error);
  const std::string unit_path = paths.etc + kUnitFolder + kUnitName;
  if (int error = write_file_whole(unit_path, render_unit(program_path), kUnitFileMode); error != 0) {
    return failed(error);
  }
  // daemon-reload must come before enable so that systemd has read the new unit file.
  if (CommandResult reloaded = systemctl({"daemon-reload"}); !reloaded.ok()) return failed(reloaded.code());
  if (CommandResult enabled = systemctl({"enable"}, kUnitName); !enabled.ok()) return failed(enabled.code());
  log_line("Service %s installed", kServiceName);
  return true;
}

bool RemoveService(const SystemPaths& paths) {
  if (!OpenSCManager(paths)) return false;
  const std::string unit_path = paths.etc + kUnitFolder + kUnitName;
  struct stat unit {};
  if (lstat(unit_path.c_str(), &unit) != 0) {
    log_line("OpenService failed, error code = %d", errno);
    return false;
  }
  // Evaluated left to right and stopped at the first failure. disable reads the unit file to know
  // which links to remove, so it runs before the unlink; the reload then makes systemd drop the
  // unit.
  const bool removed =
      systemctl({"disable"}, kUnitName).ok() && unlink(unit_path.c_str()) == 0 && systemctl({"daemon-reload"}).ok();
  if (removed) {
    log_line("Service %s removed", kServiceName);
  } else {
    log_line("Failed to delete service %s", kServiceName);
  }
  return removed;
}

bool StopService(const SystemPaths& paths, const std::string& name) {
  const std::string unit = unit_for_service(name);
  if (!OpenSCManager(paths) || !OpenService(unit)) return false;
  // --no-block returns once the stop job is queued, without waiting for the service to end.
  const CommandResult stopped = systemctl({"stop", "--no-block"}, unit);
  if (!stopped.ok()) log_line("ControlService failed, error code = %d", stopped.code());
  return stopped.ok();
}

bool RunService(const SystemPaths& paths, const std::string& name) {
  const std::string unit = unit_for_service(name);
  if (!OpenSCManager(paths) || !OpenService(unit)) return false;
  const CommandResult started = systemctl({"start"}, unit);
  if (!started.ok()) log_line("StartService failed, error code = %d", started.code());
  return started.ok();
}

bool RestartService(const SystemPaths& paths) {
  if (!OpenSCManager(paths) || !OpenService(kUnitName)) return false;
  const CommandResult restarted = systemctl({"restart"}, kUnitName);
  if (!restarted.ok()) log_line("StartService failed, error code = %d", restarted.code());
  return restarted.ok();
}

bool BounceProcess(const SystemPaths& paths, const std::string& number) {
  // The service has one server; 0 names it and 127 names every server.
  int process = 0;
  // The argument is checked before systemd is, so "5" or "abc" is refused and logged even where
  // systemd is absent; only "0" and "127" pass.
  if (!parse_process_number(number, process) || (process != 0 && process != kAllProcesses)) {
    log_line("Invalid argument to BounceProcess: %s", process_number_text(number).c_str());
    return false;
  }
  if (!OpenSCManager(paths) || !OpenService(kUnitName)) return false;
  // SIGHUP goes only to the unit's main process, the wrapper, whose supervisor maps it to
  // restarting every server; that is why 0 and 127 act the same.
  const CommandResult signalled = systemctl({"kill", "--kill-who=main", "--signal=SIGHUP"}, kUnitName);
  if (!signalled.ok()) log_line("ControlService failed, error code = %d", signalled.code());
  return signalled.ok();
}

}  // namespace voxal::service
