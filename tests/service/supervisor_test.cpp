// The wrapper in service mode against the real server, without systemd: it
// starts the server, restarts it at the watcher's tick, turns SIGTERM,
// SIGINT, SIGHUP, SIGUSR1 and SIGUSR2 into the server's controls, lets the
// server write its books before it ends, and never runs two servers.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/service/supervised_server.h"
#include "tests/support/desktop_client.h"
#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The exact datagrams expected from the wrapper; a datagram with any other field would not match.
const char kReady[] = "READY=1\nSTATUS=Running";
const char kStopping[] = "STOPPING=1\nSTATUS=Stopping";

// Splits a /proc cmdline, where each argument ends in a NUL. "a\0b\0" gives {"a", "b"}. Text after
// the last NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Keeps the trailing slash: "/x/bin/voxalserv" gives "/x/bin/". A path with no slash gives "",
// since rfind's npos + 1 wraps to 0.
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The stop wait defaults to the default of a fresh SupervisorRun, so a caller can change only the
// watcher period.
SupervisorRun with_timings(uint32_t watcher_ms, uint32_t stop_wait_ms = SupervisorRun{}.stop_wait_ms) {
  SupervisorRun run;
  run.watcher_ms = watcher_ms;
  run.stop_wait_ms = stop_wait_ms;
  return run;
}

// Signals one server the test found; never a pid of 0 or below, which
// would reach a whole process group or every process.
void signal_server(pid_t server, int signal_number) {
  // A fatal assertion returns from this helper only, without calling kill. The calling test goes
  // on running.
  ASSERT_GT(server, 0) << "no server to signal";
  kill(server, signal_number);
}

void sleep_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Anything the test leaves in the wrapper's output and log explains a failure.
class SupervisorTest : public ::testing::Test {
 protected:
  // This covers only service_. The tests that build their own SupervisedServer print their own
  // report.
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "output:\n" << service_.output() << "\nlog file:\n" << service_.log_file();
    }
  }

  // A book whose contacts exist only in the server's memory until it writes them.
  void add_unsaved_contacts(const std::vector<std::string>& first_names) {
    DesktopClient admin(service_.port());
    ASSERT_TRUE(admin.logon().ok());
    // Staff is created once per test; later calls only add contacts to it.
    if (!book_made_) {
      ASSERT_TRUE(admin.new_abook("Staff").ok());
      book_made_ = true;
    }
    std::vector<Contact> contacts;
    for (const std::string& name : first_names) contacts.push_back(make_contact(name, "Lee"));
    Response added = admin.add_contacts("Staff", contacts);
    ASSERT_TRUE(added.ok()) << added.describe();
  }

  // Failures come back as bracketed text, so the EXPECT_EQ that compares the list shows what went
  // wrong.
  std::vector<std::string> contacts_in_book() {
    DesktopClient reader(service_.port());
    std::vector<std::string> names;
    if (!reader.logon().ok()) return {"<logon failed>"};
    auto book = reader.read_abook("Staff");
    if (!book.ok()) return {"<" + book.describe() + ">"};
    for (const Contact& contact : book.value.contacts) names.push_back(get_text(contact.item.szFirstName));
    return names;
  }

  // True when connect_loopback, given a 200 ms limit, returns a descriptor for the service's port.
  bool serving() {
    const int socket = connect_loopback(service_.port(), 200);
    if (socket < 0) return false;
    close(socket);
    return true;
  }

  SupervisedServer service_;
  bool book_made_ = false;
};

