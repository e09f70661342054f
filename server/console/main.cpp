// The server program with its console window: headless with --headless, or
// when no display can be found.
#include <cstdio>
#include <cstring>

#include "server/console/qt/run_window.h"
#include "server/core/app.h"

int main(int argc, char** argv) {
  voxal::block_control_signals();
  bool headless = false;
  for (int index = 1; index < argc; ++index) {
    if (strcmp(argv[index], "--headless") == 0) headless = true;
  }
  if (!headless && !voxal::console::display_available()) {
    fprintf(stderr, "voxal: no display found (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); running headless\n");
    headless = true;
  }
  return voxal::run_server_program(argc, argv, headless ? nullptr : &voxal::console::window_console());
}
