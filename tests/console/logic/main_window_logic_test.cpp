/*
 * Tests the console's window logic without any widgets: the event list, command tallies,
 * connection statistics and their grouped texts, the window title, the Control Panel and Visit Web
 * addresses, and the readers that turn typed text into ports, quotas, public addresses and
 * installation names. Each plain test builds a fresh MainWindowLogic and reads back what it kept.
 * The ControlPanelTest cases run on DataFolderTest and change settings() and the installations
 * step by step, so each expectation depends on the assignments above it.
 */
#include <gtest/gtest.h>

#include "server/console/logic/main_window_logic.h"
#include "server/console/logic/text_readers.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/installations.h"
#include "tests/support/storage_fixture.h"

namespace voxal::console {
namespace {

// Only the time-of-day fields are set and the date stays zero, which is enough because an event
// line shows just HH:MM:SS.mmm.
SystemTime at(int hour, int minute, int second, int millisecond) {
  SystemTime time{};
  time.wHour = static_cast<uint16_t>(hour);
  time.wMinute = static_cast<uint16_t>(minute);
  time.wSecond = static_cast<uint16_t>(second);
  time.wMilliseconds = static_cast<uint16_t>(millisecond);
  return time;
}

TEST(MainWindowLogicTest, EventListKeepsTheNewest500LinesFirst) {
  MainWindowLogic logic;
  logic.add_event(at(9, 5, 7, 3), "first");
  // Hour, minute and second take two digits and milliseconds three, then a tab and the text, so 9,
  // 5, 7, 3 becomes "09:05:07.003".
  EXPECT_EQ(logic.events().front(), "09:05:07.003\tfirst");
  // This adds 500 more lines for 501 in all, one past the limit. The newest goes to the front, so
  // the oldest line, "first", falls off the back.
  for (int line = 2; line <= 501; ++line) logic.add_event(at(10, 0, 0, 0), "line " + std::to_string(line));
  ASSERT_EQ(logic.events().size(), kMaxEventLines);
  EXPECT_EQ(logic.events().front(), "10:00:00.000\tline 501");
  EXPECT_EQ(logic.events().back(), "10:00:00.000\tline 2");  // "first" was pushed out
  // events_added counts every line ever added, not just the ones kept, so it reads 501 while the
  // list holds 500.
  EXPECT_EQ(logic.events_added(), 501u);
}

TEST(MainWindowLogicTest, CommandsMatchWithoutRegardToCase) {
  MainWindowLogic logic;
  logic.count_command("Logon: /east");
  logic.count_command("LOGON: /EAST");
  logic.count_command("Logon: /west");
  ASSERT_EQ(logic.commands().size(), 2u);
  // The entry keeps the spelling of the first line seen, and the upper-case repeat only raises its
  // count to 2.
  EXPECT_EQ(logic.commands()[0].text, "Logon: /east");
  EXPECT_EQ(logic.commands()[0].count, 2);
  // Looking up a count also ignores case, so the lower-case spelling finds the "Logon: /west"
  // entry.
  EXPECT_EQ(logic.command_count("logon: /west"), 1);
}

TEST(MainWindowLogicTest, StatisticsRateAndGrouping) {
  MainWindowLogic logic;
  // The arguments are milliseconds, bytes received and bytes sent, as the totals of 5,000 and
  // 7,000 below show. A connection under two seconds takes its whole byte total as its rate.
  logic.connection_closed(1500, 1000, 2000);  // under 2 s: all 3000 bytes
  EXPECT_EQ(logic.statistics().transfer_rate, 3000u);
  // 4500 ms is cut to 4 whole seconds, and 9000 / 4 = 2250. The rate shown is the mean over all
  // connections, (2250 + 3000) / 2 = 2625.
  logic.connection_closed(4500, 4000, 5000);  // 9000 bytes over 4 whole seconds: 2250
  EXPECT_EQ(logic.statistics().transfer_rate, (2250u + 3000u) / 2);
  // The texts group thousands with commas.
  const StatisticsTexts texts = logic.statistics_texts();
  EXPECT_EQ(texts.connections, "2");
  EXPECT_EQ(texts.received, "5,000");
  EXPECT_EQ(texts.sent, "7,000");
}

TEST(MainWindowLogicTest, StatisticsHoldFiveMillionConnections) {
  // (connections - 1) x rate passes 32 bits long before this; the totals pass 4 GiB.
  MainWindowLogic logic;
  // Each connection is under two seconds, so every rate is its 2000-byte total and the mean must
  // stay exactly 2000 through all five million updates.
  for (int connection = 0; connection < 5'000'000; ++connection) logic.connection_closed(10, 1000, 1000);
  EXPECT_EQ(logic.statistics().transfer_rate, 2000u);
  const StatisticsTexts texts = logic.statistics_texts();
  EXPECT_EQ(texts.connections, "5,000,000");
  // 5,000,000 × 1000 bytes received is 5,000,000,000, which only fits in a total wider than 32
  // bits.
  EXPECT_EQ(texts.received, "5,000,000,000");
  EXPECT_EQ(texts.transfer_rate, "2,000");
}

TEST(MainWindowLogicTest, Title) {
  // The title only switches between the Running and Stopped suffixes.
  EXPECT_EQ(window_title(true), "A Kesto Address Book Server (Running)");
  EXPECT_EQ(window_title(false), "A Kesto Address Book Server (Stopped)");
}

class ControlPanelTest : public test::DataFolderTest {};

TEST_F(ControlPanelTest, AddressesFollowPortInstallationsAndHttps) {
  settings().http_port = 8080;
  int picks = 0;
  // This picker counts its calls and always cancels, so the test can tell whether
  // control_panel_address asked for an installation at all.
  auto never = [&picks]() -> std::optional<std::string> {
    ++picks;
    return std::nullopt;
  };
  // With no installation there is nothing to open, so no address comes back.
  EXPECT_FALSE(control_panel_address(false, never).has_value()) << "no installation yet";

  ASSERT_NE(create_installation("/", -1, -1, -1, -1, false), nullptr);
  // With exactly one installation the address is built without asking the picker, which the zero
  // count on the next line proves.
  EXPECT_EQ(control_panel_address(false, never).value_or(""), "http://localhost:8080");
  EXPECT_EQ(picks, 0);
  settings().http_port = 80;
  // Port 80 is the HTTP default and is left out of the address.
  EXPECT_EQ(control_panel_address(false, never).value_or(""), "http://localhost");

  settings().http_port = 8080;
  ASSERT_NE(create_installation("/east", -1, -1, -1, -1, false), nullptr);
  // A second installation makes the picker necessary. A cancelled pick yields no address, and
  // picks rises to 1.
  EXPECT_FALSE(control_panel_address(false, never).has_value()) << "picker cancelled";
  EXPECT_EQ(picks, 1);
  // Picking the root "/" adds no path, while "/east" is appended as given.
  EXPECT_EQ(control_panel_address(false, [] { return std::optional<std::string>("/"); }).value_or(""),
            "http://localhost:8080");
  EXPECT_EQ(control_panel_address(false, [] { return std::optional<std::string>("/east"); }).value_or(""),
            "http://localhost:8080/east");

  // The public HTTPS address only while HTTPS runs; trailing slashes go.
  copy_field(settings().https_public_url, "https://book.example.org//");
  EXPECT_EQ(control_panel_address(true, [] { return std::optional<std::string>("/east"); }).value_or(""),
            "https://book.example.org/east");
  // With HTTPS not running the localhost address is used, even though a public URL is set.
  EXPECT_EQ(control_panel_address(false, [] { return std::optional<std::string>("/east"); }).value_or(""),
            "http://localhost:8080/east");
  copy_field(settings().https_public_url, "https://");
  EXPECT_EQ(control_panel_base_address(true), "https://");  // never cut below 9 characters
}

// Without a public product site Visit Web opens this server's own control
// panel, following the port and the public HTTPS address like Control Panel.
TEST_F(ControlPanelTest, VisitWebOpensThisServerWithoutAProductSite) {
  // Visit Web follows the same base address as Control Panel but with no installation path: the
  // HTTP port without HTTPS, the public URL minus its slash with it.
  settings().http_port = 8081;
  copy_field(settings().https_public_url, "https://book.example.org/");
  EXPECT_EQ(visit_web_address(false), "http://localhost:8081");
  EXPECT_EQ(visit_web_address(true), "https://book.example.org");
}

// "8,080" shows the two readers differ: the port reader skips the comma and reads 8080, while the
// quota reader stops at it and reads 8. Both readers skip a leading space, ignore trailing junk,
// read text with no digits as 0, keep a minus sign and clamp overflow at 2147483647.
TEST(TextReadersTest, NumbersAsTheFieldsGiveThem) {
  struct Case {
    const char* text;
    int port;
    int quota;
  } cases[] = {
      {"8,080", 8080, 8},  {"0", 0, 0},        {"1500", 1500, 1500}, {"abc", 0, 0},
      {" 42x", 42, 42},    {"-5", -5, -5},     {"", 0, 0},           {"99999999999999999999", 2147483647, 2147483647},
      {"12345678901234567", 2147483647, 2147483647},
  };
  // The failing text goes into each message, so a failed case names its input.
  for (const Case& c : cases) {
    EXPECT_EQ(read_port_text(c.text), c.port) << c.text;
    EXPECT_EQ(read_quota_text(c.text), c.quota) << c.text;
  }
}

TEST(TextReadersTest, PublicAddressAndInstallationNames) {
  struct AddressCase {
    const char* text;
    bool accepted;
    const char* result;
  } addresses[] = {
      {"", true, ""},
      {"x.example", true, "https://x.example"},
      {"HTTPS://x.example", true, "HTTPS://x.example"},
      {"http://x.example", false, ""},
      {"HTTP://x", false, ""},
  };
  for (const AddressCase& c : addresses) {
    std::string out;
    EXPECT_EQ(normalize_public_address(c.text, out), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(out, c.result) << c.text;
    }
  }
  std::string long_address;
  EXPECT_TRUE(normalize_public_address(std::string(259, 'a'), long_address));
  EXPECT_EQ(long_address, "https://" + std::string(251, 'a'));

  struct NameCase {
    const char* text;
    bool add_mode;
    int refusal;
    const char* result;
  } names[] = {
      {"east/", true, 0, "/east"}, {"east", true, 0, "/east"},  {"/a/b/", true, 0, "/a/b"},
      {"a b", true, 225, ""},      {"é", true, 225, ""},        {"", true, 226, ""},
      {"/", true, 226, ""},        {"/", false, 0, "/"},
  };
  // A missing leading slash is added and a trailing one removed, while inner slashes stay. A space
  // or a non-ASCII letter is refused with code 225. An empty name or a bare "/" is refused with
  // 226 when adding, but outside add mode "/" is accepted as the root.
  for (const NameCase& c : names) {
    std::string out;
    EXPECT_EQ(normalize_installation_name(c.text, c.add_mode, out), c.refusal) << c.text;
    if (c.refusal == 0) {
      EXPECT_EQ(out, c.result) << c.text;
    }
  }
}

}  // namespace
}  // namespace voxal::console
