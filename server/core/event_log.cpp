/*
 * Formats event and command lines and writes them to EventLog.txt and to the attached console
 * sink. On the server thread, a line goes straight to log_event_text. On other threads it is
 * encoded as a length-prefixed record and written to a pipe, and drain_cross_thread_log later
 * passes it through the same path. Lines starting with "Error" that repeat within kRepeatWindowMs
 * are counted in the repeated_* state and written out by the flush functions. Until
 * bind_event_log_to_this_thread runs, every caller counts as the server thread.
 */
#include "server/core/event_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "server/core/file_util.h"
#include "server/core/settings.h"
#include "server/core/text.h"

namespace voxal {

namespace {

// Stays nullptr until a sink is attached, and lines then go to the file only.
ConsoleSink* attached_sink = nullptr;
std::thread::id server_thread_id;
bool server_thread_bound = false;
// Read end at index 0, write end at index 1; both are -1 until binding creates the pipe.
int log_pipe[2] = {-1, -1};

// A cross-thread record: 2-byte length then the text; records stay below
// PIPE_BUF so that writes from several threads never interleave.
constexpr size_t kPipeRecordMax = 2 + kEventTextSize;
// The record is 514 bytes; this holds where PIPE_BUF is at least that large (4096 on Linux).
static_assert(kPipeRecordMax <= PIPE_BUF);

void format_text(char (&text)[kEventTextSize], const char* format, va_list arguments) {
  // A negative result means an encoding error, and the text becomes empty.
  int length = vsnprintf(text, sizeof text, format, arguments);
  if (length < 0) text[0] = '\0';
  // vsnprintf already cuts to 511 characters and a NUL.
}

void append_line_to_file(const char* kind, const char* text) {
  if (!logging_on()) return;
  SystemTime now = local_system_time();
  char line[kEventTextSize + 64];
  // The extra 64 bytes cover the kind, the timestamp and the separator, so a 511-character text
  // always fits.
  snprintf(line, sizeof line, "[%s] %02d-%02d-%d %02d:%02d:%02d.%03d - %s\n", kind, now.wMonth, now.wDay,
           now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, text);
  append_to_event_log_file(line);
}

// The error line being counted: its text, when it was last written in full,
// and how often it came again since.
std::string repeated_text;
// The window is measured from the last full write, not from the latest repeat: written at t=0,
// repeats at 500 and 900 ms are counted, and at 1000 ms the count "(repeated 2 times)" is written,
// followed by the line itself.
uint32_t repeated_since = 0;
int repeated_count = 0;

void write_event_text(const char* text) {
  append_line_to_file("EVT", text);
  if (attached_sink != nullptr) attached_sink->event_line(local_system_time(), text);
}

bool on_server_thread() { return !server_thread_bound || std::this_thread::get_id() == server_thread_id; }

void log_event_text(const char* text) {
  // Only texts beginning with "Error" are counted; other lines are written at once and leave a
  // pending count untouched.
  if (strncmp(text, "Error", 5) == 0) {
    const uint32_t now = tick_count();
    if (!repeated_text.empty() && repeated_text == text && now - repeated_since < kRepeatWindowMs) {
      ++repeated_count;
      return;
    }
    // A different error, or the same one after its window, first writes out the pending count.
    flush_repeated_log_line();
    // If the copy fails, the line is still written, but an identical next line is not counted
    // because repeated_text is empty.
    try {
      repeated_text = text;
    } catch (const std::bad_alloc&) {
      repeated_text.clear();
    }
    repeated_since = now;
  }
  write_event_text(text);
}

// Record layout: low length byte, high length byte, then the text without its NUL; 300 characters
// give the bytes 44 and 1.
void hand_to_server_thread(const char* text) {
  unsigned char record[kPipeRecordMax];
  size_t length = strnlen(text, kEventTextSize - 1);
  record[0] = static_cast<unsigned char>(length & 0xFF);
  record[1] = static_cast<unsigned char>(length >> 8);
  memcpy(record + 2, text, length);
  ssize_t written;
  // Only signal interruptions are retried; any other failure drops the line. The write end blocks,
  // so a full pipe holds the writer until the server thread drains it.
  do {
    written = write(log_pipe[1], record, 2 + length);
  } while (written < 0 && errno == EINTR);
}

}  // namespace

void flush_repeated_log_line() {
  if (repeated_count > 0) {
    char line[kEventTextSize];
    char count[40];
    const int count_length = snprintf(count, sizeof count, " (repeated %d times)", repeated_count);
    // The count always shows, even after a text cut to the longest length.
    const int room = static_cast<int>(sizeof line) - 1 - count_length;
    snprintf(line, sizeof line, "%.*s%s", room, repeated_text.c_str(), count);
    repeated_count = 0;
    write_event_text(line);
  }
  // Cleared even when nothing was counted, so the next identical error is written in full and
  // starts a new window.
  repeated_text.clear();
}

void flush_repeated_log_line_if_due() {
  if (repeated_text.empty() || tick_count() - repeated_since < kRepeatWindowMs) return;
  flush_repeated_log_line();
}

void attach_console_sink(ConsoleSink* sink) { attached_sink = sink; }

ConsoleSink* console_sink() { return attached_sink; }

bool logging_on() { return settings().logging != 0; }

void append_to_event_log_file(std::string_view text) {
  if (!logging_on()) return;
  // The path and the limit are read for each call, so a change to the settings applies from the
  // next line.
  std::string path = std::string(settings().data_folder) + "/EventLog.txt";
  FILE* file = fopen(path.c_str(), "a+");
  if (file == nullptr) return;
  const long long limit = static_cast<long long>(settings().log_max_mb) * 1024 * 1024;
  struct stat status {};
  // Only a non-empty file is rotated. With a 1 MiB limit (1,048,576 bytes), a 1,048,000-byte file
  // and a 700-byte line, the total of 1,048,700 is too large and the file is rotated. A single
  // text larger than the limit still goes into the fresh file.
  if (fstat(fileno(file), &status) == 0 && status.st_size > 0 &&
      status.st_size + static_cast<long long>(text.size()) > limit) {
    fclose(file);
    const std::string older = std::string(settings().data_folder) + "/EventLog.1.txt";
    // rename replaces any existing EventLog.1.txt; if it fails, the reopened file is the same one
    // and the text is appended to it.
    rename(path.c_str(), older.c_str());
    file = fopen(path.c_str(), "a+");
    if (file == nullptr) return;
  }
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

std::string event_log_block_line(const char* tag, int socket) {
  SystemTime now = local_system_time();
  char line[96];
  snprintf(line, sizeof line, "[%s]{%d} %02d-%02d-%d %02d:%02d:%02d.%03d\n", tag, socket, now.wMonth, now.wDay,
           now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return line;
}

void LogEvent(const char* format, ...) {
  char text[kEventTextSize];
  va_list arguments;
  va_start(arguments, format);
  format_text(text, format, arguments);
  va_end(arguments);
  if (on_server_thread()) {
    log_event_text(text);
  } else {
    hand_to_server_thread(text);
  }
}

void LogCommand(const char* format, ...) {
  char text[kEventTextSize];
  va_list arguments;
  va_start(arguments, format);
  format_text(text, format, arguments);
  va_end(arguments);
  // No thread routing or repeat counting here: command lines are always written directly.
  append_line_to_file("COM", text);
  if (attached_sink != nullptr) attached_sink->command_line(text);
}

void LogWinsockError(const char* operation, int error_code) {
  // Without a console this returns early, so nothing reaches the file either.
  if (attached_sink == nullptr) return;
  std::string raw = system_error_text(error_code);
  if (raw.size() > 255) raw.resize(255);
  std::string text = collapse_white_space(raw);
  LogEvent("Error: %s : %s : %d", operation, text.c_str(), error_code);
}

void LogAllocFailure(const char* label, long long size) {
  LogEvent("Error: Memory allocation: %s, %lld", label, size);
}

void report_connection_statistics(uint32_t milliseconds, uint32_t bytes_received, uint32_t bytes_sent) {
  if (attached_sink != nullptr) attached_sink->connection_closed(milliseconds, bytes_received, bytes_sent);
}

bool bind_event_log_to_this_thread() {
  // The pipe is created only once; a later call just moves the server-thread role to the calling
  // thread.
  if (log_pipe[0] < 0) {
    if (pipe2(log_pipe, O_CLOEXEC) != 0) return false;
    // Only the server thread reads, and it must never block on it.
    fcntl(log_pipe[0], F_SETFL, fcntl(log_pipe[0], F_GETFL) | O_NONBLOCK);
  }
  server_thread_id = std::this_thread::get_id();
  server_thread_bound = true;
  return true;
}

int cross_thread_log_fd() { return log_pipe[0]; }

void drain_cross_thread_log() {
  if (log_pipe[0] < 0) return;
  // Records are written whole (below PIPE_BUF), so a read of the 2-byte length
  // is always followed by the whole text.
  for (;;) {
    unsigned char head[2];
    // The read end does not block, so an empty pipe returns -1 with EAGAIN here and ends the
    // drain.
    ssize_t got = read(log_pipe[0], head, 2);
    if (got != 2) return;
    size_t length = static_cast<size_t>(head[0]) | (static_cast<size_t>(head[1]) << 8);
    char text[kEventTextSize];
    size_t done = 0;
    while (done < length) {
      ssize_t part = read(log_pipe[0], text + done, length - done);
      if (part <= 0) {
        if (part < 0 && errno == EINTR) continue;
        if (part < 0 && errno == EAGAIN) continue;
        return;
      }
      done += static_cast<size_t>(part);
    }
    // The length is at most 511, so the NUL always fits.
    text[length] = '\0';
    // Drained lines go through the same repeat counting as lines logged on the server thread.
    log_event_text(text);
  }
}

}  // namespace voxal
