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

// $TMPDIR/VOXAL (default /tmp/VOXAL): where reports go. The folder is made
// with mode 0700 and used only when it is no link and belongs to this user;
// otherwise reports go to the data folder (under the same rule) or only to
// standard error.
std::string crash_report_folder();

// Writes a report for the named cause and returns its path ("" on failure).
// Report files are always new files: an existing name, a planted link
// included, gets a "-2", "-3"... suffix instead.
std::string write_crash_report(const char* cause);

}  // namespace voxal
