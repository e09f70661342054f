// The wrapper's parts in process: its command table, the log-file rule, the
// unit file it installs and the datagrams it sends to the service manager.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "service/command_table.h"
#include "service/service_log.h"
#include "service/service_notify.h"
#include "service/unit_file.h"
#include "tests/support/server_process.h"

namespace voxal::service {
namespace {

// parse_command picks an option only when the whole argument list has that option's exact shape;
// any other list runs the service.
TEST(CommandTable, OptionsAreExactAndCaseBlindAndAnythingElseRunsTheService) {
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    std::string operand;
  };
  // Options are one letter in either case: -i and -u take no operand, -b takes zero or one, -k
  // exactly one, and -r one or more; the operand is not checked here, so "-b abc" is still
  // kBounce.
  const Case cases[] = {
      {{}, Action::kService, ""},
      {{"-i"}, Action::kInstall, ""},
      {{"-I"}, Action::kInstall, ""},
      {{"-u"}, Action::kRemove, ""},
      {{"-U"}, Action::kRemove, ""},
      {{"-b"}, Action::kRestart, ""},
      {{"-B", "0"}, Action::kBounce, "0"},
      {{"-b", "abc"}, Action::kBounce, "abc"},
      {{"-k", "voxal.service"}, Action::kKill, "voxal.service"},
      {{"-K", "-rf"}, Action::kKill, "-rf"},
      {{"-r", "voxal.service"}, Action::kRun, "voxal.service"},
      {{"-R", "Kesto Address Book Server", "extra", "more"}, Action::kRun, "Kesto Address Book Server"},
      // Not exactly an option: run the service and pass the arguments on.
      {{"-k"}, Action::kService, ""},
      {{"-r"}, Action::kService, ""},
      {{"-i", "extra"}, Action::kService, ""},
      {{"-b", "0", "extra"}, Action::kService, ""},
      {{"-k", "a", "b"}, Action::kService, ""},
      {{"-install"}, Action::kService, ""},
      {{"--config", "/etc/voxal/voxal.conf", "/data", "/var/lib/voxal"}, Action::kService, ""},
  };
  for (const Case& test : cases) {
    std::string shown;
    for (const std::string& argument : test.arguments) shown += "[" + argument + "]";
    SCOPED_TRACE(shown);
    // Every case is checked for both the action and the operand; the service cases expect an empty
    // operand.
    const Command command = parse_command(test.arguments);
    EXPECT_EQ(command.action, test.action);
    EXPECT_EQ(command.operand, test.operand);
  }
}

TEST(CommandTable, OnlyWholeNumbersAreProcessNumbers) {
  struct Case {
    const char* text;
    bool number;
    int value;
  };
  // A leading sign is allowed; spaces, hex, trailing text, an empty string and values beyond int
  // range such as 99999999999 are rejected.
  const Case cases[] = {{"0", true, 0},       {"127", true, 127},     {"-1", true, -1},
                        {"+5", true, 5},      {"200", true, 200},     {"abc", false, 0},
                        {"5x", false, 0},     {"", false, 0},         {" 5", false, 0},
                        {"0x10", false, 0},   {"99999999999", false, 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    // The value is preset and checked only when parsing succeeds, so failed cases make no claim
    // about it.
    int value = -12345;
    EXPECT_EQ(parse_process_number(test.text, value), test.number);
    if (test.number) {
      EXPECT_EQ(value, test.value);
    }
  }
  // A parsed number is shown in plain form ("+5" becomes "5"); text that does not parse is shown
  // as it is.
  EXPECT_EQ(process_number_text("+5"), "5");
  EXPECT_EQ(process_number_text("5x"), "5x");
}

TEST(LogFile, AThreeLetterExtensionGivesTheLogItsNameElseTheWorkingFolderHoldsIt) {
  struct Case {
    const char* program;
    const char* log;
  };
  // Only an extension of exactly three characters in the last path component counts; it is then
  // replaced by "log" beside the program, e.g. /opt/voxal/serv.bin gives /opt/voxal/serv.log, and
  // any other path gives the relative default name.
  const Case cases[] = {
      {"/usr/local/bin/voxalserv", "ZOLTService.log"},
      {"/opt/voxal/voxalserv.exe", "/opt/voxal/voxalserv.log"},
      {"/opt/voxal/serv.bin", "/opt/voxal/serv.log"},
      {"/opt/voxal/serv.ab", "ZOLTService.log"},
      {"/opt/voxal/serv.abcd", "ZOLTService.log"},
      {"/opt/v.1/voxalserv", "ZOLTService.log"},  // a dot in a folder name is no extension
      {"/opt/x.d/abc", "ZOLTService.log"},
      {"", "ZOLTService.log"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.program);
    EXPECT_EQ(log_file_path(test.program), test.log);
  }
}

TEST(LogFile, MessagesAreWrittenAsTextOnePerLine) {
  char folder[] = "/tmp/voxal-log-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/serv.log";
  // set_log_file redirects all later messages; it is reset below so that later tests in this
  // process log to the default name again.
  set_log_file(path);
  // Directives in a message are written literally; log_line puts its argument into the single %s
  // and does not expand directives inside the argument.
  log_message("Killed service %s%n%d.");
  log_line("Failed to kill service %s.", "%s%n");
  set_log_file("ZOLTService.log");
  EXPECT_EQ(testing::read_file(path), "Killed service %s%n%d.\nFailed to kill service %s%n.\n");
  unlink(path.c_str());
  rmdir(folder);
}

TEST(UnitFile, ThePathIsOneWordThatSystemdReadsBackAsItIs) {
  struct Case {
    const char* path;
    const char* word;
  };
  // Plain paths come back unchanged; paths with spaces or special characters are quoted, with %
  // and $ doubled, quote and backslash escaped, and a newline written as \x0a.
  const Case cases[] = {
      {"/usr/local/bin/voxalserv", "/usr/local/bin/voxalserv"},
      {"/opt/voxal-1.0/bin/voxalserv", "/opt/voxal-1.0/bin/voxalserv"},
      {"/opt/my voxal/voxalserv", "\"/opt/my voxal/voxalserv\""},
      {"/opt/100%/voxalserv", "\"/opt/100%%/voxalserv\""},
      {"/opt/$HOME/voxalserv", "\"/opt/$$HOME/voxalserv\""},
      {"/opt/a\"b\\c/voxalserv", "\"/opt/a\\\"b\\\\c/voxalserv\""},
      {"/opt/a;b/voxalserv", "\"/opt/a;b/voxalserv\""},
      {"/opt/new\nline/voxalserv", "\"/opt/new\\x0aline/voxalserv\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    EXPECT_EQ(unit_command_word(test.path), test.word);
  }
}

TEST(UnitFile, InstallingChangesOnlyTheProgramOfExecStart) {
  const std::string shipped = testing::read_file(VOXAL_SOURCE_DIR "/service/voxal.service");
  // The program must carry the shipped unit text byte for byte.
  ASSERT_EQ(unit_template(), shipped) << "the program carries the unit file as it is in the source";
  const std::string shipped_line =
      "\nExecStart=/usr/local/bin/voxalserv --config /etc/voxal/voxal.conf /data /var/lib/voxal\n";
  ASSERT_NE(shipped.find(shipped_line), std::string::npos);

  std::string expected = shipped;
  // Rendering replaces only the program word on the ExecStart line with its quoted form and keeps
  // the arguments and the rest of the file.
  expected.replace(expected.find(shipped_line), shipped_line.size(),
                   "\nExecStart=\"/srv/my bin/voxalserv\" --config /etc/voxal/voxal.conf /data /var/lib/voxal\n");
  EXPECT_EQ(render_unit("/srv/my bin/voxalserv"), expected);
}

// A datagram socket that stands in for the service manager.
class NotifySocket {
 public:
  // A name starting with '@' is bound as an abstract socket: '@' becomes a NUL byte and the length
  // covers only the name. A path gets one extra byte for the terminator, which the zeroed address
  // supplies, and is unlinked by the destructor.
  explicit NotifySocket(const std::string& name) : socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    name.copy(address.sun_path, name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      size += 1;
      path_ = name;
    }
    bound_ = bind(socket_, reinterpret_cast<sockaddr*>(&address), size) == 0;
  }
  ~NotifySocket() {
    close(socket_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::string receive() {
    char buffer[512];
    // MSG_DONTWAIT makes this return at once; "<nothing>" marks that no datagram was waiting, so a
    // missing send fails the comparison instead of hanging.
    const ssize_t got = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? "<nothing>" : std::string(buffer, static_cast<size_t>(got));
  }

 private:
  int socket_;
  bool bound_ = false;
  std::string path_;
};

class NotifyTest : public ::testing::Test {
 protected:
  // NOTIFY_SOCKET is shared by the whole process, so it is saved here and restored in TearDown; an
  // empty saved value counts as unset.
  void SetUp() override {
    const char* saved = getenv("NOTIFY_SOCKET");
    if (saved != nullptr) saved_ = saved;
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", saved_.c_str(), 1);
    }
  }
  std::string saved_;
};

TEST_F(NotifyTest, StateGoesAsOneDatagramToAPathOrAnAbstractName) {
  const std::string unique = std::to_string(getpid());
  // Both the path form and the '@' abstract form must deliver the whole state text as one
  // datagram.
  for (const std::string& name : {"/tmp/voxal-notify-" + unique, "@voxal-notify-" + unique}) {
    SCOPED_TRACE(name);
    NotifySocket listener(name);
    ASSERT_TRUE(listener.bound());
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(notify_service_manager("READY=1\nSTATUS=Running"), 0);
    EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=Running");
  }
}

TEST_F(NotifyTest, WithoutAManagerNothingIsSentAndABadSocketIsAnError) {
  unsetenv("NOTIFY_SOCKET");
  // Without NOTIFY_SOCKET the call returns 0 and sends nothing; a bad socket name returns an errno
  // value rather than 0.
  EXPECT_EQ(notify_service_manager("READY=1"), 0);
  setenv("NOTIFY_SOCKET", "relative/socket", 1);
  EXPECT_EQ(notify_service_manager("READY=1"), EAFNOSUPPORT);
  setenv("NOTIFY_SOCKET", "/nonexistent-folder/socket", 1);
  EXPECT_EQ(notify_service_manager("READY=1"), ENOENT);
  setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  // A path longer than sun_path can hold is refused with ENAMETOOLONG instead of being cut short.
  EXPECT_EQ(notify_service_manager("READY=1"), ENAMETOOLONG);
}

}  // namespace
}  // namespace voxal::service
