// The signals that control a running server: SIGTERM, SIGINT and SIGHUP end
// it through the Exit command (every changed book is written first), SIGUSR1
// stops serving and SIGUSR2 serves again, with logons and open books kept.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

size_t count_of(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
  return count;
}

// True once the server has read the signal from its signalfd (it is no
// longer pending); the action runs in the same callback as the read.
bool wait_until_taken(pid_t pid, int signal_number, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    const std::string status = read_file(status_path);
    const size_t at = status.find("ShdPnd:");
    if (at == std::string::npos) return false;
    const unsigned long long pending = strtoull(status.c_str() + at + 7, nullptr, 16);
    if ((pending & (1ull << (signal_number - 1))) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class ServerSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.output(); }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_.output();
  }

  // One request answered means the server's loop has gone round since.
  bool serving() { return exchange(server_.port(), "GET /x HTTP/1.1\r\n\r\n", 2000).rfind("HTTP/1.", 0) == 0; }
  size_t count_in_output(const std::string& text) { return count_of(server_.output(), text); }
  bool wait_for_count(const std::string& text, size_t count, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count_in_output(text) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  ServerProcess server_;
};

TEST_F(ServerSignalsTest, TerminateInterruptAndHangUpWriteEveryBookThenEndTheProgram) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::string book = std::string("Book") + std::to_string(signal_number);
    {
      DesktopClient admin(server_.port());
      ASSERT_TRUE(admin.logon().ok());
      ASSERT_TRUE(admin.new_abook(book).ok());
      ASSERT_TRUE(admin.add_contacts(book, {make_contact("Ann", "Lee"), make_contact("Ben", "Lee")}).ok());
    }
    const size_t exits = count_in_output("Program Exit");
    ASSERT_EQ(server_.stop(signal_number), 0);
    EXPECT_EQ(count_in_output("Program Exit"), exits + 1);

    ASSERT_TRUE(server_.start()) << server_.output();
    DesktopClient reader(server_.port());
    ASSERT_TRUE(reader.logon().ok());
    auto read = reader.read_abook(book);
    ASSERT_TRUE(read.ok()) << read.describe();
    EXPECT_EQ(read.value.contacts.size(), 2u);
  }
}

TEST_F(ServerSignalsTest, StopAndStartServingKeepLogonsAndOpenBooks) {
  DesktopClient admin(server_.port());
  ASSERT_TRUE(admin.logon().ok());
  ASSERT_TRUE(admin.new_abook("Staff").ok());
  ASSERT_TRUE(admin.read_abook("Staff").ok());
  ASSERT_TRUE(admin.add_contacts("Staff", {make_contact("Cat", "Lee")}).ok());

  server_.send_signal(SIGUSR1);
  ASSERT_TRUE(wait_for_count("Server Stopped", 1));
  EXPECT_LT(connect_loopback(server_.port(), 200), 0) << "nothing listens while stopped";

  // A second stop changes nothing; the start that follows is read after it.
  server_.send_signal(SIGUSR1);
  server_.send_signal(SIGUSR2);
  ASSERT_TRUE(wait_until_taken(server_.pid(), SIGUSR2));
  ASSERT_TRUE(serving());
  EXPECT_EQ(count_in_output("Server Stopped"), 1u);
  EXPECT_EQ(count_in_output("Server Started"), 2u);

  // A start while serving changes nothing either.
  server_.send_signal(SIGUSR2);
  ASSERT_TRUE(wait_until_taken(server_.pid(), SIGUSR2));
  ASSERT_TRUE(serving());
  EXPECT_EQ(count_in_output("Server Started"), 2u);
  EXPECT_EQ(count_in_output("Server Stopped"), 1u);

  // The same logon, and the unsaved contact still in the open book.
  auto book = admin.read_abook("Staff");
  ASSERT_TRUE(book.ok()) << book.describe();
  ASSERT_EQ(book.value.contacts.size(), 1u);
  EXPECT_EQ(get_text(book.value.contacts[0].item.szFirstName), "Cat");
  EXPECT_EQ(count_in_output("Program Exit"), 0u);
}

TEST_F(ServerSignalsTest, AStartThatFailsStaysStoppedUntilTheNextStart) {
  server_.send_signal(SIGUSR1);
  ASSERT_TRUE(server_.wait_for_output("Server Stopped"));

  // Someone else takes the port meanwhile.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int reuse = 1;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(server_.port()));
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other, 4), 0);
  server_.send_signal(SIGUSR2);
  EXPECT_TRUE(server_.wait_for_output("Could not open port " + std::to_string(server_.port())));
  close(other);
  EXPECT_EQ(count_in_output("Server Started"), 1u);

  server_.send_signal(SIGUSR2);
  ASSERT_TRUE(wait_for_count("Server Started", 2));
  EXPECT_TRUE(serving());
}

}  // namespace
}  // namespace voxal::testing
