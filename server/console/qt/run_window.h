// Starting the console: whether a display can be used, the window run around
// the server's event loop, and the warning box of a second instance.
#pragma once

#include "server/core/app.h"

namespace voxal::console {

// True when DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set: without one
// Qt cannot start and the program runs headless instead.
bool display_available();

// The window console for run_server_program.
const WindowConsole& window_console();

}  // namespace voxal::console
