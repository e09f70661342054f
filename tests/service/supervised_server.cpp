/*
 * Runs a wrapper program as a forked child inside a private temporary folder and lets tests watch
 * it. The constructor makes the folder, a settings file and a non-blocking datagram socket. start
 * forks, sends the child's output to one appended file, sets its environment and execs the wrapper
 * with the forwarded arguments, then polls that file for "Server Started". The wrapper's children
 * are read from /proc, and each pid that server_pid returns is kept in servers_seen_ so the
 * destructor can resume, end and reap it. Every wait polls every kPollMs against a steady-clock
 * deadline.
 */
#include "tests/service/supervised_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/server_process.h"

namespace voxal::testing {

namespace {

// Sleep between two polls in every wait loop below.
constexpr int kPollMs = 5;
// Bound on start's wait for a new "Server Started".
constexpr int kStartTimeoutMs = 15000;
// Bound on the destructor's wait after SIGTERM to the wrapper. It is longer than the default
// stop_wait_ms of 20000 handed to the wrapper.
constexpr int kCleanUpTimeoutMs = 30000;

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(int timeout_ms) { return Clock::now() + std::chrono::milliseconds(timeout_ms); }

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs)); }

// Uses TMPDIR when it is set and non-empty, else /tmp. mkdtemp fills in the XXXXXX in place and
// creates the folder. On failure the result is empty, and start then refuses to run.
std::string make_temporary_folder() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/voxal-service-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// Both sentinels are negative, so they never collide with an exit code (0 to 255) or with 128 +
// signal.
constexpr int kRunning = -1;
constexpr int kNotAChild = -2;

// kRunning while the child runs, its exit code (or 128 + signal) once it has
// ended, kNotAChild when it is not (or no longer) a child of this process.
int poll_child(pid_t pid) {
  if (pid <= 0) return kNotAChild;  // waitpid would take any child
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. Once it has ended, this call reaps
  // it, so its status is seen by one caller only; later calls get kNotAChild.
  const pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == 0) return kRunning;
  if (got != pid) return kNotAChild;
  // A child that called exit(0) gives 0. One killed by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Signals one process; never a pid of 0 or below, which would reach a
// whole process group or every process.
void signal_process(pid_t pid, int signal_number) {
  if (pid > 0) kill(pid, signal_number);
}

}  // namespace

