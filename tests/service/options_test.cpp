// The wrapper's options against a fake systemctl and useradd first in PATH,
// with /etc and /run moved into a temporary folder: the commands they run
// (always an argument vector, the unit after "--"), the files they write,
// their log lines and exit codes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/server_process.h"

namespace voxal::testing {
namespace {

using Call = std::vector<std::string>;

// The uid and gid that run() switches to when as_nobody is set; the switch only happens when the
// test itself runs with effective uid 0.
constexpr uid_t kNobody = 65534;
// Upper bound for one wrapper run: run() polls every 5 ms and kills the child after this long,
// returning an Outcome whose exit_code is still -1.
constexpr int kRunTimeoutMs = 20000;
// The display name that the wrapper must log and that useradd must receive as one comment
// argument, spaces included.
const std::string kService = "Kesto Address Book Server";

// Each fake appends one line per call to FAKE_CALLS: its name and arguments
// separated by the unit separator. systemctl answers "show" with FAKE_LOAD_STATE and fails
// the verb FAKE_FAILING_VERB with FAKE_FAILURE_CODE; useradd adds the account
// to the moved passwd file unless FAKE_USERADD_FAILURE is set.
const char kFakeSystemctl[] = R"(#!/bin/sh
{ printf 'systemctl'; printf '\037%s' "$@"; printf '\n'; } >> "$FAKE_CALLS"
verb=""
for argument in "$@"; do
  case "$argument" in
    -*) ;;
    *) verb="$argument"; break ;;
  esac
done
if [ "$verb" = "show" ]; then printf '%s\n' "${FAKE_LOAD_STATE:-loaded}"; fi
if [ -n "${FAKE_FAILING_VERB:-}" ] && [ "$verb" = "$FAKE_FAILING_VERB" ]; then exit "${FAKE_FAILURE_CODE:-1}"; fi
exit 0
)";
// The passwd line appended here carries uid 64123 and gid 64124, which the install test then
// expects as owner of the settings folder.
const char kFakeUseradd[] = R"(#!/bin/sh
{ printf 'useradd'; printf '\037%s' "$@"; printf '\n'; } >> "$FAKE_CALLS"
if [ -n "${FAKE_USERADD_FAILURE:-}" ]; then exit "$FAKE_USERADD_FAILURE"; fi
printf 'voxal:x:64123:64124:%s:/var/lib/voxal:/usr/sbin/nologin\n' "Kesto Address Book Server" >> "$VOXAL_ETC_DIR/passwd"
)";

// Expected argument vector of one systemctl call: each call is expected to start with
// --no-ask-password, so tests list only the words after it.
Call systemctl(std::vector<std::string> arguments) {
  Call call = {"systemctl", "--no-ask-password"};
  call.insert(call.end(), arguments.begin(), arguments.end());
  return call;
}

// The load-state probe expected before restart, bounce, kill and run; the fake answers with
// FAKE_LOAD_STATE, defaulting to "loaded", so a test can make the unit look absent.
Call show(const std::string& unit) { return systemctl({"show", "--property=LoadState", "--value", "--", unit}); }

// The expected useradd call, with kService passed as a single argument; the install test expects
// it only once across two installs.
const Call kUseradd = {"useradd",   "--system",          "--user-group", "--home-dir", "/var/lib/voxal",
                       "--no-create-home", "--shell", "/usr/sbin/nologin", "--comment",  kService,
                       "voxal"};

// exit_code stays -1 when fork fails or the run times out, and -1 never equals an expected 0 or 1,
// so such runs fail their checks.
struct Outcome {
  int exit_code = -1;
  std::string standard_error;
};

class OptionsTest : public ::testing::Test {
 protected:
  // Each test starts in a new temporary root holding the fakes and a passwd file that lists only
  // root.
  void SetUp() override { make_root(); }

  void TearDown() override {
    // On failure the wrapper's log and the raw call file are printed before the root is removed,
    // because they are gone afterwards.
    if (HasFailure()) ADD_FAILURE() << "log file:\n" << log() << "\ncalls:\n" << read_file(calls_path());
    remove_root();
  }

  // A fresh folder for the next case of a table.
  void reset() {
    remove_root();
    make_root();
  }

