// The console's main window: event list, "Commands Processed", statistics,
// Start/Stop, Administration, Control Panel, Help, About and Exit, and the
// tray icon. It is the console sink while it lives, and it embeds the
// server's event loop, so the server keeps serving under every dialog.
#pragma once

#include <QPointer>
#include <QWidget>

#include "server/console/logic/main_window_logic.h"
#include "server/core/event_log.h"

class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;

namespace voxal {
class EventLoop;
}

namespace voxal::console {

// Control and command ids of the main window and its tray menu.
enum MainWindowId : int {
  kIdStartStop = 1002,
  kIdTransferRate = 1005,
  kIdReceived = 1006,
  kIdSent = 1007,
  kIdConnections = 1008,
  kIdEventList = 1011,
  kIdAdministration = 1012,
  kIdExit = 1013,
  kIdCommandsList = 1004,
  kIdHelp = 1064,
  kIdAbout = 1065,
  kIdControlPanel = 1066,
  kIdTrayStartStop = 40001,
  kIdTrayRestore = 40032,
  kIdTrayExit = 40034,
};

// The event list and commands list repaint at most this often.
constexpr int kRepaintIntervalMs = 100;

class MainWindow : public QWidget, public ConsoleSink {
 public:
  // loop may be null (tests without a server loop).
  explicit MainWindow(EventLoop* loop);
  ~MainWindow() override;

  // ConsoleSink: recorded now, shown at the next repaint.
  void event_line(const SystemTime& local_time, std::string_view text) override;
  void command_line(std::string_view text) override;
  void connection_closed(uint32_t milliseconds, uint32_t bytes_received, uint32_t bytes_sent) override;

  // The commands.
  void start_stop();
  void administration();
  void about();
  void help();
  void control_panel();
  void restore_window();
  // Stops the server if it runs and ends the program's event loop; the
  // caller writes the settings and the data.
  void exit_program();
  // Starts the server once the window is up (queued at construction).
  void queued_start();

  // Follows the server's state (control signals change it) in the title, the
  // button and the tray menu.
  void sync_running_state();
  // Shows what arrived since the last repaint.
  void repaint_lists();

  const MainWindowLogic& logic() const { return logic_; }
  bool running() const { return running_; }
  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* tray_menu() const { return tray_menu_; }
  bool exited() const { return exited_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build_controls();
  void update_title();
  void hide_window();
  void schedule_repaint();
  void dispatch_server_events();

  EventLoop* loop_;
  MainWindowLogic logic_;
  bool running_ = false;
  bool exited_ = false;
  QPushButton* start_stop_ = nullptr;
  QPushButton* control_panel_ = nullptr;
  QLabel* transfer_rate_ = nullptr;
  QLabel* received_ = nullptr;
  QLabel* connections_ = nullptr;
  QLabel* sent_ = nullptr;
  QListWidget* events_ = nullptr;
  QTreeWidget* commands_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  QAction* tray_start_stop_ = nullptr;
  QTimer* repaint_timer_ = nullptr;
  QSocketNotifier* loop_notifier_ = nullptr;
  uint64_t shown_events_ = 0;
  uint64_t shown_commands_ = 0;
  uint64_t shown_statistics_ = 0;
  ConsoleSink* previous_sink_ = nullptr;
};

// The program's icon (icon 101).
QIcon program_icon();

}  // namespace voxal::console
