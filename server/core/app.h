// Start-up and exit of the server program: settings, the default
// installation, the event loop with its timers and signals, the console, and
// the Exit command that stops the server and writes everything back.
#pragma once

namespace voxal {

// Blocks the control signals (SIGTERM, SIGINT, SIGHUP: Exit; SIGUSR1: stop
// serving; SIGUSR2: serve again) in the calling thread. main calls it before
// any thread starts, so every thread inherits the mask and the signals reach
// only the event loop's signalfd.
void block_control_signals();

// Runs the server program; returns the process exit code.
int run_server_program(int argc, char** argv);

}  // namespace voxal