  void make_root() {
    char pattern[] = "/tmp/voxal-options-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the created folder's name afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    chmod(root_.c_str(), 0755);  // the not-root case runs as nobody in here
    // The install failure case removes /etc/systemd/system and the without-systemd case removes
    // /run/systemd/system, so each must exist here for the other tests.
    for (const char* folder : {"/etc", "/etc/systemd", "/etc/systemd/system", "/run", "/run/systemd",
                               "/run/systemd/system", "/bin"}) {
      ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0) << folder;
    }
    write_file(root_ + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    install_script("/bin/systemctl", kFakeSystemctl);
    install_script("/bin/useradd", kFakeUseradd);
  }

  void remove_root() {
    // Keeps rm -rf from running on an empty or very short root_, for example when make_root failed
    // before root_ was assigned.
    if (root_.size() > 8) {
      const std::string command = "rm -rf '" + root_ + "'";
      // A failed removal only leaves a folder under /tmp and is not reported as a test failure.
      if (system(command.c_str()) != 0) {
        // Leave it.
      }
    }
  }

  // The wrapper finds these scripts only through PATH, so each one needs its execute bits.
  void install_script(const std::string& name, const std::string& text) {
    write_file(root_ + name, text);
    chmod((root_ + name).c_str(), 0755);
  }

  // Effective uid 0; REQUIRE_ROOT skips a test otherwise, and run() drops to kNobody only when
  // this holds.
  static bool root() { return geteuid() == 0; }

  // Runs the wrapper in the temporary folder with only the fakes in PATH.
  Outcome run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {},
              bool as_nobody = false, const std::string& program = VOXALSERV_BINARY) {
    // Standard error goes to a file that is read only after the child ends, so no pipe can fill up
    // and stall the child while the parent polls.
    const std::string error_path = root_ + "/stderr.txt";
    const pid_t child = fork();
    if (child < 0) return {};
    // In the child, setup failures before exec end with 126 and a failed execv ends with 127, so
    // setup problems show up as those exit codes.
    if (child == 0) {
      const int errors = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (errors < 0 || chdir(root_.c_str()) != 0) _exit(126);
      dup2(errors, STDERR_FILENO);
      // FAKE_CALLS is where the fakes log their calls, PATH holds only the fakes, and the two
      // VOXAL folders move /etc and /run into the root.
      setenv("FAKE_CALLS", calls_path().c_str(), 1);
      setenv("PATH", (root_ + "/bin").c_str(), 1);
      setenv("VOXAL_ETC_DIR", (root_ + "/etc").c_str(), 1);
      setenv("VOXAL_RUN_DIR", (root_ + "/run").c_str(), 1);
      // Per-case variables are set last, so they can override the defaults set above.
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      // The group is changed before the user id, because after setuid to a non-root uid the
      // process can no longer change its gid.
      if (as_nobody && geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
      // argv[0] is the program path itself; the log-beside-program test depends on which path is
      // passed here.
      std::vector<char*> argv = {const_cast<char*>(program.c_str())};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
    int status = 0;
    // waitpid returns 0 while the child is still running; a reaped child or an error ends the
    // loop.
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(child, SIGKILL);  // child > 0: our own unreaped child
        // The killed child is reaped so that it leaves no zombie, and the returned Outcome keeps
        // exit_code -1.
        waitpid(child, &status, 0);
        return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A death by signal maps to 128 plus the signal number, e.g. signal 9 gives 137, the way a
    // shell reports it.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.standard_error = read_file(error_path);
    return outcome;
  }

  std::string calls_path() const { return root_ + "/calls.txt"; }

  // Each newline-ended line becomes one Call, split at every unit separator; for example
  // "systemctl␟--no-ask-password␟daemon-reload" gives three words. Text after the last newline is
  // ignored.
  std::vector<Call> calls() const {
    std::vector<Call> found;
    const std::string text = read_file(calls_path());
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      Call call;
      const std::string line = text.substr(start, end - start);
      size_t field = 0;
      // Empty fields are kept, so an empty argument between two separators still becomes an empty
      // word and compares equal to its expected Call.
      for (size_t separator = line.find('\037'); ; separator = line.find('\037', field)) {
        call.push_back(line.substr(field, separator == std::string::npos ? std::string::npos : separator - field));
        if (separator == std::string::npos) break;
        field = separator + 1;
      }
      found.push_back(call);
      start = end + 1;
    }
    return found;
  }

  // The default log name, looked for in the working folder, which run() sets to root_; the wrapper
  // uses it when its program path has no three-letter extension.
  std::string log() const { return read_file(root_ + "/ZOLTService.log"); }
  std::string unit_path() const { return root_ + "/etc/systemd/system/voxal.service"; }
  // lstat is used so that a symbolic link counts as existing even when its target is missing.
  bool exists(const std::string& path) const {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
  }

  std::string root_;
};

