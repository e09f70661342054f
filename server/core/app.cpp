#include "server/core/app.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "server/core/connection.h"
#include "server/core/crash_handler.h"
#include "server/core/event_log.h"
#include "server/core/event_loop.h"
#include "server/core/file_util.h"
#include "server/core/headless_console.h"
#include "server/core/settings.h"
#include "server/core/version.h"
#include "server/storage/abook_cache.h"
#include "server/storage/storage.h"

namespace voxal {

namespace {

constexpr uint32_t kConnectionTimerMs = 60000;  // timer 4: idle connections, certificates
constexpr uint32_t kStorageTimerMs = 600000;    // timer 3: the storage housekeeping pass

// Timer periods can be shortened for tests through the environment.
uint32_t timer_period(const char* variable, uint32_t default_ms) {
  const char* text = getenv(variable);
  if (text == nullptr || *text == '\0') return default_ms;
  long value = strtol(text, nullptr, 10);
  return value > 0 ? static_cast<uint32_t>(value) : default_ms;
}

void print_usage() {
  printf(
      "Usage: voxal [--headless] [--config FILE] [/port N] [/data FOLDER]\n"
      "\n"
      "  --headless       run without the console window (also when no display is found)\n"
      "  --config FILE    settings file (default: $VOXAL_CONFIG, /etc/voxal/voxal.conf as root,\n"
      "                   else $XDG_CONFIG_HOME/voxal/voxal.conf)\n"
      "  /port N, --port N        HTTP port (1..49151)\n"
      "  /data FOLDER, --data FOLDER   data folder (quote it when it holds spaces)\n"
      "  --help           show this text\n"
      "  --version        show the version\n");
}

// The signals that control a running server. They are blocked from the start
// and read through a signalfd on the server thread, so every action runs
// between two events like any other command.
sigset_t control_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal_number);
  return signals;
}

// A server started by the service wrapper ends in order (SIGTERM, hence the
// Exit command) when the wrapper goes away, even when it was killed. The
// wrapper names itself in the environment; a wrapper that died before this
// point is no longer the parent.
constexpr const char* kSupervisorVariable = "VOXAL_SUPERVISOR_PID";

void follow_supervisor() {
  const char* text = getenv(kSupervisorVariable);
  if (text == nullptr) return;
  char* end = nullptr;
  const long supervisor = strtol(text, &end, 10);
  const bool valid = end != text && *end == '\0' && supervisor > 0;
  unsetenv(kSupervisorVariable);
  if (!valid) return;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != static_cast<pid_t>(supervisor)) kill(getpid(), SIGTERM);
}

// Control signal -> action: SIGTERM, SIGINT and SIGHUP (the end of the
// session) run Exit; SIGUSR1 stops serving and SIGUSR2 serves again, while
// logons, open books and the storage timer stay.
void on_control_signal(EventLoop& loop, uint32_t signal_number) {
  switch (signal_number) {
    case SIGUSR1:
      if (server_running()) StopServer();
      break;
    case SIGUSR2:
      if (!server_running()) StartServer();
      break;
    default:
      loop.stop();
      break;
  }
}

// Stops the server and writes everything back; the program then ends.
void exit_command() {
  if (server_running()) StopServer();
  SaveSettings();
  storage_exit();
  LogEvent("Program Exit");
}

// Timer 3 only marks the pass as due: it runs once the events of the current
// round have all been handled, and ticks that pile up meanwhile count once.
bool storage_pass_due = false;

void run_storage_pass_when_due() {
  if (take_housekeeping_request()) storage_pass_due = true;
  if (!storage_pass_due) return;
  storage_pass_due = false;
  housekeeping_pass();
}

// Temporary files of an interrupted save of the settings file.
std::string settings_file_name;

bool is_settings_file(const std::string& target) { return target == settings_file_name; }

void remove_leftover_settings_files(const std::string& config_path) {
  const size_t slash = config_path.find_last_of('/');
  settings_file_name = slash == std::string::npos ? config_path : config_path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "." : config_path.substr(0, slash == 0 ? 1 : slash);
  remove_leftover_temporary_files(folder, is_settings_file);
}

}  // namespace

int take_data_folder_lock(const char* data_folder) {
  const std::string path = std::string(data_folder) + "/voxal.pid";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  // The file names the holder, for an administrator looking for it.
  char line[32];
  const int length = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || write(fd, line, static_cast<size_t>(length)) != length) {
    // The lock holds all the same; the number is only a help.
  }
  return fd;
}

void block_control_signals() {
  const sigset_t signals = control_signals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
}

