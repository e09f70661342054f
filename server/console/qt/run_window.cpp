/*
 * Supplies the Qt side of startup as a WindowConsole: run owns the QApplication and the MainWindow
 * for the length of Qt's loop, and show_warning shows a single warning box. display_available only
 * checks environment variables.
 */
#include "server/console/qt/run_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <cstdlib>

#include "server/console/qt/console_services.h"
#include "server/console/qt/main_window.h"
#include "server/core/event_loop.h"

namespace voxal::console {

namespace {

bool set(const char* variable) {
  // Unset and empty both count as not set.
  const char* value = getenv(variable);
  return value != nullptr && *value != '\0';
}

void run(int argc, char** argv, EventLoop& loop) {
  QApplication application(argc, argv);
  // The window hides on close, so closing the last window must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(program_icon());
  MainWindow window(&loop);
  // The end of the desktop session runs Exit.
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &window,
                   [&window](QSessionManager&) { window.exit_program(); });
  window.show();
  // exec is skipped if Exit already ran, because ending a loop that has not started has no effect.
  if (!window.exited()) QApplication::exec();
}

void show_warning(int argc, char** argv, const char* text) {
  QApplication application(argc, argv);
  ShowTextMessage(nullptr, text, MessageIcon::kWarning);
}

const WindowConsole kWindowConsole{run, show_warning};

}  // namespace

bool display_available() { return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM"); }

const WindowConsole& window_console() { return kWindowConsole; }

}  // namespace voxal::console