// Counts non-overlapping matches, because each search resumes after the previous match. Looking
// for "aa" in "aaaa" gives 2, not 3.
size_t count_of(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

SupervisedServer::SupervisedServer() {
  // Servers whose wrapper died come to this process instead of init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The paths below all derive from root_. When mkdtemp failed, root_ is empty and start returns
  // false.
  root_ = make_temporary_folder();
  data_folder_ = root_ + "/data";
  config_path_ = root_ + "/voxal.conf";
  output_path_ = root_ + "/output.txt";
  notify_path_ = root_ + "/notify.sock";
  mkdir(data_folder_.c_str(), 0755);
  // The settings file holds only a section header.
  write_file(config_path_, "[Preferences]\n");
  // SOCK_NONBLOCK lets notifications() drain without blocking. SOCK_CLOEXEC keeps the socket out
  // of the exec'd wrapper.
  notify_socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address was value-initialised and at most size - 1 bytes are copied, so sun_path stays
  // NUL-terminated even when the path is cut short.
  strncpy(address.sun_path, notify_path_.c_str(), sizeof address.sun_path - 1);
  // On failure the descriptor becomes -1. recv in notifications() then fails at once, so no
  // datagram is ever collected.
  if (bind(notify_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(notify_socket_);
    notify_socket_ = -1;
  }
}

SupervisedServer::~SupervisedServer() {
  // A server a test left stopped must be able to end: the wrapper's current
  // child, or one this process adopted.
  for (pid_t server : children()) signal_process(server, SIGCONT);
  // poll_child reports kRunning only for a process that is this process's own child. Servers still
  // under the wrapper are therefore skipped here; the loop above has already resumed them.
  for (pid_t server : servers_seen_) {
    if (poll_child(server) == kRunning) signal_process(server, SIGCONT);
  }
  if (poll_child(wrapper_) == kRunning) {
    // A copy is needed because wait_for_wrapper_exit resets wrapper_ to -1.
    const pid_t wrapper = wrapper_;
    signal_process(wrapper, SIGTERM);
    // -1 means either a time-out or that the wrapper was no longer a child. The second poll tells
    // these apart, so SIGKILL goes only to a wrapper that is still running.
    if (wait_for_wrapper_exit(kCleanUpTimeoutMs) == -1 && poll_child(wrapper) == kRunning) {
      signal_process(wrapper, SIGKILL);
      // A blocking reap after SIGKILL, so no zombie remains.
      waitpid(wrapper, nullptr, 0);
    }
  }
  // Servers adopted by this process: signalled only while they are still
  // its own unreaped children, so no pid is reused under our hands.
  for (pid_t server : servers_seen_) {
    // The same check as above, after the wrapper has had its chance to stop these servers itself.
    if (poll_child(server) == kRunning) {
      signal_process(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
  }
  if (notify_socket_ >= 0) close(notify_socket_);
  // Removal only runs for a root longer than 8 characters. This excludes the empty root left by a
  // failed mkdtemp and any very short path.
  if (root_.size() > 8) {
    std::string command = "rm -rf '" + root_ + "'";
    if (system(command.c_str()) != 0) {
      // Leave it: a failed clean-up must not fail a test.
    }
  }
}

bool SupervisedServer::start(const SupervisorRun& run) {
  if (root_.empty()) return false;
  // A port of zero or below from free_port is refused.
  port_ = free_port();
  if (port_ <= 0) return false;
  // Kept as a member: the child takes argv pointers straight into these strings, and tests compare
  // against them.
  forwarded_ = {"--config", config_path_, "/port", std::to_string(port_), "/data", data_folder_};
  // Counted before the fork because the output file is appended across starts. On a second start
  // after one earlier "Server Started", start waits until the count reaches 2.
  const size_t starts_before = count_in_output("Server Started");

  wrapper_ = fork();
  if (wrapper_ < 0) return false;
  if (wrapper_ == 0) {
    // The wrapper's working folder becomes root_, which is where log_file() looks for its log.
    // Exit code 126 marks a failed chdir.
    if (chdir(root_.c_str()) != 0) _exit(126);
    // O_APPEND keeps the writes of the wrapper and its server from overwriting each other. If open
    // fails, the child keeps the test's own stdout and stderr.
    const int output = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (output >= 0) {
      dup2(output, STDOUT_FILENO);
      dup2(output, STDERR_FILENO);
    }
    setenv("TMPDIR", root_.c_str(), 1);
    setenv("VOXAL_WATCHER_MS", std::to_string(run.watcher_ms).c_str(), 1);
    setenv("VOXAL_STOP_WAIT_MS", std::to_string(run.stop_wait_ms).c_str(), 1);
    // The notify address defaults to this object's own socket path.
    setenv("NOTIFY_SOCKET", run.notify_socket.empty() ? notify_path_.c_str() : run.notify_socket.c_str(), 1);
    // The variable is removed from the inherited environment before run.environment is applied, so
    // a test can still set it there.
    unsetenv("VOXAL_SUPERVISOR_PID");
    // Applied last, so an entry here overrides any variable set above.
    for (const auto& [name, value] : run.environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(run.wrapper.c_str())};
    for (std::string& argument : forwarded_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // execv does not search PATH, so run.wrapper must be a usable path. If exec fails, exit code
    // 127 makes the wait loop below see the wrapper end and return false.
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (!run.wait_for_server) return true;
  const auto deadline = deadline_after(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    // Output is checked before the wrapper's state, so a start that is already logged still
    // counts.
    if (count_in_output("Server Started") > starts_before) return true;
    if (poll_child(wrapper_) != kRunning) return false;
    pause_briefly();
  }
  return false;
}

std::vector<pid_t> SupervisedServer::children() const {
  std::vector<pid_t> found;
  if (wrapper_ <= 0) return found;
  // This file lists the child pids of the wrapper's main thread, separated by spaces. When it
  // cannot be read, the stream yields nothing and the result is empty.
  const std::string path = "/proc/" + std::to_string(wrapper_) + "/task/" + std::to_string(wrapper_) + "/children";
  std::istringstream listing(read_file(path));
  pid_t pid = 0;
  while (listing >> pid) found.push_back(pid);
  return found;
}

pid_t SupervisedServer::server_pid(pid_t other, int timeout_ms) const {
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    const std::vector<pid_t> now = children();
    // Zero or two children keep the loop waiting. A moment when the old and the new server both
    // exist is therefore never taken as the answer. The default other of -1 matches no pid.
    if (now.size() == 1 && now[0] != other) {
      // Recorded so the destructor can still reach this server once it has been adopted. The
      // vector is mutable because this method is const.
      servers_seen_.push_back(now[0]);
      return now[0];
    }
    if (Clock::now() >= deadline) return -1;
    pause_briefly();
  }
}

bool SupervisedServer::wait_for_no_server(int timeout_ms) const {
  const auto deadline = deadline_after(timeout_ms);
  while (!children().empty()) {
    if (Clock::now() >= deadline) return false;
    pause_briefly();
  }
  return true;
}

// After wait_for_wrapper_exit has reset wrapper_ to -1, this signals nothing.
void SupervisedServer::signal_wrapper(int signal_number) const { signal_process(wrapper_, signal_number); }

int SupervisedServer::wait_for_wrapper_exit(int timeout_ms) {
  if (wrapper_ <= 0) return -1;
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    const int status = poll_child(wrapper_);
    if (status != kRunning) {
      // Cleared once the wrapper is reaped or found not to be a child. A second call then returns
      // -1, and the destructor skips the wrapper. A time-out leaves wrapper_ unchanged.
      wrapper_ = -1;
      return status == kNotAChild ? -1 : status;
    }
    if (Clock::now() >= deadline) return -1;
    pause_briefly();
  }
}

// Works only for a process this one may wait for, that is, its own child or one it adopted as
// subreaper.
int SupervisedServer::wait_for_adopted_exit(pid_t pid, int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    const int status = poll_child(pid);
    if (status != kRunning) return status == kNotAChild ? -1 : status;
    if (Clock::now() >= deadline) return -1;
    pause_briefly();
  }
}

std::string SupervisedServer::output() const { return read_file(output_path_); }

size_t SupervisedServer::count_in_output(const std::string& text) const { return count_of(output(), text); }

bool SupervisedServer::wait_for_output(const std::string& text, size_t count, int timeout_ms) const {
  const auto deadline = deadline_after(timeout_ms);
  while (count_in_output(text) < count) {
    if (Clock::now() >= deadline) return false;
    pause_briefly();
  }
  return true;
}

std::string SupervisedServer::log_file() const { return read_file(root_ + "/ZOLTService.log"); }

bool SupervisedServer::wait_for_log(const std::string& text, int timeout_ms) const {
  const auto deadline = deadline_after(timeout_ms);
  while (log_file().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    pause_briefly();
  }
  return true;
}

std::vector<std::string> SupervisedServer::notifications() {
  char buffer[4096];
  for (;;) {
    // Reads until recv fails, which happens when the queue is empty or the socket is unusable. A
    // datagram longer than 4096 bytes is cut to the buffer's size.
    const ssize_t got = recv(notify_socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) break;
    received_.emplace_back(buffer, static_cast<size_t>(got));
  }
  // Returns the whole history, not just the newly read datagrams. Waits therefore also match
  // datagrams that arrived earlier.
  return received_;
}

bool SupervisedServer::wait_for_notification(const std::string& datagram, int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    for (const std::string& received : notifications()) {
      // Matches only whole datagrams that are exactly equal. A timeout of 0 still checks once.
      if (received == datagram) return true;
    }
    if (Clock::now() >= deadline) return false;
    pause_briefly();
  }
}

}  // namespace voxal::testing
