/*
 * Builds the console's main window and ties it to the running server. The window becomes the
 * console sink, so event lines, command lines and closed connections land in logic_; a single-shot
 * timer later copies what changed into the event list, the commands tree and the statistics
 * labels. The server's event loop runs inside Qt's through a socket notifier on the loop's
 * descriptor. running_ is read back from server_running() after each start, stop, dialog and
 * dispatch, and update_title pushes it into the title and buttons. Closing or Escape only hides
 * the window, while exit_program ends Qt's loop.
 */
#include "server/console/qt/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
#include "server/core/connection.h"
#include "server/core/event_loop.h"
#include "server/core/https.h"

// Resources of a static library are registered by hand.
static void register_console_resources() { Q_INIT_RESOURCE(console); }

namespace voxal::console {

namespace {

// Auto-default is turned off so the button is never made the default button when it gets focus.
QPushButton* make_button(QWidget* parent, int id, const QString& text, const QString& tip) {
  auto* button = new QPushButton(text, parent);
  set_control_id(button, id);
  button->setToolTip(tip);
  button->setAutoDefault(false);
  return button;
}

// Statistic fields start at "0" and show right-aligned plain text in a sunken frame at least 110
// pixels wide.
QLabel* make_value(QWidget* parent, int id) {
  auto* label = new QLabel("0", parent);
  set_control_id(label, id);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setTextFormat(Qt::PlainText);
  label->setFrameShape(QFrame::StyledPanel);
  label->setFrameShadow(QFrame::Sunken);
  label->setMinimumWidth(110);
  return label;
}

}  // namespace

QIcon program_icon() {
  // The function-local static runs register_console_resources once, on the first call, before the
  // icon path is looked up among the resources; later calls skip it.
  static const bool registered = (register_console_resources(), true);
  (void)registered;
  return QIcon(":/voxal/icon101.svg");
}

MainWindow::MainWindow(EventLoop* loop) : QWidget(nullptr), loop_(loop) {
  // 1. The window is the console from now on.
  previous_sink_ = console_sink();
  // previous_sink_ was kept just above so the destructor can hand the console back.
  attach_console_sink(this);
  build_controls();
  // 2. Icon and size; centred when first shown.
  setWindowIcon(program_icon());
  // The size is given as 370 by 292 dialog units and turned into pixels for this widget.
  resize(dialog_units_to_pixels(this, 370, 292));
  // 5. Title, button and tooltip.
  update_title();

  // 6. The tray icon and its menu.
  tray_ = new QSystemTrayIcon(program_icon(), this);
  tray_->setToolTip("VOXAL");
  tray_menu_ = new QMenu(this);
  QAction* restore = tray_menu_->addAction("&Restore Window...");
  restore->setData(kIdTrayRestore);
  tray_start_stop_ = tray_menu_->addAction("&Start Server");
  tray_start_stop_->setData(kIdTrayStartStop);
  QAction* exit_action = tray_menu_->addAction("E&xit");
  exit_action->setData(kIdTrayExit);
  connect(restore, &QAction::triggered, this, &MainWindow::restore_window);
  connect(tray_start_stop_, &QAction::triggered, this, &MainWindow::start_stop);
  connect(exit_action, &QAction::triggered, this, &MainWindow::exit_program);
  // The tray entry's text is set each time the menu opens, so it follows running_ without
  // update_title having to touch it.
  connect(tray_menu_, &QMenu::aboutToShow, this,
          [this]() { tray_start_stop_->setText(running_ ? "&Stop Server" : "&Start Server"); });
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a single or double click restores the window; the context-menu click is left to the
    // menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) restore_window();
  });
  // Without a system tray the icon stays hidden, and hide_window minimizes instead of hiding.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();

  repaint_timer_ = new QTimer(this);
  // Single-shot: schedule_repaint starts it only when idle, so a burst of lines within
  // kRepaintIntervalMs ends in one repaint_lists call.
  repaint_timer_->setSingleShot(true);
  repaint_timer_->setInterval(kRepaintIntervalMs);
  connect(repaint_timer_, &QTimer::timeout, this, &MainWindow::repaint_lists);

  // The server's loop runs inside Qt's: whenever its descriptor is readable.
  if (loop_ != nullptr) {
    // The notifier fires while the loop's descriptor is readable, and dispatch_server_events then
    // runs the loop's ready work between Qt events.
    loop_notifier_ = new QSocketNotifier(loop_->fd(), QSocketNotifier::Read, this);
    connect(loop_notifier_, &QSocketNotifier::activated, this, &MainWindow::dispatch_server_events);
  }
  // 9. The server starts once the window is up.
  QTimer::singleShot(0, this, &MainWindow::queued_start);
}