TEST_F(SupervisorTest, StartsTheServerBesideItselfAndReportsReady) {
  ASSERT_TRUE(service_.start());
  const pid_t server = service_.server_pid();
  ASSERT_GT(server, 0);
  // The server's command line must be "voxal" from the wrapper's own folder, then --headless, then
  // exactly the forwarded arguments in order.
  std::vector<std::string> expected = {folder_of(VOXALSERV_BINARY) + "voxal", "--headless"};
  expected.insert(expected.end(), service_.forwarded().begin(), service_.forwarded().end());
  EXPECT_EQ(split_nul(read_file("/proc/" + std::to_string(server) + "/cmdline")), expected);
  EXPECT_TRUE(service_.wait_for_notification(kReady));
  // Only the wrapper speaks to the service manager.
  const std::string environment = read_file("/proc/" + std::to_string(server) + "/environ");
  // The server's environment must not carry NOTIFY_SOCKET.
  EXPECT_EQ(environment.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_TRUE(serving());
}

TEST_F(SupervisorTest, AKilledServerIsStartedAgainAtTheWatchersTick) {
  // The watcher ticks every 300 ms.
  ASSERT_TRUE(service_.start(with_timings(300)));
  const pid_t first = service_.server_pid();
  ASSERT_GT(first, 0);
  signal_server(first, SIGKILL);
  // Waits for a child whose pid differs from the killed one.
  const pid_t second = service_.server_pid(first);
  ASSERT_GT(second, 0);
  // Two starts in total: the first server and its replacement.
  ASSERT_TRUE(service_.wait_for_output("Server Started", 2));
  EXPECT_TRUE(serving());
  EXPECT_EQ(count_of(service_.log_file(), "Restarted process 0\n"), 1u);
  EXPECT_EQ(service_.count_in_output("Restarted process 0\n"), 1u) << "also on standard error, for the journal";
  // Later ticks leave the running server alone.
  sleep_ms(700);
  EXPECT_EQ(service_.children(), std::vector<pid_t>{second});
  EXPECT_EQ(count_of(service_.log_file(), "Restarted process 0\n"), 1u);
}

TEST_F(SupervisorTest, PauseAndContinueStopAndResumeServingInTheSameServer) {
  ASSERT_TRUE(service_.start());
  const pid_t server = service_.server_pid();
  DesktopClient client(service_.port());
  ASSERT_TRUE(client.logon().ok());

  // SIGUSR1 pauses and SIGUSR2 continues. Both times the pid checked afterwards must still be the
  // same server.
  service_.signal_wrapper(SIGUSR1);
  ASSERT_TRUE(service_.wait_for_notification("STATUS=Paused"));
  ASSERT_TRUE(service_.wait_for_output("Server Stopped"));
  EXPECT_FALSE(serving());
  EXPECT_EQ(service_.children(), std::vector<pid_t>{server});

  service_.signal_wrapper(SIGUSR2);
  ASSERT_TRUE(service_.wait_for_output("Server Started", 2));
  // The latest datagram received.
  EXPECT_EQ(service_.notifications().back(), "STATUS=Running");
  EXPECT_EQ(service_.children(), std::vector<pid_t>{server});
  EXPECT_TRUE(client.list_abooks().ok()) << "the logon outlives the pause";
  // No exit was logged, so the server never ended during the pause.
  EXPECT_EQ(service_.count_in_output("Program Exit"), 0u);
}

TEST_F(SupervisorTest, ReloadRestartsTheServerAfterItHasWrittenItsBooks) {
  ASSERT_TRUE(service_.start());
  const pid_t first = service_.server_pid();
  // These contacts exist only in memory. Seeing them in the next server proves the first one wrote
  // them before it ended.
  add_unsaved_contacts({"Ann", "Ben"});
  if (HasFatalFailure()) return;

  service_.signal_wrapper(SIGHUP);
  const pid_t second = service_.server_pid(first);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(service_.wait_for_output("Server Started", 2));
  // Exactly one exit: the first server's, made through its own shutdown.
  EXPECT_EQ(service_.count_in_output("Program Exit"), 1u);
  // The new server read the book from disk.
  EXPECT_EQ(contacts_in_book(), (std::vector<std::string>{"Ann", "Ben"}));
  // The old server was not killed, and its end did not count as a crash restart.
  EXPECT_EQ(service_.log_file().find("TerminateProcess Used"), std::string::npos);
  EXPECT_EQ(service_.log_file().find("Restarted process"), std::string::npos);
}

TEST_F(SupervisorTest, StopAndInterruptEndTheServerThroughItsExitAndTheWrapperWithZero) {
  // Each signal gets its own SupervisedServer, so each run starts from a fresh folder.
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    SupervisedServer service;
    ASSERT_TRUE(service.start());
    DesktopClient admin(service.port());
    ASSERT_TRUE(admin.logon().ok());
    ASSERT_TRUE(admin.new_abook("Staff").ok());
    ASSERT_TRUE(admin.add_contacts("Staff", {make_contact("Cat", "Lee")}).ok());

    service.signal_wrapper(signal_number);
    EXPECT_EQ(service.wait_for_wrapper_exit(), 0);
    // The stopping datagram must already be there by the time the wrapper has exited, so a zero
    // timeout checks once.
    EXPECT_TRUE(service.wait_for_notification(kStopping, 0));
    EXPECT_EQ(service.count_in_output("Program Exit"), 1u);
    EXPECT_EQ(service.log_file().find("TerminateProcess Used"), std::string::npos);

    // Started again on the same data, the contact is there.
    ASSERT_TRUE(service.start());
    DesktopClient reader(service.port());
    ASSERT_TRUE(reader.logon().ok());
    auto book = reader.read_abook("Staff");
    ASSERT_TRUE(book.ok()) << book.describe();
    ASSERT_EQ(book.value.contacts.size(), 1u);
    EXPECT_EQ(get_text(book.value.contacts[0].item.szFirstName), "Cat");
    // TearDown reports only service_, so this local instance prints its own report.
    if (HasFailure()) ADD_FAILURE() << "output:\n" << service.output() << "\nlog file:\n" << service.log_file();
  }
}