// Expands to a bare if statement, so it is used as a whole statement at the top of a test;
// GTEST_SKIP returns from the test body.
#define REQUIRE_ROOT() \
  if (!root()) GTEST_SKIP() << "the options need root; run the tests as root to check them"

// The shipped unit with ExecStart pointing at the given program word.
std::string unit_for(const std::string& program_word) {
  // Reads the unit shipped in the source tree, the same text that unit_template() is checked
  // against.
  std::string unit = read_file(VOXAL_SOURCE_DIR "/service/voxal.service");
  const std::string line = "ExecStart=/usr/local/bin/voxalserv ";
  const size_t at = unit.find(line);
  // Only the program word after the first "ExecStart=" is replaced and its arguments are kept;
  // without that line the shipped text is returned unchanged, so the comparison fails visibly.
  if (at != std::string::npos) unit.replace(at, line.size(), "ExecStart=" + program_word + " ");
  return unit;
}

TEST_F(OptionsTest, InstallCreatesTheUserGivesItTheSettingsFolderAndEnablesTheUnit) {
  REQUIRE_ROOT();
  // Settings written before: handed over, but a link in there is not followed.
  ASSERT_EQ(mkdir((root_ + "/etc/voxal").c_str(), 0700), 0);
  write_file(root_ + "/etc/voxal/voxal.conf", "[Preferences]\n");
  write_file(root_ + "/elsewhere", "not the service's");
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (root_ + "/etc/voxal/link").c_str()), 0);

  // Both options run against the same root, so the second install finds the account the first one
  // made and rewrites the same unit.
  for (const char* option : {"-i", "-I"}) {
    SCOPED_TRACE(option);
    const Outcome outcome = run({option});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.standard_error;
    EXPECT_EQ(log(), "Service " + kService + " installed\n");
    EXPECT_NE(outcome.standard_error.find("Service " + kService + " installed\n"), std::string::npos);
    // The log is removed between runs, so each run's log holds only its own line.
    unlink((root_ + "/ZOLTService.log").c_str());
  }
  // The account is made once; the second install finds it.
  EXPECT_EQ(calls(), (std::vector<Call>{kUseradd, systemctl({"daemon-reload"}),
                                        systemctl({"enable", "--", "voxal.service"}), systemctl({"daemon-reload"}),
                                        systemctl({"enable", "--", "voxal.service"})}));
  // ExecStart must name VOXALSERV_BINARY, the path that run() executed, so the wrapper writes its
  // own path into the unit.
  EXPECT_EQ(read_file(unit_path()), unit_for(VOXALSERV_BINARY));
  struct stat unit {}, folder {}, settings {}, elsewhere {};
  ASSERT_EQ(stat(unit_path().c_str(), &unit), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(unit.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((root_ + "/etc/voxal").c_str(), &folder), 0);
  // These ids exist only in the line the fake useradd appended, so the wrapper must have read the
  // moved passwd file.
  EXPECT_EQ(folder.st_uid, 64123u);
  EXPECT_EQ(folder.st_gid, 64124u);
  ASSERT_EQ(stat((root_ + "/etc/voxal/voxal.conf").c_str(), &settings), 0);
  EXPECT_EQ(settings.st_uid, 64123u);
  ASSERT_EQ(stat((root_ + "/elsewhere").c_str(), &elsewhere), 0);
  // The link's target keeps owner 0: ownership was changed on the link itself rather than followed
  // through it.
  EXPECT_EQ(elsewhere.st_uid, 0u);
}

