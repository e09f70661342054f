// The service wrapper's own costs, each against the server run directly in
// the same run: the wrapper's CPU time and resident memory while it idles
// beside a running server, and the time from SIGTERM until the program has
// ended while the server holds a changed 10,000-contact book (SIGTERM to the
// wrapper until it exits, against SIGTERM to a directly started server
// holding the same book). Rounds alternate between the two; the median and
// the best of each are printed.
// Usage: service_bench [build folder]   (default: the folder of this program's parent)
// Environment: BENCH_IDLE_SECONDS (default 60), ROUNDS (default 5).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"

using namespace voxal::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kBookContacts = 10'000;
constexpr int kContactsPerMessage = 1'000;
constexpr int kStartTimeoutMs = 30'000;
constexpr int kStopTimeoutMs = 120'000;

int environment_number(const char* name, int default_value) {
  const char* text = getenv(name);
  const int value = text != nullptr ? atoi(text) : 0;
  return value > 0 ? value : default_value;
}

size_t count_of(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
  return count;
}

struct Running {
  pid_t pid = -1;  // the program that gets SIGTERM: the server, or the wrapper
  int port = 0;
};

class Bench {
 public:
  explicit Bench(std::string build) : build_(std::move(build)) {
    char pattern[] = "/tmp/voxal-service-bench-XXXXXX";
    root_ = mkdtemp(pattern) != nullptr ? pattern : "";
    data_ = root_ + "/data";
    mkdir(data_.c_str(), 0755);
    write_file(root_ + "/voxal.conf", "[Preferences]\n");
  }
  ~Bench() {
    if (root_.size() > 8) {
      const std::string command = "rm -rf '" + root_ + "'";
      if (system(command.c_str()) != 0) {
        // Leave it.
      }
    }
  }
  bool ready() const { return !root_.empty(); }

  // Starts voxal directly or under voxalserv and waits for the server's start line.
  Running start(bool wrapped) {
    Running running;
    running.port = free_port();
    const std::string output = root_ + "/output.txt";
    const size_t starts = count_of(read_file(output), "Server Started");
    std::vector<std::string> arguments = {build_ + (wrapped ? "/voxalserv" : "/voxal")};
    if (!wrapped) arguments.push_back("--headless");
    for (const std::string& argument :
         {std::string("--config"), root_ + "/voxal.conf", std::string("/port"), std::to_string(running.port),
          std::string("/data"), data_}) {
      arguments.push_back(argument);
    }
    running.pid = fork();
    if (running.pid == 0) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || chdir(root_.c_str()) != 0) _exit(126);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      unsetenv("NOTIFY_SOCKET");
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (running.pid > 0 && count_of(read_file(output), "Server Started") <= starts) {
      if (SteadyClock::now() >= deadline || waitpid(running.pid, nullptr, WNOHANG) != 0) {
        running.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return running;
  }

  // SIGTERM, then a blocking wait for the exit: milliseconds, or -1.
  static double stop(const Running& running) {
    if (running.pid <= 0) return -1;
    const auto sent = SteadyClock::now();
    kill(running.pid, SIGTERM);
    int status = 0;
    if (waitpid(running.pid, &status, 0) != running.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count();
  }

  // Opens the book and changes it: the next stop writes all of it.
  bool make_book_dirty(int port) {
    DesktopClient client(port);
    if (!client.logon().ok()) return false;
    if (!book_made_) {
      if (!client.new_abook("Big").ok()) return false;
      for (int added = 0; added < kBookContacts; added += kContactsPerMessage) {
        std::vector<Contact> contacts;
        for (int i = added; i < added + kContactsPerMessage; ++i) {
          contacts.push_back(make_contact("First" + std::to_string(i), "Last", "a note of some length for contact"));
        }
        if (!client.add_contacts("Big", contacts).ok()) return false;
      }
      book_made_ = true;
      return true;
    }
    return client.add_contacts("Big", {make_contact("One", "More")}).ok();
  }

 private:
  std::string build_;
  std::string root_;
  std::string data_;
  bool book_made_ = false;
};

long long cpu_nanoseconds(pid_t pid) {
  const std::string schedstat = read_file("/proc/" + std::to_string(pid) + "/schedstat");
  return schedstat.empty() ? -1 : atoll(schedstat.c_str());
}

long resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string default_build_folder(const char* argv0) {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string(argv0);
  self = self.substr(0, self.rfind('/'));      // build/bench
  return self.substr(0, self.rfind('/'));      // build
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : default_build_folder(argv[0]);
  const int idle_seconds = environment_number("BENCH_IDLE_SECONDS", 60);
  const int rounds = environment_number("ROUNDS", 5);
  signal(SIGPIPE, SIG_IGN);

  // Idle: the wrapper beside a running server.
  {
    Bench bench(build);
    if (!bench.ready()) return 1;
    Running wrapper = bench.start(true);
    if (wrapper.pid <= 0) {
      std::fprintf(stderr, "service_bench: voxalserv did not start the server\n");
      return 1;
    }
    const long long cpu_before = cpu_nanoseconds(wrapper.pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const long long cpu_after = cpu_nanoseconds(wrapper.pid);
    const long resident = resident_kib(wrapper.pid);
    Bench::stop(wrapper);
    std::printf("idle wrapper over %d s: %.3f ms of CPU (target <= 10 ms), %ld KiB resident (target <= 4096 KiB)\n",
                idle_seconds, static_cast<double>(cpu_after - cpu_before) / 1e6, resident);
  }

  // Stop with a changed 10,000-contact book, direct and wrapped in turns.
  Bench bench(build);
  std::vector<double> direct, wrapped;
  for (int round = 0; round < rounds; ++round) {
    // Which one goes first alternates, so a drift of the machine's load favours neither.
    for (bool under_wrapper : {round % 2 == 1, round % 2 == 0}) {
      Running running = bench.start(under_wrapper);
      if (running.pid <= 0 || !bench.make_book_dirty(running.port)) {
        std::fprintf(stderr, "service_bench: could not start the server or fill the book\n");
        Bench::stop(running);
        return 1;
      }
      const double milliseconds = Bench::stop(running);
      if (milliseconds < 0) {
        std::fprintf(stderr, "service_bench: the stop did not end with exit code 0\n");
        return 1;
      }
      (under_wrapper ? wrapped : direct).push_back(milliseconds);
    }
  }
  std::printf("stop with a changed %d-contact book, %d rounds each (SIGTERM until the program has ended):\n",
              kBookContacts, rounds);
  std::printf("  direct  median %7.1f ms, best %7.1f ms\n", median(direct), *std::min_element(direct.begin(), direct.end()));
  std::printf("  wrapped median %7.1f ms, best %7.1f ms\n", median(wrapped),
              *std::min_element(wrapped.begin(), wrapped.end()));
  std::printf("  wrapped - direct: median %+.1f ms (target <= +20 ms)\n", median(wrapped) - median(direct));
  return 0;
}
