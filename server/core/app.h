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

class EventLoop;

// A console window, supplied by the program's entry point: the core itself
// knows no widget toolkit.
struct WindowConsole {
  // Shows the window and serves until Exit (or a stop signal): the window
  // becomes the console sink, embeds the loop and starts the server itself
  // once it is up. Returns when the program should end.
  void (*run)(int argc, char** argv, EventLoop& loop);
  // Shows a warning in a message box before any window exists.
  void (*show_warning)(int argc, char** argv, const char* text);
};

// Runs the server program; returns the process exit code. Without a window
// the program runs headless (event lines on standard output).
int run_server_program(int argc, char** argv, const WindowConsole* window = nullptr);

// The lock that keeps a second server off the same data folder: an flock on
// "voxal.pid" in the folder. Returns the open descriptor, or -1 when another
// process holds it (errno EWOULDBLOCK) or the file cannot be opened.
int take_data_folder_lock(const char* data_folder);

}  // namespace voxal
