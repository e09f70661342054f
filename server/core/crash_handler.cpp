/*
 * Installs process-wide handlers for fatal signals, std::terminate and failed operator new, and
 * routes each of them to crash(), which writes a single report and ends the process with _exit(1).
 * The report folder is used only when it opens as a directory, is not a symbolic link and is owned
 * by the effective user; otherwise the data folder is tried under the same test. Report files are
 * created exclusively, with a numbered suffix when a name is taken. The constructor sets up an
 * alternate signal stack and warms up backtrace() before any handler can fire.
 */
#include "server/core/crash_handler.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "server/core/settings.h"
#include "server/core/version.h"

namespace voxal {

namespace {

// The signals the constructor hooks and the destructor resets to their defaults; SIGTERM and
// SIGINT are not among them.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Handlers run on this stack (SA_ONSTACK), so a crash caused by stack exhaustion still has room to
// write its report.
char alternate_stack[64 * 1024];
// Set by the first crash; a fault raised while the report is being written skips the report and
// goes straight to _exit.
bool handling = false;

// Loops because write may take only part of the text; any error or zero-byte write ends it
// silently, since nothing else is left to report the failure.
void write_text(int fd, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// _exit ends the process without running atexit handlers or static destructors.
[[noreturn]] void crash(const char* cause) {
  if (!handling) {
    handling = true;
    std::string path = write_crash_report(cause);
    if (!path.empty()) {
      char line[600];
      snprintf(line, sizeof line, "VOXAL: Program crashed (%s). Report: %s\n", cause, path.c_str());
      write_text(STDERR_FILENO, line);
    }
  }
  _exit(1);
}

// SA_RESETHAND has already restored the default action, so a second signal of the same kind ends
// the process directly.
void on_fatal_signal(int signal_number) {
  const char* name = "signal";
  switch (signal_number) {
    case SIGSEGV: name = "SIGSEGV"; break;
    case SIGBUS: name = "SIGBUS"; break;
    case SIGFPE: name = "SIGFPE"; break;
    case SIGILL: name = "SIGILL"; break;
    case SIGABRT: name = "SIGABRT"; break;
    default: break;
  }
  crash(name);
}

void on_terminate() { crash("std::terminate"); }

void on_out_of_memory() { crash("out of memory (new-handler)"); }

constexpr int kReportNameAttempts = 20;

// Opens a folder for reports without following a link, and only when it
// belongs to this process's user.
int open_private_folder(const char* path) {
  // O_NOFOLLOW fails when the last path component is a symbolic link, and O_DIRECTORY fails when
  // it is anything but a directory.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

// Creates the report file in the folder; a name already taken (by an older
// report or by anything planted there) moves on to "-2", "-3" and so on.
int create_report_file(int folder_fd, const char* base_name, char* name, size_t name_size) {
  // With base name B this tries B.dmp, then B-2.dmp, B-3.dmp and so on up to B-20.dmp; once all 20
  // are taken it returns -1.
  for (int attempt = 1; attempt <= kReportNameAttempts; ++attempt) {
    if (attempt == 1) {
      snprintf(name, name_size, "%s.dmp", base_name);
    } else {
      snprintf(name, name_size, "%s-%d.dmp", base_name, attempt);
    }
    int fd = openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // With O_CREAT, O_EXCL fails with EEXIST on any existing entry, links included; any other
    // error ends the search and returns that -1.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::string crash_report_folder() {
  const char* temporary = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string folder = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp");
  // Drops one trailing slash but keeps a lone "/", so "/var/tmp/" gives "/var/tmp/VOXAL" and "/"
  // gives "//VOXAL".
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/VOXAL";
}

std::string write_crash_report(const char* cause) {
  const std::string preferred = crash_report_folder();
  // The result is ignored (the folder may already exist); open_private_folder decides whether it
  // is usable.
  mkdir(preferred.c_str(), 0700);
  std::string folder = preferred;
  int folder_fd = open_private_folder(folder.c_str());
  if (folder_fd < 0 && settings().data_folder[0] != '\0') {
    folder = settings().data_folder;
    folder_fd = open_private_folder(folder.c_str());
  }
  int major = 0, minor = 0, build = 0;
  get_my_version(major, minor, build);
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char base_name[128];
  // The time has one-second resolution, so two reports in the same second differ only by their
  // suffix.
  snprintf(base_name, sizeof base_name, "VOXAL%d.%d.%d-%04d%02d%02d-%02d%02d%02d", major, minor, build,
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char name[160] = "";
  int fd = folder_fd < 0 ? -1 : create_report_file(folder_fd, base_name, name, sizeof name);
  if (folder_fd >= 0) close(folder_fd);
  if (fd < 0) {
    char line[700];
    // The message always names the preferred folder, even when the data folder was the one that
    // failed.
    snprintf(line, sizeof line, "Program crashed.  Failed to create %s/%s.dmp for creating dump.\n", preferred.c_str(),
             base_name);
    write_text(STDERR_FILENO, line);
    return "";
  }
  char head[256];
  snprintf(head, sizeof head, "VOXAL %d.%d.%d crash report\nCause: %s\nProcess: %d\nBacktrace:\n", major, minor,
           build, cause, static_cast<int>(getpid()));
  write_text(fd, head);
  void* frames[64];
  // At most 64 frames; backtrace_symbols_fd writes them straight to the descriptor rather than
  // building strings in memory.
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
  return folder + "/" + name;
}

CCrashHandler::CCrashHandler() {
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  // Load the unwinder now: the first backtrace() call may allocate.
  void* warm_up[1];
  backtrace(warm_up, 1);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // SA_RESETHAND restores the default action before the handler runs.
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
  std::set_terminate(on_terminate);
  // A failed operator new calls this handler, which never returns, so the allocation ends the
  // process with a report instead of throwing std::bad_alloc.
  std::set_new_handler(on_out_of_memory);
}

// Only the signals and the new-handler are reset; the terminate handler stays installed.
CCrashHandler::~CCrashHandler() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
  std::set_new_handler(nullptr);
}

}  // namespace voxal
