/*
 * Tests the event log: the 511-character cap, the file line format, the logging switch, the
 * command and error formats, the folding of repeated error lines, rotation to EventLog.1.txt by
 * size, and delivery from other threads. It also tests HeadlessConsole's statistics and command
 * counts. EventLogTest points data_folder at a fresh mkdtemp folder and installs a ManualClock, so
 * advance_ms drives the one-second repeat window. It also attaches a CapturingSink that records
 * the event and command lines. TearDown flushes any pending repeat count while the sink is still
 * attached, then restores the settings and deletes the folder.
 */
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

// Statistics are ignored, because these tests only read the text lines.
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
    // mkdtemp fills in the X's of this writable array in place and returns it.
    char pattern[] = "/tmp/voxal-log-XXXXXX";
    folder_ = mkdtemp(pattern);
    saved_ = settings();
    copy_field(settings().data_folder, folder_.c_str());
    set_clock(&clock_);
    // Flushing before the sink is attached keeps a repeat count left by an earlier test out of
    // this test's lines.
    flush_repeated_log_line();
    attach_console_sink(&sink_);
  }
  void TearDown() override {
    flush_repeated_log_line();
    set_clock(nullptr);
    attach_console_sink(nullptr);
    settings() = saved_;
    ASSERT_EQ(system(("rm -rf '" + folder_ + "'").c_str()), 0);
  }
  std::string log_file() { return testing::read_file(folder_ + "/EventLog.txt"); }

  std::string folder_;
  ServerSettings saved_;
  CapturingSink sink_;
  ManualClock clock_;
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
  // "[EVT] " takes indices 0 to 5 and the month 6 to 7, so index 8 is the dash after the month.
  EXPECT_EQ(file[8], '-');
  // 6 + 10 for the date + 1 space + 12 for the time is 29, so the separator takes indices 29 to 31
  // and the text starts at 32.
  EXPECT_EQ(file.substr(29, 3), " - ");
}

TEST_F(EventLogTest, LoggingOffWritesNoFileButFillsTheList) {
  settings().logging = 0;
  LogEvent("Server Stopped");
  LogCommand("Logon: %s", "/");
  EXPECT_EQ(sink_.events, std::vector<std::string>{"Server Stopped"});
  EXPECT_EQ(sink_.commands, std::vector<std::string>{"Logon: /"});
  // log_file() reads as empty, so nothing was written to disk while the sink still got both lines.
  EXPECT_EQ(log_file(), "");
}

TEST_F(EventLogTest, CommandsAndErrorsHaveTheirFormats) {
  settings().logging = 1;
  LogCommand("Add User: %s", "/acme");
  LogAllocFailure("RecvRequest2", 103425);
  LogWinsockError("bind() error", 98);
  EXPECT_EQ(log_file().substr(0, 6), "[COM] ");
  // The command line goes only to the command list, so just the two error lines reach the events.
  ASSERT_EQ(sink_.events.size(), 2u);
  // A failed allocation logs where it happened and the size asked for.
  EXPECT_EQ(sink_.events[0], "Error: Memory allocation: RecvRequest2, 103425");
  // The socket error shows the system's message for the code between the caller's text and the
  // number.
  EXPECT_EQ(sink_.events[1], "Error: bind() error : Address already in use : 98");
}

TEST_F(EventLogTest, RepeatedErrorLinesWithinASecondAreCountedOnce) {
  LogEvent("Error: accept() error : Too many open files : 24");
  for (int index = 0; index < 500; ++index) LogEvent("Error: accept() error : Too many open files : 24");
  LogEvent("Closing socket: 7");  // other lines pass, and do not end the count
  clock_.advance_ms(999);
  // At 999 ms this repeat still falls inside the one-second window, so it becomes the 501st
  // counted repeat and nothing is shown.
  LogEvent("Error: accept() error : Too many open files : 24");
  flush_repeated_log_line_if_due();
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"Error: accept() error : Too many open files : 24",
                                                   "Closing socket: 7"}));
  clock_.advance_ms(1);
  // At exactly 1000 ms the count is due and comes out as one line with "(repeated 501 times)".
  flush_repeated_log_line_if_due();
  // After the second the count follows; the next one starts a new count.
  LogEvent("Error: accept() error : Too many open files : 24");
  LogEvent("Error: recv : Connection reset by peer : 104");
  LogEvent("Error: recv : Connection reset by peer : 104");
  // A different error ends the recv count, so its summary comes before this line. Nothing is
  // pending after it, because it had no repeats.
  LogEvent("Error: 404 Not Found");
  flush_repeated_log_line();
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"Error: accept() error : Too many open files : 24",
                                                   "Closing socket: 7",
                                                   "Error: accept() error : Too many open files : 24 (repeated 501 times)",
                                                   "Error: accept() error : Too many open files : 24",
                                                   "Error: recv : Connection reset by peer : 104",
                                                   "Error: recv : Connection reset by peer : 104 (repeated 1 times)",
                                                   "Error: 404 Not Found"}));
  // Lines that are not errors are never folded.
  sink_.events.clear();
  LogEvent("Closing socket: 7");
  LogEvent("Closing socket: 7");
  EXPECT_EQ(sink_.events.size(), 2u);
  // A count after a text of the longest length still shows in full.
  sink_.events.clear();
  // The 607-character error is first cut to 511. The summary then cuts the text further so that
  // its 20-character suffix fits whole within 511.
  const std::string long_error = "Error: " + std::string(600, 'e');
  LogEvent("%s", long_error.c_str());
  LogEvent("%s", long_error.c_str());
  flush_repeated_log_line();
  ASSERT_EQ(sink_.events.size(), 2u);
  EXPECT_EQ(sink_.events[1].size(), 511u);
  EXPECT_EQ(sink_.events[1].substr(sink_.events[1].size() - 20), "e (repeated 1 times)");
}

