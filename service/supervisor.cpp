#include "service/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <spawn.h>
// Some C libraries declare the pidfd calls without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/service_log.h"
#include "service/service_notify.h"

extern char** environ;

namespace voxal::service {

namespace {

// The process table has one entry, the server. User control 128 + n restarts
// entry n; n = 127 restarts every entry.
constexpr int kProcessCount = 1;
constexpr int kAllProcesses = 127;

// The service controls by number: stop, pause, continue, shutdown and the
// user controls 128 to 255. Each arrives here as a signal.
constexpr int kStop = 1;
constexpr int kPause = 2;
constexpr int kContinue = 3;
constexpr int kShutdown = 5;
constexpr int kFirstUserControl = 128;
constexpr int kRestartEveryProcess = kFirstUserControl + kAllProcesses;

// After SIGKILL the exit is normally seen at once; this only bounds a server
// stuck in the kernel.
constexpr uint32_t kKillWaitMs = 10'000;

constexpr const char* kServerProgram = "voxal";
constexpr const char* kSupervisorVariable = "VOXAL_SUPERVISOR_PID";
constexpr const char* kNotifyVariable = "NOTIFY_SOCKET";

int control_for_signal(uint32_t signal_number) {
  switch (signal_number) {
    case SIGTERM: return kStop;
    case SIGINT: return kShutdown;
    case SIGUSR1: return kPause;
    case SIGUSR2: return kContinue;
    case SIGHUP: return kRestartEveryProcess;  // systemctl reload
    default: return 0;
  }
}

sigset_t control_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal_number);
  return signals;
}

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

uint32_t milliseconds_from_environment(const char* variable, uint32_t default_ms) {
  const char* text = getenv(variable);
  if (text == nullptr || *text == '\0') return default_ms;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  return (*end == '\0' && value > 0 && value <= UINT32_MAX / 2) ? static_cast<uint32_t>(value) : default_ms;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

struct ProcessEntry {
  int pidfd = -1;  // held until the exit has been collected: signals go only through it
  bool alive() const { return pidfd >= 0; }
};

class Supervisor {
 public:
  explicit Supervisor(const SupervisorOptions& options) : options_(options) {}
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  int run();

 private:
  bool StartServerProcess(int index);
  void EndServerProcess(int index);
  bool FindServerWindow(int index);
  void ServiceControlHandler(int control);
  void watcher_tick();
  void collect_exit(int index);
  bool wait_for_exit(int index, uint32_t timeout_ms);
  void read_controls(bool busy);
  void report_status(const std::string& state);
  void report_current_status();

  const SupervisorOptions& options_;
  ProcessEntry processes_[kProcessCount];
  int signal_fd_ = -1;
  int timer_fd_ = -1;
  bool stop_requested_ = false;  // a stop has arrived: nothing starts any more
  bool stopped_ = false;         // the stop has run: the service ends
  bool paused_ = false;
  // Controls that arrived while an earlier one waited for the server.
  std::vector<int> queued_controls_;
};

Supervisor::~Supervisor() {
  for (ProcessEntry& entry : processes_) {
    if (entry.pidfd >= 0) close(entry.pidfd);
  }
  if (timer_fd_ >= 0) close(timer_fd_);
  if (signal_fd_ >= 0) close(signal_fd_);
}

void Supervisor::report_status(const std::string& state) {
  if (int error = notify_service_manager(state); error != 0) {
    log_line("SetServiceStatus failed, error code = %d", error);
  }
}

void Supervisor::report_current_status() { report_status(paused_ ? "STATUS=Paused" : "STATUS=Running"); }

bool Supervisor::StartServerProcess(int index) {
  ProcessEntry& entry = processes_[index];
  const size_t slash = options_.program_path.rfind('/');
  if (slash == std::string::npos) {
    log_line("backslash error");
    return false;
  }
  std::vector<std::string> arguments = {options_.program_path.substr(0, slash + 1) + kServerProgram, "--headless"};
  arguments.insert(arguments.end(), options_.forwarded.begin(), options_.forwarded.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The server's status does not go to the service manager: only the wrapper
  // speaks for the service. It learns who supervises it, to end with it.
  const std::string supervisor = std::string(kSupervisorVariable) + "=" + std::to_string(getpid());
  std::vector<char*> environment;
  const size_t notify_length = strlen(kNotifyVariable);
  const size_t supervisor_length = strlen(kSupervisorVariable);
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (strncmp(*variable, kNotifyVariable, notify_length) == 0 && (*variable)[notify_length] == '=') continue;
    if (strncmp(*variable, kSupervisorVariable, supervisor_length) == 0 && (*variable)[supervisor_length] == '=') {
      continue;
    }
    environment.push_back(*variable);
  }
  environment.push_back(const_cast<char*>(supervisor.c_str()));
  environment.push_back(nullptr);

  // The server starts with no signal blocked or ignored; it sets up its own.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  if (error == 0) {
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd >= 0) {
      entry.pidfd = pidfd;
      return true;
    }
    // Without a pidfd the server could not be signalled safely: undo the start
    // (it is still an unreaped child, so its pid cannot have been reused).
    error = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  log_line("Failed to start program '%s', error code = %d", joined(arguments).c_str(), error);
  return false;
}

