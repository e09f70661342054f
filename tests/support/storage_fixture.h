// A test fixture with a fresh temporary data folder, a manual clock and a
// console sink that captures every log line, for tests of code that reads
// and writes the data folder.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "server/core/clock.h"
#include "server/core/event_log.h"

namespace voxal::test {

class CapturingSink : public ConsoleSink {
 public:
  void event_line(const SystemTime&, std::string_view text) override { events.emplace_back(text); }
  void command_line(std::string_view text) override { commands.emplace_back(text); }
  void connection_closed(uint32_t, uint32_t, uint32_t) override {}
  std::vector<std::string> events;
  std::vector<std::string> commands;
};

// Writes fail (with the signal ignored) past a small file size limit, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Frees the storage tables (writing what is dirty), then removes the folder.
  void TearDown() override;

  // Absolute path of a path relative to the data folder.
  std::string path(const std::string& relative) const;
  void write_file(const std::string& relative, const std::string& bytes) const;
  std::string read_file(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  void make_folder(const std::string& relative) const;
  // True when an event line equals text exactly.
  bool logged(const std::string& text) const;
  bool command_logged(const std::string& text) const;
  std::string all_events() const;

  std::string root_;
  std::string data_;
  ManualClock clock_;
  CapturingSink sink_;
};

}  // namespace voxal::test
