// Runs the real voxalserv in service mode for tests, without systemd: a
// temporary folder is its working folder (so its log file lands there) and
// holds the server's data folder and settings file; a datagram socket there
// stands in for the service manager's NOTIFY_SOCKET; standard output and
// error of the wrapper and of the server it starts go to one file. The test
// process adopts orphaned servers, so a server whose wrapper was killed can
// still be waited for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace voxal::testing {

struct SupervisorRun {
  std::string wrapper = VOXALSERV_BINARY;
  uint32_t watcher_ms = 60'000;
  uint32_t stop_wait_ms = 20'000;
  // NOTIFY_SOCKET, when not the test's own socket.
  std::string notify_socket;
  std::map<std::string, std::string> environment;
  // Wait until the server has said "Server Started" (once more than before).
  bool wait_for_server = true;
};

class SupervisedServer {
 public:
  SupervisedServer();
  ~SupervisedServer();
  SupervisedServer(const SupervisedServer&) = delete;
  SupervisedServer& operator=(const SupervisedServer&) = delete;

  // Starts the wrapper with the server's arguments: --config, /port and /data.
  bool start(const SupervisorRun& run = {});

  const std::string& root() const { return root_; }
  const std::string& data_folder() const { return data_folder_; }
  const std::string& config_path() const { return config_path_; }
  int port() const { return port_; }
  // The arguments the wrapper was given (and passes on).
  const std::vector<std::string>& forwarded() const { return forwarded_; }

  pid_t wrapper_pid() const { return wrapper_; }
  // The wrapper's children (its server, normally exactly one).
  std::vector<pid_t> children() const;
  // The wrapper's only child, waiting up to timeout_ms for one other than
  // `other`; -1 when there is none.
  pid_t server_pid(pid_t other = -1, int timeout_ms = 5000) const;
  // Waits until the wrapper has no child; false when the time is up.
  bool wait_for_no_server(int timeout_ms = 5000) const;

  void signal_wrapper(int signal_number) const;
  // Waits for the wrapper to end: its exit code, 128 + signal, or -1 on time-out.
  int wait_for_wrapper_exit(int timeout_ms = 10000);

  // Standard output and error of wrapper and server together.
  std::string output() const;
  size_t count_in_output(const std::string& text) const;
  bool wait_for_output(const std::string& text, size_t count = 1, int timeout_ms = 5000) const;
  // The wrapper's own log file (ZOLTService.log in its working folder).
  std::string log_file() const;
  bool wait_for_log(const std::string& text, int timeout_ms = 5000) const;

  // Datagrams received on the notify socket so far, oldest first.
  std::vector<std::string> notifications();
  bool wait_for_notification(const std::string& datagram, int timeout_ms = 5000);

  // Waits until a server adopted by the test process has ended; its exit
  // code (or 128 + signal), -1 on time-out.
  static int wait_for_adopted_exit(pid_t pid, int timeout_ms = 10000);

 private:
  std::string root_;
  std::string data_folder_;
  std::string config_path_;
  std::string output_path_;
  std::string notify_path_;
  int notify_socket_ = -1;
  int port_ = 0;
  pid_t wrapper_ = -1;
  std::vector<std::string> forwarded_;
  std::vector<std::string> received_;
  mutable std::vector<pid_t> servers_seen_;
};

// Number of times text occurs in haystack.
size_t count_of(const std::string& haystack, const std::string& text);

}  // namespace voxal::testing
