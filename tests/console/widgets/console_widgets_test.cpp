// The console's widgets driven as an administrator would, on the offscreen
// platform, against real records in a temporary data folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cstring>
#include <thread>

#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
#include "server/console/qt/main_window.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/settings.h"
#include "server/storage/installations.h"
#include "tests/console/widgets/widget_helpers.h"
#include "tests/support/console_fixture.h"
#include "tests/support/server_process.h"

namespace voxal::console {
namespace {

class ConsoleWidgetTest : public test::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    set_message_presenter(&presenter_);
    set_url_opener(&opener_);
    set_help_folder(VOXAL_HELP_SOURCE);
  }
  // The hooks are removed before the base TearDown because presenter_ and opener_ are destroyed
  // along with the fixture.
  void TearDown() override {
    set_message_presenter(nullptr);
    set_url_opener(nullptr);
    set_help_folder(QString());
    ConsoleTest::TearDown();
  }
  RecordingPresenter presenter_;
  RecordingOpener opener_;
};

TEST_F(ConsoleWidgetTest, MainWindowFollowsTheServer) {
  MainWindow window(&loop_);
  window.show();
  QCoreApplication::processEvents();  // the queued start
  // Controls are found by number: child() looks up the object named "c" followed by the id and
  // flags a missing one.
  auto* start_stop = child<QAbstractButton>(&window, 1002);
  auto* control_panel = child<QAbstractButton>(&window, 1066);
  EXPECT_EQ(window.windowTitle(), "A Kesto Address Book Server (Running)");
  EXPECT_TRUE(control_panel->isEnabled());
  EXPECT_EQ(start_stop->text(), "&Stop Server");
  EXPECT_EQ(start_stop->toolTip(), "Stop the Server");

  // The click stops the server at once: server_running is false right after it, and the title,
  // Control Panel state and tooltip have already changed.
  QTest::mouseClick(start_stop, Qt::LeftButton);
  EXPECT_FALSE(server_running());
  EXPECT_EQ(window.windowTitle(), "A Kesto Address Book Server (Stopped)");
  EXPECT_FALSE(control_panel->isEnabled());
  EXPECT_EQ(start_stop->toolTip(), "Start the Server");
  // The tray menu's texts are refreshed when the menu is about to show, so the test emits that
  // signal before reading action 1.
  emit window.tray_menu()->aboutToShow();
  EXPECT_EQ(window.tray_menu()->actions()[1]->text(), "&Start Server");

  // A control signal (SIGUSR2) starts the server outside the window: the
  // window follows at the next dispatch.
  ASSERT_TRUE(StartServer());
  // StartServer goes around the window, so the window only sees the change when sync_running_state
  // runs.
  window.sync_running_state();
  EXPECT_EQ(window.windowTitle(), "A Kesto Address Book Server (Running)");
  emit window.tray_menu()->aboutToShow();
  EXPECT_EQ(window.tray_menu()->actions()[1]->text(), "&Stop Server");
}

TEST_F(ConsoleWidgetTest, TitleReadsStoppedWhenThePortIsTaken) {
  // Holding the HTTP port with another listener makes the window's queued start fail.
  const int blocker = open_listener(settings().http_port);
  ASSERT_GE(blocker, 0);
  MainWindow window(&loop_);
  QCoreApplication::processEvents();
  // The blocker is released only after processEvents, when the failed start has already run, so
  // the window still reads Stopped.
  close_listener(blocker);
  EXPECT_EQ(window.windowTitle(), "A Kesto Address Book Server (Stopped)");
  EXPECT_FALSE(child<QAbstractButton>(&window, 1066)->isEnabled());
}

TEST_F(ConsoleWidgetTest, EscapeHidesAndTheTrayRestores) {
  MainWindow window(&loop_);
  window.show();
  QCoreApplication::processEvents();
  QTest::keyClick(&window, Qt::Key_Escape);
  // With a tray the window hides; without one it is only minimised, so it
  // can always come back.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    EXPECT_FALSE(window.isVisible());
  } else {
    EXPECT_TRUE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
  }
  // A plain tray click brings the window back both visible and not minimised, whichever way Escape
  // hid it.
  emit window.tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  window.close();  // the close box hides too; the program goes on
  // Closing the window does not end the program, so exited stays false.
  EXPECT_FALSE(window.exited());
}

TEST_F(ConsoleWidgetTest, ListsShowBatchedLinesCountsAndStatistics) {
  MainWindow window(&loop_);
  for (int line = 1; line <= 600; ++line) LogEvent("line %d", line);
  LogCommand("Logon: %s", "/");
  LogCommand("LOGON: %s", "/");
  // This records one 10 ms connection that received 1,234,000 bytes. Label 1006 shows the received
  // total grouped, and label 1008 shows the connection count.
  report_connection_statistics(10, 1234000, 1000);
  window.repaint_lists();
  auto* events = child<QListWidget>(&window, 1011);
  ASSERT_EQ(events->count(), 500);
  EXPECT_TRUE(events->item(0)->text().endsWith("line 600"));
  EXPECT_TRUE(events->item(499)->text().endsWith("line 101"));
  LogEvent("line 601");
  window.repaint_lists();
  EXPECT_EQ(events->count(), 500);
  EXPECT_TRUE(events->item(0)->text().endsWith("line 601"));
  auto* commands = child<QTreeWidget>(&window, 1004);
  // The two Logon lines differ only in case, so they share one row with 2 in its count column.
  ASSERT_EQ(commands->topLevelItemCount(), 1);
  EXPECT_EQ(commands->topLevelItem(0)->text(1), "2");
  EXPECT_EQ(child<QLabel>(&window, 1006)->text(), "1,234,000");
  EXPECT_EQ(child<QLabel>(&window, 1008)->text(), "1");
}

