// Screenshots of the main window and every dialog with sample data, for a
// person to look at. Runs only when VOXAL_SCREENSHOT_DIR names a folder (the
// console_screenshots test runs it under Xvfb).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QListWidget>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>

#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
#include "server/console/qt/main_window.h"
#include "server/core/event_log.h"
#include "server/core/text.h"
#include "server/storage/abook_cache.h"
#include "tests/console/widgets/widget_helpers.h"
#include "tests/support/console_fixture.h"

namespace voxal::console {
namespace {

// Builds the sample records and writes a PNG of each window into the folder named by
// VOXAL_SCREENSHOT_DIR.
class Screenshots : public test::ConsoleTest {
 protected:
  void SetUp() override {
    const char* folder = getenv("VOXAL_SCREENSHOT_DIR");
    // The skip comes before ConsoleTest::SetUp and before folder_ is set, so TearDown sees the
    // empty folder_ and undoes nothing that never ran.
    if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "VOXAL_SCREENSHOT_DIR is not set";
    folder_ = folder;
    QDir().mkpath(folder_);
    ConsoleTest::SetUp();
    set_message_presenter(&presenter_);
    set_url_opener(&opener_);
    make_sample_data();
  }
  void TearDown() override {
    if (folder_.isEmpty()) return;
    set_message_presenter(nullptr);
    set_url_opener(nullptr);
    ConsoleTest::TearDown();
  }

  // The sample data is three installations (east with a book quota of 10), three users with admin,
  // edit and view rights, two books, and three global categories that are also attached to "Team".
  // The three logons differ in user and book.
  void make_sample_data() {
    installation("/");
    Installation& east = installation("/east_office");
    east.nBookQuota = 10;
    installation("/west_office");
    add_user("/", "Ann", kPermAdmin);
    add_user("/", "Bob", kPermEdit);
    add_user("/", "carol", kPermView);
    add_book("/", "Team", {"Business, Golf", "Personal", "Business"});
    add_book("/", "Suppliers", {"Business"});
    for (const char* name : {"Business", "Personal", "Golf"}) {
      CategoryEntry entry{};
      copy_field(entry.szName, name);
      entry.bDisplayed = 1;
      voxal::add_global_category(installation("/"), entry, "screenshots");
      AddAbook("/", "Team", false, nullptr)->categories.push_back(entry);
    }
    add_logon("/", "Ann", "Team", true, 4100, kPermAdmin);
    add_logon("/", "Ann", "", false);
    add_logon("/", "", "Suppliers", false);
  }

  void save(QWidget* widget, const QString& name) {
    QTest::qWait(50);  // let it paint
    const QString file = folder_ + "/" + name + ".png";
    // grab() renders the widget into a pixmap. A failed save is reported with the file name but
    // does not stop the remaining shots.
    EXPECT_TRUE(widget->grab().save(file)) << file.toStdString();
  }

  // Opens a dialog with open(), saves it, and runs inside(dialog) before closing it.
  void shoot(const QString& name, const std::function<void()>& open,
             const std::function<void(QWidget*)>& inside = nullptr) {
    // The dialog is saved before inside runs, so each picture shows the dialog as it first opened,
    // before any child dialog or selection.
    run_with_modal(open, [&](QWidget* dialog) {
      save(dialog, name);
      if (inside) inside(dialog);
      close_dialog(dialog);
    });
  }
  // A child dialog opened by a button of parent.
  void shoot_child(const QString& name, QWidget* parent, int button) {
    // parent and button are captured by value because the lambda runs later, inside the nested
    // modal loop.
    shoot(name, [parent, button] { QTest::mouseClick(child<QAbstractButton>(parent, button), Qt::LeftButton); });
  }

  QString folder_;
  RecordingPresenter presenter_;
  RecordingOpener opener_;
};

TEST_F(Screenshots, EveryWindow) {
  MainWindow window(&loop_);
  window.show();
  QCoreApplication::processEvents();
  for (int line = 0; line < 40; ++line) LogEvent("Request from 127.0.0.1: GET /favicon.ico (%d)", line);
  LogCommand("Logon: %s", "/");
  LogCommand("Logon: %s", "/");
  LogCommand("Read Address Book: %s : %s", "/", "Team");
  LogCommand("Add Contact: %s : %s", "/", "Team");
  // Two connections give the statistics labels grouped numbers of several sizes.
  report_connection_statistics(120, 15234, 981234);
  report_connection_statistics(4500, 1200, 5400000);
  window.repaint_lists();
  save(&window, "01_main_window");

  shoot("02_administration_230", [&window] { run_administration_dialog(&window); });
  shoot("03_about_168", [&window] { run_about_dialog(&window); });
  shoot("04_select_installation_246", [&window] { pick_installation(&window); });
  shoot("05_installations_231", [&window] { run_installations_dialog(&window); },
        [this](QWidget* dialog) {
          shoot_child("06_installation_properties_add_232", dialog, 1030);
          // Selecting row 1 makes the edit picture show "/east_office" rather than the default
          // installation.
          child<QListWidget>(dialog, 1033)->setCurrentRow(1);
          shoot_child("07_installation_properties_edit_232", dialog, 1031);
        });
  shoot("08_server_settings_233", [&window] { run_server_settings_dialog(&window); });
  shoot("09_address_books_234", [&window] { run_books_dialog(&window); },
        [this](QWidget* dialog) { shoot_child("10_address_book_name_235", dialog, 1040); });
  shoot("11_permissions_244", [&window] { run_permissions_dialog(&window); },
        [this](QWidget* dialog) { shoot_child("12_permission_245", dialog, 1031); });
  shoot("13_users_236", [&window] { run_users_dialog(&window); },
        [this](QWidget* dialog) {
          // A user is selected first so that the properties button has a record to open.
          child<QListWidget>(dialog, 1044)->setCurrentRow(0);
          shoot_child("14_user_properties_237", dialog, 1031);
          shoot_child("15_anonymous_user_240", dialog, 1053);
          shoot_child("16_logged_on_users_243", dialog, 1054);
        });
  shoot("17_global_categories_238", [&window] { run_global_categories_dialog(&window); },
        [this](QWidget* dialog) { shoot_child("18_installation_category_239", dialog, 1031); });
  shoot("19_book_categories_241", [&window] { run_book_categories_dialog(&window); },
        [this](QWidget* dialog) { shoot_child("20_book_category_242", dialog, 1031); });
  // The 20 files are one per save: the main window plus the nineteen dialogs taken through shoot
  // and shoot_child.
  EXPECT_EQ(QDir(folder_).entryList({"*.png"}).size(), 20);
}

}  // namespace
}  // namespace voxal::console
