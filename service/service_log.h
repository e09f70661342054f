// The wrapper's log. Every message goes to its own log file, opened, written
// with one append and closed again, so that a rotated or removed file is
// simply created anew, and to standard error, which the service manager puts
// in the journal. A message that cannot be written is dropped.
#pragma once

#include <string>

namespace voxal::service {

// The log file of a program: "<path without its extension>.log" when the
// program's file name ends in a three-letter extension, otherwise
// "ZOLTService.log" in the working folder.
std::string log_file_path(const std::string& program_path);

void set_log_file(std::string path);

// Writes one message with a newline; the text is written as it is.
void log_message(const std::string& text);

// Formats one of the wrapper's fixed message texts (always a literal format,
// arguments from outside are only ever %s values) and logs it.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace voxal::service