MainWindow::~MainWindow() {
  // The sink is restored only if this window still holds it, so a sink attached later is left in
  // place.
  if (console_sink() == this) attach_console_sink(previous_sink_);
}

void MainWindow::build_controls() {
  auto* layout = new QVBoxLayout(this);

  auto* top = new QHBoxLayout();
  auto* statistics = new QGroupBox("Statistics:", this);
  auto* grid = new QGridLayout(statistics);
  transfer_rate_ = make_value(statistics, kIdTransferRate);
  received_ = make_value(statistics, kIdReceived);
  connections_ = make_value(statistics, kIdConnections);
  sent_ = make_value(statistics, kIdSent);
  grid->addWidget(new QLabel("Transfer Rate", statistics), 0, 0);
  grid->addWidget(transfer_rate_, 0, 1);
  grid->addWidget(new QLabel("Received", statistics), 0, 2);
  grid->addWidget(received_, 0, 3);
  grid->addWidget(new QLabel("Connections", statistics), 1, 0);
  grid->addWidget(connections_, 1, 1);
  grid->addWidget(new QLabel("Sent", statistics), 1, 2);
  grid->addWidget(sent_, 1, 3);
  top->addWidget(statistics, 1);

  auto* buttons = new QGridLayout();
  start_stop_ = make_button(this, kIdStartStop, "&Start Server", "Start the Server");
  auto* administration = make_button(this, kIdAdministration, "&Administration...", "Server Administration");
  control_panel_ = make_button(this, kIdControlPanel, "&Control Panel...", "Open the Control Panel in a Browser Window");
  auto* help_button = make_button(this, kIdHelp, "&Help...", "Open the Online Help");
  auto* about_button = make_button(this, kIdAbout, "A&bout...", "Display Contact and Program Information");
  auto* exit_button = make_button(this, kIdExit, "E&xit", "Quit the Program");
  buttons->addWidget(start_stop_, 0, 0);
  buttons->addWidget(administration, 0, 1);
  buttons->addWidget(control_panel_, 1, 0);
  buttons->addWidget(help_button, 1, 1);
  buttons->addWidget(about_button, 2, 0);
  buttons->addWidget(exit_button, 2, 1);
  top->addLayout(buttons);
  layout->addLayout(top);

  auto* event_group = new QGroupBox("Event Log:", this);
  auto* event_layout = new QVBoxLayout(event_group);
  events_ = new QListWidget(event_group);
  set_control_id(events_, kIdEventList);
  events_->setUniformItemSizes(true);
  event_layout->addWidget(events_);
  // The event log and the commands list share the spare height three to two; the top row keeps its
  // natural height.
  layout->addWidget(event_group, 3);

  auto* command_group = new QGroupBox("Commands Processed:", this);
  auto* command_layout = new QVBoxLayout(command_group);
  commands_ = new QTreeWidget(command_group);
  set_control_id(commands_, kIdCommandsList);
  commands_->setColumnCount(2);
  commands_->setHeaderLabels({"Command", "Count"});
  commands_->setRootIsDecorated(false);
  commands_->setSelectionBehavior(QAbstractItemView::SelectRows);
  commands_->setUniformRowHeights(true);
  commands_->setSortingEnabled(true);
  commands_->sortByColumn(0, Qt::AscendingOrder);
  // Count: the width of "Count" plus one and a half average characters, the
  // edges and one more character; Command takes the rest.
  const QFontMetrics metrics(commands_->font());
  // For example, "Count" 30 pixels wide with an average character of 6 gives 30 + 15 + 4 = 49
  // pixels.
  const int count_width = metrics.horizontalAdvance("Count") + metrics.averageCharWidth() * 5 / 2 + 4;
  int list_width = dialog_units_to_pixels(this, 344, 0).width();
  // A fallback width when the conversion yields nothing usable.
  if (list_width <= 0) list_width = 300;
  const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  commands_->header()->setStretchLastSection(false);
  // Command stretches with the window; Count keeps the width set below.
  commands_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  commands_->setColumnWidth(1, count_width);
  // With a 600-pixel list, a 49-pixel Count and a 17-pixel scroll bar, Command starts at 600 - 49
  // - 4 - 17 = 530 pixels, and never below 50.
  commands_->setColumnWidth(0, std::max(50, list_width - count_width - 4 - scroll_bar));
  command_layout->addWidget(commands_);
  layout->addWidget(command_group, 2);

  connect(start_stop_, &QPushButton::clicked, this, &MainWindow::start_stop);
  connect(administration, &QPushButton::clicked, this, &MainWindow::administration);
  connect(control_panel_, &QPushButton::clicked, this, &MainWindow::control_panel);
  connect(help_button, &QPushButton::clicked, this, &MainWindow::help);
  connect(about_button, &QPushButton::clicked, this, &MainWindow::about);
  connect(exit_button, &QPushButton::clicked, this, &MainWindow::exit_program);
}