TEST_F(OptionsTest, InstallFailuresAreLoggedWithTheirCodeAndExitOne) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool remove_unit_folder;
    int code;
    bool unit_written;
  };
  const Case cases[] = {
      {"useradd fails", {{"FAKE_USERADD_FAILURE", "9"}}, false, 9, false},
      {"daemon-reload fails", {{"FAKE_FAILING_VERB", "daemon-reload"}, {"FAKE_FAILURE_CODE", "4"}}, false, 4, true},
      {"enable fails", {{"FAKE_FAILING_VERB", "enable"}, {"FAKE_FAILURE_CODE", "1"}}, false, 1, true},
      {"no unit folder", {}, true, ENOENT, false},
  };
  // Each case gets a new root from reset(); HasFatalFailure catches an ASSERT that failed inside
  // make_root, which returns only from make_root and not from this test.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    reset();
    if (HasFatalFailure()) return;
    if (test.remove_unit_folder) {
      ASSERT_EQ(rmdir((root_ + "/etc/systemd/system").c_str()), 0);
    }
    const Outcome outcome = run({"-i"}, test.environment);
    EXPECT_EQ(outcome.exit_code, 1);
    // The code is the useradd or systemctl exit status, or ENOENT when the unit folder is missing.
    EXPECT_EQ(log(), "Failed to create service " + kService + ", error code = " + std::to_string(test.code) + "\n");
    // The unit is expected when daemon-reload or enable fails, and left in place, but not when
    // useradd fails or the folder is missing.
    EXPECT_EQ(exists(unit_path()), test.unit_written);
  }
}

TEST_F(OptionsTest, WithoutSystemdOrWithoutRootNothingIsRun) {
  struct Case {
    std::vector<std::string> arguments;
    std::string last_line;
  };
  // -i, -u and a bare -b log only the first line; the forms with an operand add a second line that
  // names the operand.
  const Case cases[] = {
      {{"-i"}, ""},
      {{"-u"}, ""},
      {{"-b"}, ""},
      {{"-b", "0"}, "Failed to bounce process 0.\n"},
      {{"-k", "voxal.service"}, "Failed to kill service voxal.service.\n"},
      {{"-r", "voxal.service"}, "Failed to run service voxal.service.\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments[0]);
    // As nobody (the log file in the root-owned folder cannot be written
    // then, so the lines are looked for on standard error).
    Outcome outcome = run(test.arguments, {}, true);
    EXPECT_EQ(outcome.exit_code, 1);
    // The wrapper also writes its lines to standard error, so this check holds even when the log
    // file could not be written.
    EXPECT_EQ(outcome.standard_error, "OpenSCManager failed, error code = 13\n" + test.last_line);
  }
  // Without this folder the second pass must report code 2; these runs keep the test's own user.
  ASSERT_EQ(rmdir((root_ + "/run/systemd/system").c_str()), 0);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments[0] + " without systemd");
    unlink((root_ + "/ZOLTService.log").c_str());
    Outcome outcome = run(test.arguments);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(log(), "OpenSCManager failed, error code = 2\n" + test.last_line);
  }
  // Across both passes no fake was called and no unit was written, so each refusal comes before
  // any command runs.
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(exists(unit_path()));
}