// The server has ended (its pidfd is readable): collect its exit status, so
// the entry is empty and nothing is ever sent to that pid again.
void Supervisor::collect_exit(int index) {
  ProcessEntry& entry = processes_[index];
  if (!entry.alive()) return;
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(entry.pidfd), &info, WEXITED | WNOHANG) != 0) {
    log_line("GetExitCodeProcess failed, error code = %d", errno);
  } else if (info.si_pid == 0) {
    return;  // still running
  }
  close(entry.pidfd);
  entry = ProcessEntry{};
}

bool Supervisor::FindServerWindow(int index) {
  ProcessEntry& entry = processes_[index];
  if (entry.alive()) {
    pollfd ended{entry.pidfd, POLLIN, 0};
    if (poll(&ended, 1, 0) == 1) collect_exit(index);
  }
  if (entry.alive()) return true;
  log_line("Failed to find VOXAL window, error code = %d", ESRCH);
  return false;
}

// Waits until the server has ended, for at most timeout_ms. Controls that
// arrive meanwhile are queued for afterwards.
bool Supervisor::wait_for_exit(int index, uint32_t timeout_ms) {
  const long long deadline = monotonic_ms() + timeout_ms;
  while (processes_[index].alive()) {
    const long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd waiting[2] = {{processes_[index].pidfd, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (poll(waiting, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (waiting[0].revents != 0) collect_exit(index);
    if (waiting[1].revents != 0) read_controls(true);
  }
  return true;
}

void Supervisor::EndServerProcess(int index) {
  if (index < 0 || index >= kProcessCount || !FindServerWindow(index)) return;
  // Exit: the server stops, writes the settings and every changed book, and
  // ends. Only when that takes longer than the bound is it killed.
  ProcessEntry& entry = processes_[index];
  pidfd_send_signal(entry.pidfd, SIGTERM, nullptr, 0);
  if (wait_for_exit(index, options_.stop_wait_ms)) return;
  if (pidfd_send_signal(entry.pidfd, SIGKILL, nullptr, 0) == 0) log_line("TerminateProcess Used");
  wait_for_exit(index, kKillWaitMs);
}

void Supervisor::ServiceControlHandler(int control) {
  if (control == kStop || control == kShutdown) {
    stop_requested_ = true;
    report_status("STOPPING=1\nSTATUS=Stopping");
    for (int index = kProcessCount - 1; index >= 0; --index) EndServerProcess(index);
    stopped_ = true;
    return;
  }
  if (stop_requested_) return;  // after a stop nothing else runs, and nothing starts
  switch (control) {
    case kPause:
      if (FindServerWindow(0) && pidfd_send_signal(processes_[0].pidfd, SIGUSR1, nullptr, 0) == 0) paused_ = true;
      break;
    case kContinue:
      if (FindServerWindow(0) && pidfd_send_signal(processes_[0].pidfd, SIGUSR2, nullptr, 0) == 0) paused_ = false;
      break;
    default:
      if (control >= kFirstUserControl && control <= kRestartEveryProcess) {
        // A stop that arrives while the server ends cancels the start.
        const int process = control - kFirstUserControl;
        if (process < kProcessCount) {
          EndServerProcess(process);
          if (!stop_requested_ && StartServerProcess(process)) paused_ = false;
        } else if (process == kAllProcesses) {
          for (int index = kProcessCount - 1; index >= 0; --index) EndServerProcess(index);
          for (int index = 0; index < kProcessCount && !stop_requested_; ++index) {
            if (StartServerProcess(index)) paused_ = false;
          }
        }
      }
      break;
  }
  if (!stop_requested_) report_current_status();
}

// Reads the pending control signals. While an earlier control waits for the
// server they are queued for afterwards; a stop among them also cancels any
// start that would follow.
void Supervisor::read_controls(bool busy) {
  signalfd_siginfo info{};
  while (read(signal_fd_, &info, sizeof info) == sizeof info) {
    const int control = control_for_signal(info.ssi_signo);
    if (control == 0) continue;
    if (!busy) {
      ServiceControlHandler(control);
      continue;
    }
    queued_controls_.push_back(control);
    if (control == kStop || control == kShutdown) stop_requested_ = true;
  }
}

void Supervisor::watcher_tick() {
  if (stop_requested_) return;
  for (int index = 0; index < kProcessCount; ++index) {
    if (processes_[index].alive()) continue;
    if (StartServerProcess(index)) {
      log_line("Restarted process %d", index);
      if (paused_) {
        paused_ = false;
        report_current_status();
      }
    }
  }
}

int Supervisor::run() {
  const sigset_t signals = control_signals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // standard error may be a closed journal stream
  signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    log_line("RegisterServiceCtrlHandler failed, error code = %d", errno);
    return 1;
  }
  // Without the watcher the service still runs; it only does not restart
  // a server that ended.
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec period{};
  period.it_interval.tv_sec = options_.watcher_ms / 1000;
  period.it_interval.tv_nsec = static_cast<long>(options_.watcher_ms % 1000) * 1'000'000L;
  period.it_value = period.it_interval;
  if (timer_fd_ < 0 || timerfd_settime(timer_fd_, 0, &period, nullptr) != 0) {
    log_line("_beginthread failed, error code = %d", errno);
    if (timer_fd_ >= 0) close(timer_fd_);
    timer_fd_ = -1;
  }

  for (int index = 0; index < kProcessCount; ++index) {
    processes_[index] = ProcessEntry{};
    StartServerProcess(index);
  }
  report_status("READY=1\nSTATUS=Running");

  while (!stopped_) {
    if (!queued_controls_.empty()) {
      const int control = queued_controls_.front();
      queued_controls_.erase(queued_controls_.begin());
      ServiceControlHandler(control);
      continue;
    }
    pollfd waiting[3] = {{signal_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}, {processes_[0].pidfd, POLLIN, 0}};
    if (poll(waiting, 3, -1) < 0) {
      if (errno == EINTR) continue;
      log_line("RegisterServiceCtrlHandler failed, error code = %d", errno);
      return 1;
    }
    if (waiting[0].revents != 0) read_controls(false);
    if (stopped_) break;
    if (waiting[2].revents != 0) collect_exit(0);
    if (waiting[1].revents != 0) {
      uint64_t expirations = 0;
      if (read(timer_fd_, &expirations, sizeof expirations) == sizeof expirations) watcher_tick();
    }
  }
  return 0;
}

}  // namespace

void read_supervisor_timings(SupervisorOptions& options) {
  options.watcher_ms = milliseconds_from_environment("VOXAL_WATCHER_MS", options.watcher_ms);
  options.stop_wait_ms = milliseconds_from_environment("VOXAL_STOP_WAIT_MS", options.stop_wait_ms);
}

int ServiceMain(const SupervisorOptions& options) {
  Supervisor supervisor(options);
  return supervisor.run();
}

}  // namespace voxal::service
