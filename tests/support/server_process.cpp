/*
 * Launches the voxal binary as a child process inside a fresh temporary folder and provides
 * helpers that talk to it over loopback TCP. start() writes the settings, data and clock files on
 * its first call only, so a later start() after stop() reuses the same folder and output file with
 * a new port. The child's standard output and error are appended to one file, which output() and
 * wait_for_output() reread on each poll. stop(), wait_exit() and the destructor reap the child and
 * reset pid_, and the destructor then deletes the folder.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace voxal::testing {

namespace {

std::string make_temporary_folder() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/voxal-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

void remove_tree(const std::string& path) {
  // Paths shorter than 8 characters, such as an empty root_ after a failed start, are never handed
  // to rm -rf.
  if (path.size() < 8) return;
  std::string command = "rm -rf '" + path + "'";
  if (system(command.c_str()) != 0) {
    // Leave it: a failed clean-up must not fail a test.
  }
}

}  // namespace

int free_port() {
  // The server takes ports 1..49151 only, so the kernel's ephemeral range
  // (which reaches above it) cannot be used: try random ports below it.
  static unsigned seed = static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Picks a port from 20000 to 48999 (20000 plus 0..28999), all below the server's 49151 limit.
    // A successful bind on any address counts as free, and the port is released at once.
    const int port = 20000 + static_cast<int>(rand_r(&seed) % 29000);
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(socket);
    if (free) return port;
  }
  // Returns -1 after 200 ports that failed to bind, and start() then fails.
  return -1;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
}

ServerProcess::ServerProcess() = default;

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop();
  remove_tree(root_);
}

bool ServerProcess::start(const ServerOptions& options) {
  // Only the first start() builds the folder, so a restart keeps the earlier files, including any
  // the test or the server changed.
  if (root_.empty()) {
    root_ = make_temporary_folder();
    if (root_.empty()) return false;
    data_folder_ = root_ + "/data";
    config_path_ = root_ + "/voxal.conf";
    output_path_ = root_ + "/output.txt";
    clock_path_ = root_ + "/clock.txt";
    mkdir(data_folder_.c_str(), 0755);
    // The test clock starts at offset 0, and advance_clock_ms() rewrites this file.
    write_file(clock_path_, "0\n");
    std::string settings = "[Preferences]\n";
    for (const auto& [name, value] : options.preferences) settings += name + " = " + value + "\n";
    settings += options.extra_settings;
    write_file(config_path_, settings);
    for (const auto& [name, contents] : options.data_files) write_file(data_folder_ + "/" + name, contents);
    if (options.prepare) options.prepare(root_);
  }
  port_ = free_port();
  if (port_ <= 0) return false;
  // On a restart the output already holds earlier start lines: wait for a new one.
  size_t starts_before = 0;
  // Counted so that the readiness check below needs a new start line, not one left in the shared
  // output file by an earlier run.
  for (size_t at = output().find("Server Started"); at != std::string::npos;
       at = output().find("Server Started", at + 1)) {
    ++starts_before;
  }

  std::vector<std::string> arguments = {VOXAL_BINARY, "--config", config_path_};
  // The arguments come out as: binary, optional --headless, --config path, optional /port N, /data
  // folder, then any extras.
  if (options.headless) arguments.insert(arguments.begin() + 1, "--headless");
  if (options.pass_port) {
    arguments.push_back("/port");
    arguments.push_back(std::to_string(port_));
  }
  arguments.push_back("/data");
  arguments.push_back(data_folder_);
  for (const std::string& argument : options.extra_arguments) arguments.push_back(argument);

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // In the child, append mode keeps the output of earlier runs, and both streams go to the same
    // file.
    int output = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (output >= 0) {
      dup2(output, STDOUT_FILENO);
      dup2(output, STDERR_FILENO);
    }
    if (options.open_file_limit > 0) {
      const rlimit limit{static_cast<rlim_t>(options.open_file_limit), static_cast<rlim_t>(options.open_file_limit)};
      // Exit code 126 marks a failed limit and 127 below marks a failed exec, so wait_exit() or
      // stop() can tell the two apart.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    setenv("VOXAL_TEST_CLOCK_FILE", clock_path_.c_str(), 1);
    // Points TMPDIR at the test folder, so temporary files placed through TMPDIR land inside it
    // and are removed with it.
    setenv("TMPDIR", root_.c_str(), 1);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    // Removals run after the additions, so a name that appears in both lists ends up unset.
    for (const std::string& name : options.unset_environment) unsetenv(name.c_str());
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without a port there is nothing to probe, so start() returns as soon as the child exists.
  if (!options.pass_port) return true;
  // Ready when the port accepts a connection (bounded wait).
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int status = 0;
    // A child that has already exited is reaped here, and start() fails.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (!options.headless) {
      // A console window takes the event lines: wait for the port itself.
      const int socket = connect_loopback(port_, 100);
      if (socket >= 0) {
        close(socket);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    size_t starts = 0;
    const std::string text = output();
    for (size_t at = text.find("Server Started"); at != std::string::npos; at = text.find("Server Started", at + 1)) {
      ++starts;
    }
    // Ready once there are more start lines than before the fork. The 1000 rounds of about 10 ms
    // each bound this wait.
    if (starts > starts_before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ServerProcess::send_signal(int signal_number) const {
  if (pid_ > 0) kill(pid_, signal_number);
}

int ServerProcess::stop(int signal_number) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  int status = 0;
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A normal exit gives its exit code, and death by a signal gives 128 plus the signal number,
      // so SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After about 5 seconds (500 polls of 10 ms) the child is killed and reaped, and -1 is returned.
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

int ServerProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // On timeout the child is left running, and pid_ stays set so that stop() can still end it.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double ServerProcess::cpu_seconds() const {
  if (pid_ <= 0) return -1;
  // Fields 14 and 15 of /proc/PID/stat, after the parenthesised command name.
  const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
  // The last ')' is used because the command name may itself contain spaces or parentheses. Two
  // characters later, field 3 (the state) begins.
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stoll(field);
    if (index == 15) system = std::stoll(field);
  }
  // utime and stime are counted in clock ticks, so 250 ticks at 100 ticks a second gives 2.5
  // seconds.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ServerProcess::output() const { return read_file(output_path_); }

bool ServerProcess::wait_for_output(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::advance_clock_ms(long long milliseconds) {
  // The offset is cumulative: two calls of 500 write 1000.
  clock_offset_ms_ += milliseconds;
  write_file(clock_path_, std::to_string(clock_offset_ms_) + "\n");
}

int connect_loopback(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Uses a fresh socket on each attempt, because a socket's state after a failed connect is
    // unspecified. Retries every 10 ms until the deadline.
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
    close(socket);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string read_until_closed(int socket, int timeout_ms) {
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{socket, POLLIN, 0};
    // Ends on the deadline, a poll timeout, end of stream or a receive error, and returns whatever
    // has arrived so far.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

std::string exchange(int port, const std::string& request, int timeout_ms) {
  return exchange_in_pieces(port, {request}, 0, timeout_ms);
}

std::string exchange_in_pieces(int port, const std::vector<std::string>& pieces, int pause_ms, int timeout_ms) {
  int socket = connect_loopback(port);
  // A failed connect yields this marker text in place of an answer.
  if (socket < 0) return "<connect failed>";
  for (size_t index = 0; index < pieces.size(); ++index) {
    if (index > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    const std::string& piece = pieces[index];
    // MSG_NOSIGNAL keeps a send to a server that has already closed from raising SIGPIPE. A failed
    // send stops sending, but the answer is still read.
    if (send(socket, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
  }
  std::string answer = read_until_closed(socket, timeout_ms);
  close(socket);
  return answer;
}

}  // namespace voxal::testing