TEST_F(OptionsTest, RemoveDisablesAndDeletesTheUnit) {
  REQUIRE_ROOT();
  // With no unit file present, -u fails with code 2 before calling systemctl.
  Outcome outcome = run({"-u"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(log(), "OpenService failed, error code = 2\n");
  EXPECT_TRUE(calls().empty());

  write_file(unit_path(), "[Unit]\n");
  unlink((root_ + "/ZOLTService.log").c_str());
  // When disable fails, the unit file must stay, so deletion happens only after a successful
  // disable.
  outcome = run({"-u"}, {{"FAKE_FAILING_VERB", "disable"}});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(log(), "Failed to delete service " + kService + "\n");
  EXPECT_TRUE(exists(unit_path()));

  unlink((root_ + "/ZOLTService.log").c_str());
  // The call file is cleared, so the list below holds only the -U run and not the failed disable.
  unlink(calls_path().c_str());
  outcome = run({"-U"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(log(), "Service " + kService + " removed\n");
  EXPECT_EQ(calls(), (std::vector<Call>{systemctl({"disable", "--", "voxal.service"}), systemctl({"daemon-reload"})}));
  EXPECT_FALSE(exists(unit_path()));
}

TEST_F(OptionsTest, RestartGoesThroughSystemdWhichWaitsForTheStop) {
  REQUIRE_ROOT();
  Outcome outcome = run({"-b"});
  EXPECT_EQ(outcome.exit_code, 0);
  // A bare -b probes the unit and then restarts it through systemctl; success logs nothing.
  EXPECT_EQ(calls(), (std::vector<Call>{show("voxal.service"), systemctl({"restart", "--", "voxal.service"})}));
  EXPECT_EQ(log(), "");

  outcome = run({"-B"}, {{"FAKE_FAILING_VERB", "restart"}, {"FAKE_FAILURE_CODE", "1"}});
  EXPECT_EQ(outcome.exit_code, 1);
  // A failed restart is logged with the systemctl exit status as its error code.
  EXPECT_EQ(log(), "StartService failed, error code = 1\n");
}

TEST_F(OptionsTest, BounceTakesOnlyTheNumbersOfProcessesAndSignalsTheWrapper) {
  REQUIRE_ROOT();
  struct Case {
    std::string number;
    bool valid;
    std::string shown;
  };
  // The wrapper accepts 0 and 127 but rejects 5, 128, 200 and -1, although the last three parse as
  // whole numbers; shown is the text that must appear in the log unchanged, format directives
  // included.
  const Case cases[] = {{"0", true, "0"},      {"127", true, "127"},  {"5", false, "5"},
                        {"200", false, "200"}, {"-1", false, "-1"},   {"128", false, "128"},
                        {"abc", false, "abc"}, {"1x", false, "1x"},   {"", false, ""},
                        {"%s%n", false, "%s%n"}};
  for (const Case& test : cases) {
    SCOPED_TRACE("-b [" + test.number + "]");
    unlink((root_ + "/ZOLTService.log").c_str());
    unlink(calls_path().c_str());
    const Outcome outcome = run({"-b", test.number});
    if (test.valid) {
      EXPECT_EQ(outcome.exit_code, 0);
      EXPECT_EQ(log(), "Bounced process " + test.shown + ".\n");
      // A valid number sends SIGHUP to the unit's main process through systemctl, not to the given
      // number.
      EXPECT_EQ(calls(), (std::vector<Call>{show("voxal.service"),
                                            systemctl({"kill", "--kill-who=main", "--signal=SIGHUP", "--",
                                                       "voxal.service"})}));
    } else {
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(log(), "Invalid argument to BounceProcess: " + test.shown + "\nFailed to bounce process " +
                           test.shown + ".\n");
      // Rejected numbers never reach systemctl, not even the show probe.
      EXPECT_TRUE(calls().empty());
    }
  }
  unlink((root_ + "/ZOLTService.log").c_str());
  const Outcome outcome = run({"-b", "0"}, {{"FAKE_FAILING_VERB", "kill"}, {"FAKE_FAILURE_CODE", "1"}});
  EXPECT_EQ(outcome.exit_code, 1);
  // A failed kill logs the ControlService line before the bounce failure line.
  EXPECT_EQ(log(), "ControlService failed, error code = 1\nFailed to bounce process 0.\n");
}

TEST_F(OptionsTest, KillAndRunPassTheNameAsOneArgumentAndLogItAsItIs) {
  REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::string unit;
  };
  // kService in any letter case maps to voxal.service; any other name is used as the unit as
  // given, even one starting with '-', which the "--" in the call keeps apart from options.
  const Case cases[] = {{"voxal.service", "voxal.service"},
                        {kService, "voxal.service"},
                        {"KESTO address book SERVER", "voxal.service"},
                        {"%s%n%d", "%s%n%d"},
                        {"-rf", "-rf"},
                        {"two words; rm -rf /", "two words; rm -rf /"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    unlink((root_ + "/ZOLTService.log").c_str());
    unlink(calls_path().c_str());
    Outcome outcome = run({"-k", test.name});
    EXPECT_EQ(outcome.exit_code, 0);
    // The log carries the name as it was given, not the mapped unit.
    EXPECT_EQ(log(), "Killed service " + test.name + ".\n");
    // Kill stops the unit with --no-block and does not wait for the stop, whereas run uses a plain
    // start.
    EXPECT_EQ(calls(), (std::vector<Call>{show(test.unit), systemctl({"stop", "--no-block", "--", test.unit})}));

    unlink((root_ + "/ZOLTService.log").c_str());
    unlink(calls_path().c_str());
    // Words after the name are accepted for -r and ignored; -k with more than one operand is not
    // an option at all.
    outcome = run({"-r", test.name, "--ignored", "arguments"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(log(), "Ran service " + test.name + ".\n");
    EXPECT_EQ(calls(), (std::vector<Call>{show(test.unit), systemctl({"start", "--", test.unit})}));
  }
}

TEST_F(OptionsTest, KillAndRunFailuresAreLoggedAndExitOne) {
  REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string log;
  };
  // A not-found load state and a failed show both end in OpenService failures; a not-found state
  // gives code 2, a failed show gives its own exit status.
  const Case cases[] = {
      {{"-k", "voxal.service"},
       {{"FAKE_FAILING_VERB", "stop"}, {"FAKE_FAILURE_CODE", "5"}},
       "ControlService failed, error code = 5\nFailed to kill service voxal.service.\n"},
      {{"-k", "gone.service"},
       {{"FAKE_LOAD_STATE", "not-found"}},
       "OpenService failed, error code = 2\nFailed to kill service gone.service.\n"},
      {{"-r", "voxal.service"},
       {{"FAKE_FAILING_VERB", "start"}, {"FAKE_FAILURE_CODE", "3"}},
       "StartService failed, error code = 3\nFailed to run service voxal.service.\n"},
      {{"-r", "gone.service"},
       {{"FAKE_LOAD_STATE", "not-found"}},
       "OpenService failed, error code = 2\nFailed to run service gone.service.\n"},
      {{"-k", "x.service"},
       {{"FAKE_FAILING_VERB", "show"}, {"FAKE_FAILURE_CODE", "1"}},
       "OpenService failed, error code = 1\nFailed to kill service x.service.\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.log);
    unlink((root_ + "/ZOLTService.log").c_str());
    const Outcome outcome = run(test.arguments, test.environment);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(log(), test.log);
  }
}

TEST_F(OptionsTest, AProgramWithAThreeLetterExtensionLogsBesideItself) {
  const std::string program = root_ + "/bin/wrapper.exe";
  write_file(program, read_file(VOXALSERV_BINARY));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // Needs no root: -b 5 is rejected before any privileged step, and only the log location is
  // checked.
  const Outcome outcome = run({"-b", "5"}, {}, false, program);
  EXPECT_EQ(outcome.exit_code, 1);
  const std::string lines = "Invalid argument to BounceProcess: 5\nFailed to bounce process 5.\n";
  EXPECT_EQ(read_file(root_ + "/bin/wrapper.log"), lines);
  EXPECT_EQ(outcome.standard_error, lines);
  // The default log in the working folder is not created at all.
  EXPECT_FALSE(exists(root_ + "/ZOLTService.log"));
}

TEST_F(OptionsTest, TheInstalledUnitPassesSystemdAnalyzeVerify) {
  REQUIRE_ROOT();
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed; the unit file was not verified";
  }
  // A path that needs quoting and escaping: unquoted it would be split at
  // the space, unescaped "%n" would become the unit's name; either way
  // ExecStart would name a program that does not exist, and verify says so.
  const std::string folder = root_ + "/my bin %n";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string program = folder + "/voxalserv";
  write_file(program, read_file(VOXALSERV_BINARY));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // Installed through the copy in the awkward folder, so that path goes into ExecStart.
  const Outcome outcome = run({"-i"}, {}, false, program);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
  const std::string verify_output = root_ + "/verify.txt";
  const std::string command = "systemd-analyze verify '" + unit_path() + "' >'" + verify_output + "' 2>&1";
  EXPECT_EQ(system(command.c_str()), 0) << read_file(verify_output);
  // Both the exit status and an empty output are required, so any printed warning also fails the
  // test.
  EXPECT_EQ(read_file(verify_output), "");
}

}  // namespace
}  // namespace voxal::testing
