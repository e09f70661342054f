// Crash reports: fatal signals, std::terminate and the new-handler write a
// text report (signal, version, backtrace) to $TMPDIR/VOXAL/ and end the
// process with exit code 1. SIGTERM and SIGINT are not crashes.
#pragma once

#include <string>

namespace voxal {

class CCrashHandler {
 public:
  CCrashHandler();   // installs the handlers for the whole process
  ~CCrashHandler();  // restores the default behaviour
  CCrashHandler(const CCrashHandler&) = delete;
  CCrashHandler& operator=(const CCrashHandler&) = delete;
};

// Writes a report for the named cause and returns its path ("" on failure).
std::string write_crash_report(const char* cause);

}  // namespace voxal
