// Console benchmark: 100,000 event lines through the main window (offscreen
// unless QT_QPA_PLATFORM says otherwise) against the headless console writing
// the same lines to /dev/null. A 10 ms timer measures how long the window's
// event loop is held up; the list must show the newest 500 lines.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "server/console/qt/main_window.h"
#include "server/core/event_log.h"
#include "server/core/headless_console.h"

using namespace voxal;

namespace {

constexpr int kLines = 100000;
constexpr int kLinesPerRound = 200;  // lines logged between two turns of the event loop

double headless_ms() {
  FILE* null_output = fopen("/dev/null", "w");
  HeadlessConsole console(null_output);
  attach_console_sink(&console);
  const auto start = std::chrono::steady_clock::now();
  for (int line = 0; line < kLines; ++line) LogEvent("Request from 127.0.0.1: GET /favicon.ico (%d)", line);
  console.flush();
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  attach_console_sink(nullptr);
  fclose(null_output);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const double headless = headless_ms();

  QApplication application(argc, argv);
  console::MainWindow window(nullptr);
  window.show();
  QApplication::processEvents();

  QElapsedTimer since_tick;
  qint64 longest_gap = 0;
  QTimer ticker;
  ticker.setInterval(10);
  QObject::connect(&ticker, &QTimer::timeout, [&]() {
    if (since_tick.isValid()) longest_gap = std::max(longest_gap, since_tick.elapsed());
    since_tick.restart();
  });

  // The lines arrive in rounds, with the window's event loop turning in
  // between as it does while the server serves.
  QElapsedTimer total;
  ticker.start();
  total.start();
  for (int logged = 0; logged < kLines;) {
    for (int line = 0; line < kLinesPerRound && logged < kLines; ++line, ++logged) {
      LogEvent("Request from 127.0.0.1: GET /favicon.ico (%d)", logged);
    }
    QApplication::processEvents();
  }
  window.repaint_lists();
  QApplication::processEvents();
  const double windowed = static_cast<double>(total.nsecsElapsed()) / 1e6;

  auto* list = window.findChild<QListWidget*>("c1011");
  const int shown = list != nullptr ? list->count() : -1;
  const bool newest_first = list != nullptr && list->count() > 0 && list->item(0)->text().endsWith("(99999)");
  printf("event flood, %d lines, headless console to /dev/null: %8.1f ms\n", kLines, headless);
  printf("event flood, %d lines, console window:                %8.1f ms\n", kLines, windowed);
  printf("ratio (target at most 1.5x):                              %8.2f\n", windowed / headless);
  printf("longest wait of a 10 ms timer (target at most 50 ms):     %8lld ms\n", static_cast<long long>(longest_gap));
  printf("lines shown: %d (newest first: %s)\n", shown, newest_first ? "yes" : "no");
  return 0;
}
