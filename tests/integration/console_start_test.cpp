// How the real program starts its console: headless without a display, the
// full window on the offscreen platform, and never twice on one data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

// Environment names removed from the child in the no-display test; the offscreen test removes only
// the first two and sets the third itself.
const std::vector<std::string> kDisplayVariables = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

// Counts every occurrence, overlaps included, because each search restarts one character after the
// last hit: "aa" in "aaaa" is found at 0, 1 and 2, giving 3.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A bare HTTP/1.0 request; callers only check that the answer starts with "HTTP/1.", so any status
// code counts as being served.
std::string get(int port) { return exchange(port, "GET /favicon.ico HTTP/1.0\r\n\r\n"); }

TEST(ConsoleStartTest, WithoutADisplayItSaysSoOnceAndServesHeadless) {
  ServerProcess server;
  ServerOptions options;
  // headless is turned off so the program itself has to notice that there is no display.
  options.headless = false;
  options.unset_environment = kDisplayVariables;
  ASSERT_TRUE(server.start(options)) << server.output();
  // Exactly one warning line is expected, not zero and not a repeat.
  EXPECT_EQ(count_of(server.output(), "no display found"), 1u) << server.output();
  // rfind from position 0 only looks at the start, so this is a prefix test that gives 0 on a
  // match.
  EXPECT_EQ(get(server.port()).rfind("HTTP/1.", 0), 0u);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.output().find("Program Exit"), std::string::npos);
}

TEST(ConsoleStartTest, OffscreenRunsTheWindowAroundTheServer) {
  ServerProcess server;
  ServerOptions options;
  options.headless = false;
  options.unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  // VOXAL_SOURCE_DIR is joined to the surrounding literals at compile time, pointing the leak
  // sanitizer at the suppression file in the source tree.
  options.environment["LSAN_OPTIONS"] = "suppressions=" VOXAL_SOURCE_DIR "/tests/console/lsan.supp";
  ASSERT_TRUE(server.start(options)) << server.output();
  EXPECT_EQ(server.output().find("no display found"), std::string::npos);
  EXPECT_EQ(get(server.port()).rfind("HTTP/1.", 0), 0u);
  // The window is the console now: its start line went to the event list.
  EXPECT_EQ(server.output().find("Server Started"), std::string::npos) << server.output();
  // Stop and start through the control signals, then Exit.
  server.send_signal(SIGUSR1);
  // After SIGUSR1 the listener should go away: poll up to 200 times, 10 ms apart, until a loopback
  // connect fails; any socket that did connect is closed at once.
  bool refused = false;
  for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
    const int socket = connect_loopback(server.port(), 200);
    refused = socket < 0;
    if (socket >= 0) close(socket);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  // SIGUSR2 should bring the listener back; poll the same way until a request gets an HTTP answer.
  server.send_signal(SIGUSR2);
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    served = get(server.port()).rfind("HTTP/1.", 0) == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.output().find("Program Exit"), std::string::npos);  // back on standard output for Exit
  EXPECT_TRUE(std::filesystem::exists(server.config_path()));           // the settings were written
}

TEST(ConsoleStartTest, ASecondServerOnTheSameDataFolderLeavesItAlone) {
  ServerProcess first;
  ASSERT_TRUE(first.start()) << first.output();
  // The second instance's settings and output files sit apart from the first's, so any settings
  // file it writes shows up at this path.
  const std::string second_config = first.root() + "/second.conf";
  const std::string second_output = first.root() + "/second.out";
  const int second_port = free_port();
  // Lists every entry under the shared data folder as path and size, with 0 for anything that is
  // not a regular file; sorting makes two listings comparable, since the iterator's order is
  // unspecified.
  auto listing = [&first]() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(first.data_folder())) {
      names.push_back(entry.path().string() + ":" +
                      std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();

  // The second program is started by hand rather than through ServerProcess, so the test can read
  // its exit status and keep its output in a file of its own.
  const pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    // The child sends both standard output and standard error to the file; if the open fails it
    // keeps the inherited streams.
    const int output = open(second_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output >= 0) {
      dup2(output, STDOUT_FILENO);
      dup2(output, STDERR_FILENO);
    }
    const std::string port = std::to_string(second_port);
    // execl needs a null pointer of type char* to end its argument list.
    execl(VOXAL_BINARY, VOXAL_BINARY, "--headless", "--config", second_config.c_str(), "/port", port.c_str(),
          "/data", first.data_folder().c_str(), static_cast<char*>(nullptr));
    // Only reached when execl fails; _exit leaves the forked copy of the test's buffers and exit
    // handlers untouched.
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  // Up to 500 non-blocking checks 10 ms apart, about five seconds, for the child to end.
  for (int attempt = 0; attempt < 500 && !ended; ++attempt) {
    ended = waitpid(second, &status, WNOHANG) == second;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    // A child still running is killed and reaped before the assertion below fails, so it does not
    // linger.
    kill(second, SIGKILL);  // our own child
    waitpid(second, &status, 0);
  }
  ASSERT_TRUE(ended) << "the second server kept running";
  EXPECT_TRUE(WIFEXITED(status));
  // Exit code 1 together with the warning text is the expected refusal.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(second_output).find("Warning: Another instance of VOXAL is already running."),
            std::string::npos)
      << read_file(second_output);
  EXPECT_FALSE(std::filesystem::exists(second_config)) << "the second server wrote its settings";
  // The data folder must look exactly as before: the same entries with the same sizes.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(get(first.port()).rfind("HTTP/1.", 0), 0u);
  EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace voxal::testing