void MainWindow::event_line(const SystemTime& local_time, std::string_view text) {
  // Each sink call only records into logic_ and schedules a repaint; no widget is touched here.
  logic_.add_event(local_time, text);
  schedule_repaint();
}

void MainWindow::command_line(std::string_view text) {
  logic_.count_command(text);
  schedule_repaint();
}

void MainWindow::connection_closed(uint32_t milliseconds, uint32_t bytes_received, uint32_t bytes_sent) {
  logic_.connection_closed(milliseconds, bytes_received, bytes_sent);
  schedule_repaint();
}

void MainWindow::schedule_repaint() {
  if (!repaint_timer_->isActive()) repaint_timer_->start();
}

void MainWindow::repaint_lists() {
  const auto& lines = logic_.events();
  // events_added counts every line ever recorded, so the difference to shown_events_ is the number
  // of lines that arrived since the last repaint, which can exceed lines.size().
  const uint64_t fresh = logic_.events_added() - shown_events_;
  if (fresh > 0) {
    events_->setUpdatesEnabled(false);
    // A full reload when every held line is new or when inserting would push the widget past twice
    // kMaxEventLines; otherwise only the new lines are added on top.
    if (fresh >= lines.size() || static_cast<size_t>(events_->count()) + fresh > 2 * kMaxEventLines) {
      QStringList texts;
      texts.reserve(static_cast<qsizetype>(lines.size()));
      for (const std::string& line : lines) texts.append(QString::fromUtf8(line.c_str()));
      events_->clear();
      events_->addItems(texts);
    } else {
      // lines holds the newest first: with fresh = 2, lines[1] is inserted at row 0 and then
      // lines[0], so lines[0] ends on top; the bottom rows are then trimmed to kMaxEventLines.
      for (size_t index = fresh; index-- > 0;) events_->insertItem(0, QString::fromUtf8(lines[index].c_str()));
      while (static_cast<size_t>(events_->count()) > kMaxEventLines) delete events_->takeItem(events_->count() - 1);
    }
    events_->setUpdatesEnabled(true);
    shown_events_ = logic_.events_added();
  }
  if (logic_.commands_changed() != shown_commands_) {
    const auto& rows = logic_.commands();
    // Sorting stays off while items are added and counts changed, otherwise the tree would re-sort
    // and shift the row indexes under the loops.
    commands_->setSortingEnabled(false);
    // Rows are only appended: an item is created for each row past the current item count, in the
    // order of rows, and UserRole stores that row's index because sorting later moves items.
    while (static_cast<size_t>(commands_->topLevelItemCount()) < rows.size()) {
      const CommandRow& row = rows[static_cast<size_t>(commands_->topLevelItemCount())];
      auto* item = new QTreeWidgetItem({QString::fromUtf8(row.text.c_str()), QString()});
      item->setData(0, Qt::UserRole, commands_->topLevelItemCount());
      item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
      commands_->addTopLevelItem(item);
    }
    for (int index = 0; index < commands_->topLevelItemCount(); ++index) {
      QTreeWidgetItem* item = commands_->topLevelItem(index);
      // The row is found by the stored index, not by the item's sorted position.
      const CommandRow& row = rows[static_cast<size_t>(item->data(0, Qt::UserRole).toInt())];
      item->setText(1, QString::number(row.count));
    }
    // Turning sorting back on sorts once by the current sort column.
    commands_->setSortingEnabled(true);
    shown_commands_ = logic_.commands_changed();
  }
  if (logic_.statistics_changed() != shown_statistics_) {
    // The labels are rewritten only when the statistics counter moved since the last repaint.
    const StatisticsTexts texts = logic_.statistics_texts();
    transfer_rate_->setText(QString::fromStdString(texts.transfer_rate));
    received_->setText(QString::fromStdString(texts.received));
    connections_->setText(QString::fromStdString(texts.connections));
    sent_->setText(QString::fromStdString(texts.sent));
    shown_statistics_ = logic_.statistics_changed();
  }
}

