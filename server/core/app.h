// Start-up and exit of the server program: settings, the default
// installation, the event loop with its timers and signals, the console, and
// the Exit command that stops the server and writes everything back.
#pragma once

namespace voxal {

// Runs the server program; returns the process exit code.
int run_server_program(int argc, char** argv);

}  // namespace voxal
