// Runs the real voxal binary for integration tests: a temporary folder holds
// its data folder and settings file, it listens on a free loopback port, and
// its standard output is kept in a file the tests can search.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace voxal::testing {

// A TCP port that was free a moment ago.
int free_port();

struct ServerOptions {
  // Extra "name = value" lines of the [Preferences] section.
  std::map<std::string, std::string> preferences;
  // Further settings-file text (other sections), written as it is.
  std::string extra_settings;
  std::vector<std::string> extra_arguments;
  std::map<std::string, std::string> environment;
  // Files to create in the data folder before start (name -> contents).
  std::map<std::string, std::string> data_files;
  bool pass_port = true;
  // A descriptor limit (soft and hard) set in the child before exec; 0 keeps ours.
  int open_file_limit = 0;
  // Runs with the test's temporary folder after the files above are written
  // and before the server starts.
  std::function<void(const std::string& root)> prepare;
  // False: no --headless, so the console window opens when a display exists.
  bool headless = true;
  // Variables removed from the server's environment (DISPLAY, ...).
  std::vector<std::string> unset_environment;
};

class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits until its port accepts connections.
  bool start(const ServerOptions& options = {});
  // Sends SIGTERM (or the given signal) and waits; returns the exit status
  // (-1 when it had to be killed).
  int stop(int signal_number = SIGTERM);
  // Waits (bounded) for the server to end by itself; its exit status, or -1
  // when it is still running.
  int wait_exit(int timeout_ms);
  // Seconds of CPU time (user and system) the server has used so far.
  double cpu_seconds() const;
  // Sends a signal and does not wait.
  void send_signal(int signal_number) const;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  const std::string& data_folder() const { return data_folder_; }
  const std::string& config_path() const { return config_path_; }
  std::string output() const;
  // Waits (bounded) until standard output holds text.
  bool wait_for_output(const std::string& text, int timeout_ms = 5000) const;
  // Moves the server's clock forward (through VOXAL_TEST_CLOCK_FILE).
  void advance_clock_ms(long long milliseconds);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  long long clock_offset_ms_ = 0;
  std::string root_;
  std::string data_folder_;
  std::string config_path_;
  std::string output_path_;
  std::string clock_path_;
};

// Connects to 127.0.0.1:port, returns the socket or -1.
int connect_loopback(int port, int timeout_ms = 2000);
// Sends the bytes and reads until the server closes (bounded by timeout_ms).
std::string exchange(int port, const std::string& request, int timeout_ms = 5000);
// Sends pieces with a pause between them, then reads the answer.
std::string exchange_in_pieces(int port, const std::vector<std::string>& pieces, int pause_ms, int timeout_ms = 5000);
// Reads until the peer closes or timeout_ms passes.
std::string read_until_closed(int socket, int timeout_ms);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

}  // namespace voxal::testing