TEST_F(ConsoleWidgetTest, HelpReachesTheOpener) {
  MainWindow window(&loop_);
  // The main window's Help button opens the overview page itself, with no anchor.
  QTest::mouseClick(child<QAbstractButton>(&window, 1064), Qt::LeftButton);
  ASSERT_EQ(opener_.urls.size(), 1u);
  EXPECT_TRUE(opener_.urls[0].endsWith("/doc_overview.html")) << opener_.urls[0].toStdString();

  // In a dialog: the Help button, F1 on a listed control and F1 elsewhere.
  run_with_modal([] { run_administration_dialog(nullptr); },
                 [this](QWidget* dialog) {
                   QTest::mouseClick(child<QAbstractButton>(dialog, 1064), Qt::LeftButton);
                   child<QWidget>(dialog, 1014)->setFocus();
                   QTest::keyClick(dialog, Qt::Key_F1);
                   child<QWidget>(dialog, 1)->setFocus();
                   QTest::keyClick(dialog, Qt::Key_F1);
                   QTest::mouseClick(child<QAbstractButton>(dialog, 1060), Qt::LeftButton);
                   close_dialog(dialog);
                 });
  // Between them, the four actions in the dialog open three more pages, each anchored to a
  // section, and show one popup.
  ASSERT_EQ(opener_.urls.size(), 4u);
  EXPECT_TRUE(opener_.urls[1].endsWith("doc_overview.html#administration")) << opener_.urls[1].toStdString();
  EXPECT_TRUE(opener_.urls[2].endsWith("doc_overview.html#administration"));
  EXPECT_TRUE(opener_.urls[3].endsWith("doc_overview.html#tutorial"));
  ASSERT_EQ(presenter_.popups.size(), 1u);
  EXPECT_EQ(presenter_.popups[0], "Create, edit and delete installations.");

  // Without help files a box says so.
  set_help_folder(QString::fromStdString(path("no-help")));
  QTest::mouseClick(child<QAbstractButton>(&window, 1064), Qt::LeftButton);
  ASSERT_EQ(presenter_.messages.size(), 1u);
  EXPECT_NE(presenter_.messages[0].find("could not be read"), std::string::npos);
}

TEST_F(ConsoleWidgetTest, ServesWhileAModalDialogIsOpen) {
  MainWindow window(&loop_);
  QCoreApplication::processEvents();
  ASSERT_TRUE(server_running());
  const int port = settings().http_port;
  std::string response;
  std::atomic<bool> answered{false};
  run_with_modal([&window] { window.administration(); },
                 [&](QWidget* dialog) {
                   // The client needs its own thread because this thread must keep running the
                   // dialog's event loop for the server to answer.
                   std::thread client([&] {
                     response = testing::exchange(port, "GET /favicon.ico HTTP/1.0\r\n\r\n", 3000);
                     answered = true;
                   });
                   // The dialog's own event loop dispatches the server's events.
                   for (int round = 0; round < 300 && !answered; ++round) {
                     QTest::qWait(10);
                   }
                   // The thread is joined before response is read, so the read never races the
                   // client's write.
                   client.join();
                   close_dialog(dialog);
                 });
  // rfind starting at position 0 only matches at the start, so this checks that the reply begins
  // with an HTTP status line.
  EXPECT_EQ(response.rfind("HTTP/1.", 0), 0u) << response;
}

TEST_F(ConsoleWidgetTest, ARecordDeletedMeanwhileGetsItsString) {
  add_user("/", "Zed");
  run_with_modal([] { run_users_dialog(nullptr); },
                 [](QWidget* dialog) {
                   auto* users = child<QListWidget>(dialog, 1044);
                   ASSERT_EQ(users->count(), 1);
                   EXPECT_TRUE(child<QWidget>(dialog, 1032)->isEnabled());
                   Installation* root = find_installation("/");
                   // The user is removed behind the open dialog, so the list still shows a record
                   // that no longer exists.
                   delete_user(*root, 0);  // through the web pages, say
                   // Acting on the stale entry brings up the "already changed" message, empties
                   // the list and disables the button, instead of working on a missing record.
                   QTest::mouseClick(child<QAbstractButton>(dialog, 1032), Qt::LeftButton);
                   EXPECT_EQ(users->count(), 0);
                   EXPECT_FALSE(child<QWidget>(dialog, 1032)->isEnabled());
                   close_dialog(dialog);
                 });
  ASSERT_EQ(presenter_.messages.size(), 1u);
  EXPECT_EQ(presenter_.messages[0], "This username has already been changed.");
}

