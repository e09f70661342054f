#include "server/core/event_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/core/headless_console.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "tests/support/server_process.h"

namespace voxal {
namespace {

struct CapturingSink : ConsoleSink {
  std::vector<std::string> events;
  std::vector<std::string> commands;
  void event_line(const SystemTime&, std::string_view text) override { events.emplace_back(text); }
  void command_line(std::string_view text) override { commands.emplace_back(text); }
  void connection_closed(uint32_t, uint32_t, uint32_t) override {}
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/voxal-log-XXXXXX";
    folder_ = mkdtemp(pattern);
    saved_ = settings();
    copy_field(settings().data_folder, folder_.c_str());
    attach_console_sink(&sink_);
  }
  void TearDown() override {
    attach_console_sink(nullptr);
    settings() = saved_;
    ASSERT_EQ(system(("rm -rf '" + folder_ + "'").c_str()), 0);
  }
  std::string log_file() { return testing::read_file(folder_ + "/EventLog.txt"); }

  std::string folder_;
  ServerSettings saved_;
  CapturingSink sink_;
};

TEST_F(EventLogTest, LongTextIsCutTo511CharactersInFileAndList) {
  settings().logging = 1;
  LogEvent("%s", std::string(600, 'x').c_str());
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0], std::string(511, 'x'));
  std::string file = log_file();
  ASSERT_EQ(file.substr(0, 6), "[EVT] ");
  // "[EVT] MM-DD-YYYY HH:MM:SS.mmm - " is 32 characters.
  EXPECT_EQ(file.substr(32), std::string(511, 'x') + "\n");
  EXPECT_EQ(file[8], '-');
  EXPECT_EQ(file.substr(29, 3), " - ");
}

TEST_F(EventLogTest, LoggingOffWritesNoFileButFillsTheList) {
  settings().logging = 0;
  LogEvent("Server Stopped");
  LogCommand("Logon: %s", "/");
  EXPECT_EQ(sink_.events, std::vector<std::string>{"Server Stopped"});
  EXPECT_EQ(sink_.commands, std::vector<std::string>{"Logon: /"});
  EXPECT_EQ(log_file(), "");
}

TEST_F(EventLogTest, CommandsAndErrorsHaveTheirFormats) {
  settings().logging = 1;
  LogCommand("Add User: %s", "/acme");
  LogAllocFailure("RecvRequest2", 103425);
  LogWinsockError("bind() error", 98);
  EXPECT_EQ(log_file().substr(0, 6), "[COM] ");
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_EQ(sink_.events[0], "Error: Memory allocation: RecvRequest2, 103425");
  EXPECT_EQ(sink_.events[1], "Error: bind() error : Address already in use : 98");
}

TEST_F(EventLogTest, LinesFromOtherThreadsReachTheServerThreadThroughThePipe) {
  ASSERT_TRUE(bind_event_log_to_this_thread());
  std::thread other([] { LogEvent("from %s", "another thread"); });
  other.join();
  EXPECT_TRUE(sink_.events.empty()) << "nothing is delivered on the calling thread";
  drain_cross_thread_log();
  EXPECT_EQ(sink_.events, std::vector<std::string>{"from another thread"});
}

TEST(HeadlessConsoleTest, StatisticsFollowTheWindowsArithmetic) {
  ConnectionStatistics statistics;
  add_connection_statistics(statistics, 10, 100, 900);     // 1000 bytes in under 2 s
  add_connection_statistics(statistics, 4500, 3000, 5000);  // 8000 bytes over 4 whole seconds = 2000
  EXPECT_EQ(statistics.connections, 2u);
  EXPECT_EQ(statistics.transfer_rate, (2000u + 1u * 1000u) / 2u);
  EXPECT_EQ(statistics.received, 3100u);
  EXPECT_EQ(statistics.sent, 5900u);
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
}

TEST(HeadlessConsoleTest, CommandCountsIgnoreLetterCase) {
  FILE* sink = fopen("/dev/null", "w");
  HeadlessConsole console(sink);
  console.command_line("Logon: /acme");
  console.command_line("LOGON: /ACME");
  console.command_line("Logoff: /acme");
  EXPECT_EQ(console.command_count("logon: /acme"), 2);
  EXPECT_EQ(console.command_count("Logoff: /acme"), 1);
  fclose(sink);
}

}  // namespace
}  // namespace voxal