namespace {

// Pages and responses of 100 KiB and more are built and freed on every
// request. By default glibc hands the freed top of the heap back to the
// kernel once it passes 128 KiB, and serves blocks from 128 KiB on with
// fresh mappings, so each request faults its pages in anew. Keeping up to
// kKeptFreeHeap freed and mapping only blocks from kOwnMappingSize on
// costs that much memory at most and saves the faults.
constexpr int kKeptFreeHeap = 8 << 20;
constexpr int kOwnMappingSize = 4 << 20;

void keep_freed_memory_for_pages() {
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingSize);
}

}  // namespace

int run_server_program(int argc, char** argv, const WindowConsole* window) {
  std::string config_path;
  for (int index = 1; index < argc; ++index) {
    if (strcmp(argv[index], "--help") == 0) {
      print_usage();
      return 0;
    }
    if (strcmp(argv[index], "--version") == 0) {
      int major = 0, minor = 0, build = 0;
      get_my_version(major, minor, build);
      printf("voxal %d.%d.%d\n", major, minor, build);
      return 0;
    }
    if (strcmp(argv[index], "--config") == 0 && index + 1 < argc) config_path = argv[++index];
  }
  keep_freed_memory_for_pages();

  CCrashHandler crash_handler;

  // Normally done by main already; repeated here for any other caller.
  block_control_signals();
  follow_supervisor();
  signal(SIGPIPE, SIG_IGN);

  HeadlessConsole console(stdout);
  attach_console_sink(&console);

  if (config_path.empty()) config_path = default_config_path();
  if (!registry_load(config_path)) LogEvent("Could not read the settings file %s", config_path.c_str());
  LoadSettings(build_command_line(argc, argv));

  // Two processes on one data folder would rewrite the same files and lose
  // each other's changes: the second one leaves without touching anything.
  const int folder_lock = take_data_folder_lock(settings().data_folder);
  if (folder_lock < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
    settings().logging = 0;  // not even EventLog.txt
    const char* warning = "Warning: Another instance of VOXAL is already running.";
    LogEvent("%s", warning);
    console.flush();
    if (window != nullptr) window->show_warning(argc, argv, warning);
    attach_console_sink(nullptr);
    return 1;
  }
  if (folder_lock < 0) LogEvent("Error: could not lock %s/voxal.pid: %s", settings().data_folder, strerror(errno));
  configure_connection_limit();
  remove_leftover_settings_files(config_path);
  storage_start();

  EventLoop loop;
  if (!loop.init() || !bind_event_log_to_this_thread()) {
    fprintf(stderr, "voxal: could not start the event loop\n");
    return 1;
  }
  set_server_event_loop(&loop);
  loop.watch_readable(cross_thread_log_fd(), drain_cross_thread_log);
  const sigset_t signals = control_signals();
  int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0 || !loop.watch_readable(signal_fd, [&loop, signal_fd]() {
        signalfd_siginfo info{};
        while (!loop.stopping() && read(signal_fd, &info, sizeof info) == sizeof info) {
          on_control_signal(loop, info.ssi_signo);
        }
      })) {
    fprintf(stderr, "voxal: could not watch the control signals\n");
    return 1;
  }
  if (!loop.add_timer(timer_period("VOXAL_TIMER4_MS", kConnectionTimerMs), []() {
        if (server_running()) Housekeeping();
      })) {
    LogEvent("Error: Failed to create the housekeeping timer");
  }
  if (!loop.add_timer(timer_period("VOXAL_TIMER3_MS", kStorageTimerMs), []() { storage_pass_due = true; })) {
    LogEvent("Fatal Error: Failed to create a timer");
  }
  if (!loop.add_timer(kConnectionTickMs, []() {
        if (server_running()) connection_tick();
      })) {
    LogEvent("Could not create the connection tick timer");
  }
  loop.add_idle_hook(run_storage_pass_when_due);
  loop.add_idle_hook([&console]() {
    flush_repeated_log_line_if_due();
    console.flush();
  });

  if (window != nullptr) {
    window->run(argc, argv, loop);
    attach_console_sink(&console);
  } else {
    // Without a console nobody can choose another port: a server that cannot
    // listen ends with exit code 1, so a service manager sees the failure.
    if (!StartServer()) {
      storage_exit();
      flush_repeated_log_line();
      console.flush();
      attach_console_sink(nullptr);
      close(signal_fd);
      OPENSSL_cleanup();
      return 1;
    }
    loop.run();
  }

  exit_command();
  flush_repeated_log_line();
  console.flush();
  attach_console_sink(nullptr);
  close(signal_fd);
  if (folder_lock >= 0) close(folder_lock);
  OPENSSL_cleanup();
  return 0;
}

}  // namespace voxal