TEST_F(SupervisorTest, AStopWaitsForAServerThatIsHeldUpAndStartsNothingMeanwhile) {
  // A 20 ms watcher and a 20 s stop wait.
  ASSERT_TRUE(service_.start(with_timings(20, 20'000)));
  const pid_t server = service_.server_pid();
  add_unsaved_contacts({"Dan"});
  if (HasFatalFailure()) return;

  // SIGSTOP keeps the server from finishing its exit.
  signal_server(server, SIGSTOP);
  service_.signal_wrapper(SIGTERM);
  // 500 ms spans about 25 watcher ticks.
  sleep_ms(500);  // many watcher ticks
  EXPECT_EQ(service_.children(), std::vector<pid_t>{server}) << "the wrapper waits and starts no second server";
  // Once resumed, the server completes its own exit, and the wrapper ends with 0.
  signal_server(server, SIGCONT);
  EXPECT_EQ(service_.wait_for_wrapper_exit(), 0);
  EXPECT_EQ(service_.count_in_output("Program Exit"), 1u);
  // Only the first start was logged, so nothing was started during the wait.
  EXPECT_EQ(service_.count_in_output("Server Started"), 1u);
  EXPECT_EQ(service_.log_file().find("TerminateProcess Used"), std::string::npos);
  EXPECT_EQ(service_.log_file().find("Restarted process"), std::string::npos);
}

TEST_F(SupervisorTest, AServerThatNeverEndsIsKilledAfterTheBound) {
  constexpr int kStopWaitMs = 400;
  // A 400 ms stop wait with the default watcher.
  ASSERT_TRUE(service_.start(with_timings(SupervisorRun{}.watcher_ms, kStopWaitMs)));
  const pid_t server = service_.server_pid();
  // A stopped server never ends, so the wrapper must kill it once the bound has passed.
  signal_server(server, SIGSTOP);
  const auto stop_sent = Clock::now();
  service_.signal_wrapper(SIGTERM);
  EXPECT_EQ(service_.wait_for_wrapper_exit(), 0);
  // The wrapper may not give up before the full stop wait has passed.
  EXPECT_GE(Clock::now() - stop_sent, std::chrono::milliseconds(kStopWaitMs));
  EXPECT_EQ(count_of(service_.log_file(), "TerminateProcess Used\n"), 1u);
  // The killed server never reached its own exit.
  EXPECT_EQ(service_.count_in_output("Program Exit"), 0u);
}

TEST_F(SupervisorTest, AServerThatIsAlreadyGoneIsNotFoundByPauseContinueOrStop) {
  ASSERT_TRUE(service_.start());
  signal_server(service_.server_pid(), SIGKILL);
  // Waits until the wrapper has no child at all.
  ASSERT_TRUE(service_.wait_for_no_server());
  const std::string not_found = "Failed to find VOXAL window, error code = 3\n";

  service_.signal_wrapper(SIGUSR1);
  // Waits until the pause has been handled before sending continue and stop. The exit wait below
  // then makes the log complete.
  ASSERT_TRUE(service_.wait_for_log(not_found));
  service_.signal_wrapper(SIGUSR2);
  service_.signal_wrapper(SIGTERM);
  EXPECT_EQ(service_.wait_for_wrapper_exit(), 0);
  // One failure each for pause, continue and stop: 3 in all.
  EXPECT_EQ(count_of(service_.log_file(), not_found), 3u);
  for (const std::string& notification : service_.notifications()) {
    EXPECT_NE(notification, "STATUS=Paused") << "nothing was paused";
  }
  EXPECT_EQ(service_.log_file().find("TerminateProcess Used"), std::string::npos);
}

TEST_F(SupervisorTest, AMissingServerProgramIsLoggedAndStartedOnceItIsThere) {
  // The wrapper alone in a folder: there is no voxal beside it.
  const std::string folder = service_.root() + "/bin";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string wrapper = folder + "/voxalserv";
  write_file(wrapper, read_file(VOXALSERV_BINARY));
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);

  SupervisorRun run = with_timings(200);
  run.wrapper = wrapper;
  // start cannot wait for "Server Started", since no server can start yet.
  run.wait_for_server = false;
  ASSERT_TRUE(service_.start(run));
  // The command line the wrapper reports: the missing program, --headless, then the forwarded
  // arguments joined by spaces.
  std::string command = folder + "/voxal --headless";
  for (const std::string& argument : service_.forwarded()) command += " " + argument;
  ASSERT_TRUE(service_.wait_for_log("Failed to start program '" + command + "', error code = 2\n"));
  EXPECT_TRUE(service_.wait_for_notification(kReady)) << "the service runs without its server";
  EXPECT_TRUE(service_.children().empty());

  // Once the real server appears beside the copy, the next 200 ms tick starts it.
  ASSERT_EQ(symlink(VOXAL_BINARY, (folder + "/voxal").c_str()), 0);
  ASSERT_TRUE(service_.wait_for_output("Server Started"));
  EXPECT_TRUE(service_.wait_for_log("Restarted process 0\n"));
  EXPECT_GT(service_.server_pid(), 0);
  EXPECT_TRUE(serving());
}

TEST_F(SupervisorTest, AKilledWrapperTakesItsServerDownInOrder) {
  ASSERT_TRUE(service_.start());
  const pid_t server = service_.server_pid();
  add_unsaved_contacts({"Eve"});
  if (HasFatalFailure()) return;

  service_.signal_wrapper(SIGKILL);
  // A wrapper killed by SIGKILL reports 128 + 9.
  EXPECT_EQ(service_.wait_for_wrapper_exit(), 128 + SIGKILL);
  // The server was recorded by server_pid and adopted by this process. It is expected to end by
  // itself with 0 after writing its books.
  EXPECT_EQ(SupervisedServer::wait_for_adopted_exit(server), 0);
  EXPECT_EQ(service_.count_in_output("Program Exit"), 1u);

  ASSERT_TRUE(service_.start());
  // The contact survived because the orphaned server wrote it before it ended.
  EXPECT_EQ(contacts_in_book(), std::vector<std::string>{"Eve"});
}

TEST_F(SupervisorTest, AReloadWhileTheServerIsHeldUpNeverRunsTwoServers) {
  struct Case {
    const char* name;
    bool stop_during_reload;
  };
  // Each case uses a fresh SupervisedServer. The second case also sends a stop while the reload is
  // still held up.
  for (const Case& test : {Case{"reload", false}, Case{"reload, then stop", true}}) {
    SCOPED_TRACE(test.name);
    SupervisedServer service;
    ASSERT_TRUE(service.start(with_timings(20)));
    const pid_t first = service.server_pid();
    signal_server(first, SIGSTOP);
    service.signal_wrapper(SIGHUP);
    if (test.stop_during_reload) {
      sleep_ms(100);
      service.signal_wrapper(SIGTERM);
    }
    // 400 ms spans about 20 ticks at 20 ms, and the held server must stay the only child
    // throughout.
    sleep_ms(400);  // many watcher ticks while the server cannot end
    EXPECT_EQ(service.children(), std::vector<pid_t>{first});
    signal_server(first, SIGCONT);
    if (test.stop_during_reload) {
      EXPECT_EQ(service.wait_for_wrapper_exit(), 0);
      EXPECT_EQ(service.count_in_output("Server Started"), 1u) << "nothing starts after a stop";
    } else {
      const pid_t second = service.server_pid(first);
      EXPECT_GT(second, 0);
      ASSERT_TRUE(service.wait_for_output("Server Started", 2));
      // A few more ticks must leave the new server alone.
      sleep_ms(200);
      EXPECT_EQ(service.children(), std::vector<pid_t>{second});
      EXPECT_EQ(service.count_in_output("Server Started"), 2u);
    }
    // Neither case counts as a crash restart.
    EXPECT_EQ(service.log_file().find("Restarted process"), std::string::npos);
    if (HasFailure()) ADD_FAILURE() << "output:\n" << service.output() << "\nlog file:\n" << service.log_file();
  }
}

TEST_F(SupervisorTest, AnUnusableNotifySocketOrLogFileNeverStopsSupervision) {
  // The log file's name is taken by a folder, so no message can be written there.
  ASSERT_EQ(mkdir((service_.root() + "/ZOLTService.log").c_str(), 0755), 0);
  SupervisorRun run = with_timings(200);
  // Nothing is bound at this path, so every status datagram fails to send.
  run.notify_socket = service_.root() + "/nobody-listens";
  ASSERT_TRUE(service_.start(run));
  // The send failure is reported on the wrapper's output instead.
  EXPECT_TRUE(service_.wait_for_output("SetServiceStatus failed, error code = 2\n"));
  // Supervision still has to restart a killed server and then stop cleanly.
  signal_server(service_.server_pid(), SIGKILL);
  EXPECT_TRUE(service_.wait_for_output("Restarted process 0\n"));
  ASSERT_TRUE(service_.wait_for_output("Server Started", 2));
  EXPECT_TRUE(serving());
  service_.signal_wrapper(SIGTERM);
  EXPECT_EQ(service_.wait_for_wrapper_exit(), 0);
  EXPECT_EQ(service_.count_in_output("Program Exit"), 1u);
}

}  // namespace
}  // namespace voxal::testing
