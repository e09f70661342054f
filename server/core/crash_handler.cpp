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

#include "server/core/version.h"

namespace voxal {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
char alternate_stack[64 * 1024];
bool handling = false;

void write_text(int fd, const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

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

}  // namespace

std::string write_crash_report(const char* cause) {
  const char* temporary = getenv("TMPDIR");
  std::string folder = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp");
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "/VOXAL";
  mkdir(folder.c_str(), 0700);
  int major = 0, minor = 0, build = 0;
  get_my_version(major, minor, build);
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char path[512];
  snprintf(path, sizeof path, "%s/VOXAL%d.%d.%d-%04d%02d%02d-%02d%02d%02d.dmp", folder.c_str(), major, minor, build,
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    char line[700];
    snprintf(line, sizeof line, "Program crashed.  Failed to create %s for creating dump.\n", path);
    write_text(STDERR_FILENO, line);
    return "";
  }
  char head[256];
  snprintf(head, sizeof head, "VOXAL %d.%d.%d crash report\nCause: %s\nProcess: %d\nBacktrace:\n", major, minor,
           build, cause, static_cast<int>(getpid()));
  write_text(fd, head);
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, fd);
  close(fd);
  return path;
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
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
  std::set_terminate(on_terminate);
  std::set_new_handler(on_out_of_memory);
}

CCrashHandler::~CCrashHandler() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
  std::set_new_handler(nullptr);
}

}  // namespace voxal