TEST_F(EventLogTest, TheFileIsRenamedToEventLog1WhenItWouldPassItsLimit) {
  settings().logging = 1;
  // The limit is 1 MiB. Each line is 32 + 5 for "%04d " + 400 + 1 newline = 438 bytes, so 3000
  // lines are 1,314,000 bytes and rotate once.
  settings().log_max_mb = 1;
  testing::write_file(folder_ + "/EventLog.1.txt", "the oldest lines\n");
  const std::string line(400, 'x');
  // 3,000 lines of about 440 bytes: 1.3 MB, one rotation.
  for (int index = 0; index < 3000; ++index) LogEvent("%04d %s", index, line.c_str());
  const std::string older = testing::read_file(folder_ + "/EventLog.1.txt");
  const std::string current = log_file();
  EXPECT_LE(older.size(), 1024u * 1024u);
  // Rotation happens just before a line would pass the limit, so the older file ends within one
  // 438-byte line of 1 MiB.
  EXPECT_GT(older.size(), 1024u * 1024u - 500u) << "filled up to the limit";
  EXPECT_EQ(older.find("the oldest lines"), std::string::npos) << "the older file is replaced";
  EXPECT_NE(older.find(" - 0000 x"), std::string::npos);
  EXPECT_EQ(current.substr(0, 6), "[EVT] ") << "a new file starts with a whole line";
  EXPECT_NE(current.find(" - 2999 x"), std::string::npos);
  // No line is lost or split in rotation, because the two files together hold exactly 3000 × 438
  // bytes.
  EXPECT_EQ(older.size() + current.size(), 3000u * (32u + 5u + 400u + 1u));
}

TEST_F(EventLogTest, LinesFromOtherThreadsReachTheServerThreadThroughThePipe) {
  ASSERT_TRUE(bind_event_log_to_this_thread());
  std::thread other([] { LogEvent("from %s", "another thread"); });
  other.join();
  // After binding, a line logged on another thread is held in the pipe until the bound thread
  // drains it.
  EXPECT_TRUE(sink_.events.empty()) << "nothing is delivered on the calling thread";
  drain_cross_thread_log();
  EXPECT_EQ(sink_.events, std::vector<std::string>{"from another thread"});
}

TEST(HeadlessConsoleTest, StatisticsFollowTheWindowsArithmetic) {
  ConnectionStatistics statistics;
  // The arguments are milliseconds, received and sent. Under two seconds the rate is the whole
  // 1000 bytes.
  add_connection_statistics(statistics, 10, 100, 900);     // 1000 bytes in under 2 s
  add_connection_statistics(statistics, 4500, 3000, 5000);  // 8000 bytes over 4 whole seconds = 2000
  EXPECT_EQ(statistics.connections, 2u);
  // The mean is updated as (new rate + (connections − 1) × old mean) / connections: (2000 + 1 ×
  // 1000) / 2 = 1500.
  EXPECT_EQ(statistics.transfer_rate, (2000u + 1u * 1000u) / 2u);
  EXPECT_EQ(statistics.received, 3100u);
  EXPECT_EQ(statistics.sent, 5900u);
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
}

TEST(HeadlessConsoleTest, CommandCountsIgnoreLetterCase) {
  // /dev/null takes the console's output so that only the counts are checked.
  FILE* sink = fopen("/dev/null", "w");
  HeadlessConsole console(sink);
  console.command_line("Logon: /acme");
  console.command_line("LOGON: /ACME");
  console.command_line("Logoff: /acme");
  // Both spellings count as one command, and a different verb keeps its own count.
  EXPECT_EQ(console.command_count("logon: /acme"), 2);
  EXPECT_EQ(console.command_count("Logoff: /acme"), 1);
  fclose(sink);
}

}  // namespace
}  // namespace voxal
