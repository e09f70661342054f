/*
 * Keeps the log file name in one global, set by main before any message, and writes each message
 * line to that file and to standard error. log_line formats in two passes: one to measure the
 * text, one to fill a string of exactly that size.
 */
#include "service/service_log.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace voxal::service {

namespace {

constexpr size_t kExtensionLength = 3;
constexpr const char* kDefaultLogFile = "ZOLTService.log";

std::string log_file = kDefaultLogFile;

void write_whole(int fd, const std::string& text) {
  // One write: O_APPEND keeps each message in one piece in the file.
  if (write(fd, text.data(), text.size()) < 0) {
    // Dropped: nothing else can be done with a message that cannot be written.
  }
}

}  // namespace

std::string log_file_path(const std::string& program_path) {
  const size_t size = program_path.size();
  // Example: "/opt/v/voxalserv.bin" gives "/opt/v/voxalserv.log", while "/a./bc" keeps the default
  // because its dot belongs to a folder name.
  if (size > kExtensionLength && program_path[size - kExtensionLength - 1] == '.' &&
      program_path.find('/', size - kExtensionLength) == std::string::npos) {
    return program_path.substr(0, size - kExtensionLength - 1) + ".log";
  }
  return kDefaultLogFile;
}

void set_log_file(std::string path) { log_file = std::move(path); }

void log_message(const std::string& text) {
  const std::string line = text + "\n";
  const int fd = open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd >= 0) {
    write_whole(fd, line);
    close(fd);
  }
  write_whole(STDERR_FILENO, line);
}

void log_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list measuring;
  va_copy(measuring, arguments);
  // A va_list cannot be reused once vsnprintf has consumed it, so the measuring pass uses a copy;
  // a formatting error (negative length) logs an empty line.
  const int length = vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  log_message(text);
}

}  // namespace voxal::service
