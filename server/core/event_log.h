// The event log: the only way anything in the server is reported. Lines go to
// EventLog.txt in the data folder (when logging is on) and to the attached
// console sink (the GUI's lists, or standard output when headless). LogEvent
// may be called from any thread; other threads hand their lines to the server
// thread through a pipe that the event loop drains.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/core/clock.h"

namespace voxal {

constexpr int kEventTextSize = 512;  // texts are cut to 511 characters

// What the console (GUI or headless) shows: the event list, the "Commands
// Processed" counts and connection statistics.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void event_line(const SystemTime& local_time, std::string_view text) = 0;
  virtual void command_line(std::string_view text) = 0;
  virtual void connection_closed(uint32_t milliseconds, uint32_t bytes_received, uint32_t bytes_sent) = 0;
};

// Attaches the console (nullptr detaches). Before a console is attached, lines
// only go to the file.
void attach_console_sink(ConsoleSink* sink);
ConsoleSink* console_sink();

void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogCommand(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs "Error: %s : %s : %d" with the operation, the system's text for the
// errno value (white space collapsed) and the value; only with a console.
void LogWinsockError(const char* operation, int error_code);
void LogAllocFailure(const char* label, long long size);

// Hands a closed connection's statistics to the console.
void report_connection_statistics(uint32_t milliseconds, uint32_t bytes_received, uint32_t bytes_sent);

// Identical lines beginning with "Error" that repeat within this window are
// counted instead of written; the count follows as "<line> (repeated %d times)".
constexpr uint32_t kRepeatWindowMs = 1000;
// Writes the pending count of a repeated error line, if any, and forgets it.
void flush_repeated_log_line();
// The same, only once the window of the repeated line has passed (the event
// loop calls it after every round).
void flush_repeated_log_line_if_due();

// True when the "logging" setting is on (EventLog.txt and verbose lines).
bool logging_on();
// Appends raw text to EventLog.txt when logging is on (request and response
// dumps). The file is opened and closed for each call. When the file would
// pass the "log max mb" setting it becomes EventLog.1.txt (replacing the
// older one) and a new EventLog.txt is started.
void append_to_event_log_file(std::string_view text);
// The first line of a request or response dump: "[TAG]{socket} local time".
std::string event_log_block_line(const char* tag, int socket);

// Cross-thread delivery: the thread that calls this becomes the server thread;
// LogEvent from any other thread writes to a pipe whose read end is returned
// by cross_thread_log_fd() and drained by drain_cross_thread_log().
bool bind_event_log_to_this_thread();
int cross_thread_log_fd();
void drain_cross_thread_log();

}  // namespace voxal