TEST_F(ConsoleWidgetTest, ButtonsFollowTheSelection) {
  ASSERT_NE(create_installation("/east", -1, -1, -1, -1, false), nullptr);
  run_with_modal([] { run_installations_dialog(nullptr); },
                 [](QWidget* dialog) {
                   auto* list = child<QListWidget>(dialog, 1033);
                   ASSERT_EQ(list->count(), 2);
                   // The root installation is listed first under a display name, not as "/".
                   EXPECT_EQ(list->item(0)->text(), "<Default Installation>");
                   EXPECT_TRUE(child<QWidget>(dialog, 1031)->isEnabled());
                   // Button 1032 stays disabled while the default installation is selected and
                   // becomes enabled on the "/east" row.
                   EXPECT_FALSE(child<QWidget>(dialog, 1032)->isEnabled());
                   list->setCurrentRow(1);
                   EXPECT_TRUE(child<QWidget>(dialog, 1032)->isEnabled());
                   close_dialog(dialog);
                 });
  add_book("/", "Team");
  run_with_modal([] { run_book_categories_dialog(nullptr); },
                 [](QWidget* dialog) {
                   auto* installations = child<QComboBox>(dialog, 1041);
                   ASSERT_EQ(installations->count(), 2);
                   // Button 1030 follows whether the chosen installation has any book. "/" has
                   // "Team", while "/east" has none.
                   EXPECT_TRUE(child<QWidget>(dialog, 1030)->isEnabled());  // the default installation has a book
                   installations->setCurrentIndex(1);
                   EXPECT_FALSE(child<QWidget>(dialog, 1030)->isEnabled());  // east has none
                   close_dialog(dialog);
                 });
}

TEST_F(ConsoleWidgetTest, DeleteNeedsAClearYesAndEscapeCancelsProperties) {
  ASSERT_NE(create_installation("/east", -1, -1, -1, -1, false), nullptr);
  // A refused question must leave the installation in place. The second click, answered yes,
  // removes it and leaves one row.
  presenter_.answer_yes = false;
  run_with_modal([] { run_installations_dialog(nullptr); },
                 [this](QWidget* dialog) {
                   child<QListWidget>(dialog, 1033)->setCurrentRow(1);
                   QTest::mouseClick(child<QAbstractButton>(dialog, 1032), Qt::LeftButton);
                   EXPECT_NE(find_installation("/east"), nullptr);
                   presenter_.answer_yes = true;
                   QTest::mouseClick(child<QAbstractButton>(dialog, 1032), Qt::LeftButton);
                   EXPECT_EQ(child<QListWidget>(dialog, 1033)->count(), 1);
                   // Add, type a name, then Escape: nothing is created.
                   run_with_modal([dialog] { QTest::mouseClick(child<QAbstractButton>(dialog, 1030), Qt::LeftButton); },
                                  [](QWidget* properties) {
                                    child<QLineEdit>(properties, 1034)->setText("west");
                                    // Typing a name alone does not enable 1037, but clicking 1035
                                    // does.
                                    EXPECT_FALSE(child<QWidget>(properties, 1037)->isEnabled());
                                    child<QAbstractButton>(properties, 1035)->click();
                                    EXPECT_TRUE(child<QWidget>(properties, 1037)->isEnabled());
                                    // Escape cancels the properties dialog, so "/west" is never
                                    // created.
                                    QTest::keyClick(properties, Qt::Key_Escape);
                                  });
                   close_dialog(dialog);
                 });
  // Both Delete clicks asked a question, including the one answered no.
  EXPECT_EQ(presenter_.questions, 2);
  EXPECT_FALSE(exists("east/voxal.kbs"));
  EXPECT_EQ(find_installation("/west"), nullptr);
}

TEST_F(ConsoleWidgetTest, RecordTextsArePlain) {
  // A client address that looks like markup stays text, and the handle
  // shows only its first digits.
  LogonHandle* logon = add_logon("/", "", "", true, 0);
  // Ten bytes copy the nine characters and their terminating nul into the client address field.
  memcpy(logon->block.szClientIP, "<i>ip</i>", 10);
  logon->block.bWantsNotices = 1;
  run_with_modal([] { run_users_dialog(nullptr); },
                 [](QWidget* users) {
                   run_with_modal(
                       [users] { QTest::mouseClick(child<QAbstractButton>(users, 1054), Qt::LeftButton); },
                       [](QWidget* logons) {
                         auto* ip = child<QLabel>(logons, 1059);
                         EXPECT_EQ(ip->text(), "<i>ip</i>");
                         EXPECT_EQ(ip->textFormat(), Qt::PlainText);
                         // The handle label holds exactly 8 characters.
                         EXPECT_EQ(child<QLabel>(logons, 1058)->text().size(), 8);
                         close_dialog(logons);
                       });
                   close_dialog(users);
                 });
}

}  // namespace
}  // namespace voxal::console