void MainWindow::update_title() {
  setWindowTitle(QString::fromStdString(window_title(running_)));
  // The Control Panel button is usable only while the server runs.
  control_panel_->setEnabled(running_);
  start_stop_->setToolTip(running_ ? "Stop the Server" : "Start the Server");
  start_stop_->setText(running_ ? "&Stop Server" : "&Start Server");
}

void MainWindow::sync_running_state() {
  // Returns early when nothing changed, so the call after every dispatch costs little.
  if (server_running() == running_) return;
  running_ = server_running();
  update_title();
}

void MainWindow::start_stop() {
  if (running_) {
    StopServer();
  } else {
    StartServer();  // a failure leaves the window stopped; the reason is in the event list
  }
  // The state is read back rather than flipped, since a start can fail.
  running_ = server_running();
  update_title();
}

void MainWindow::queued_start() {
  if (loop_ == nullptr) return;  // a window without the server's loop serves nothing
  // exited_ stops a start after Exit already ran; an already running server is left as it is.
  if (!exited_ && !server_running()) StartServer();
  running_ = server_running();
  update_title();
}

void MainWindow::administration() {
  run_administration_dialog(this);
  sync_running_state();  // Server Settings may have restarted the server
}

void MainWindow::about() { run_about_dialog(this); }

void MainWindow::help() { ShowHelpTopic(); }

void MainWindow::control_panel() {
  // Guards direct calls; the button is disabled in this state as well.
  if (!running_) return;
  const std::optional<std::string> address =
      control_panel_address(IsHttpsRunning(), [this]() { return pick_installation(this); });
  if (address) OpenUrl(nullptr, QString::fromStdString(*address));
}

void MainWindow::restore_window() {
  // showNormal first so a minimized window comes back at its normal size, then it is raised and
  // given focus.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::hide_window() {
  // Without a tray there would be no way back from a hidden window.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    hide();
  } else {
    showMinimized();
  }
}

void MainWindow::exit_program() {
  // Runs once: a second request, such as the session end after the Exit button, returns at once.
  if (exited_) return;
  exited_ = true;
  if (server_running()) StopServer();
  running_ = false;
  // The timer and the notifier are stopped so no repaint or server dispatch runs while Qt's loop
  // winds down.
  repaint_timer_->stop();
  if (loop_notifier_ != nullptr) loop_notifier_->setEnabled(false);
  tray_->hide();
  // Only asks Qt's loop to end; exec then returns in the caller, which still owns the window.
  QCoreApplication::exit(0);
}

void MainWindow::dispatch_server_events() {
  // The loop's ready handlers may start or stop the server and call the sink; afterwards the
  // window catches up with the server's state and leaves when the loop is stopping.
  loop_->dispatch_ready();
  sync_running_state();
  if (loop_->stopping()) exit_program();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The close is always refused, so the window is never destroyed by closing; after Exit it is not
  // even hidden.
  event->ignore();
  if (!exited_) hide_window();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  // Escape hides the window like a close; every other key goes to QWidget.
  if (event->key() == Qt::Key_Escape) {
    hide_window();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace voxal::console
