// Users (236), User Properties (237), Anonymous User Properties (240) and
// Currently Logged On Users (243).
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "server/console/logic/text_readers.h"
#include "server/console/logic/admin_logic.h"
#include "server/console/logic/user_logic.h"
#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
#include "server/console/qt/dialogs_shared.h"
#include "server/console/qt/widgets.h"

namespace voxal::console {

namespace {

// Shown under the Admin check box in both the user and the anonymous-user properties dialogs.
constexpr const char* kAdminNote = "Installation Admins have unlimited permissions within their Installation only.";

QComboBox* make_level_combo(QWidget* parent) {
  QComboBox* combo = make_combo(parent, kIdLevelCombo);
  // Index 0 holds level 1 and index 4 holds level 5, so level_index values are one below the level
  // number.
  for (int level = 1; level <= 5; ++level) combo->addItem(level_name(level));
  return combo;
}

QLabel* make_note(QWidget* parent) {
  QLabel* note = make_text(parent, 0, kAdminNote);
  note->setWordWrap(true);
  return note;
}

// --- 237 User Properties ---

class UserPropertiesDialog : public ConsoleDialog {
 public:
  UserPropertiesDialog(QWidget* parent, const std::string& installation, const std::optional<std::string>& user)
      : ConsoleDialog(parent, "User Properties", 174, 177, kStrKeywordUsers, "UserProp.txt",
                      {1044, 1045, 1046, 1047, 1048}, CloseBox::kCancel),
        logic_(installation, user) {
    // open() runs first; the widgets take logic_.fields only once the layout is complete. opened_
    // tells UsersDialog whether to run exec.
    opened_ = logic_.open();
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel("Installation:", this), 0, 0);
    layout->addWidget(make_text(this, 1049, plain(installation_label(installation))), 0, 1, 1, 2);
    name_ = make_edit(this, kIdUserName, static_cast<int>(kUserNameLimit));
    layout->addWidget(make_caption(this, "&Username:", name_), 1, 0);
    layout->addWidget(name_, 1, 1, 1, 2);
    password_ = make_edit(this, kIdPassword, static_cast<int>(kPasswordLimit));
    // The password is masked. Show Value shows the current text, including unsaved edits, in a
    // message with no icon.
    password_->setEchoMode(QLineEdit::Password);
    QPushButton* show_value = make_push_button(this, kIdShowValue, "&Show Value");
    layout->addWidget(make_caption(this, "&Password:", password_), 2, 0);
    layout->addWidget(password_, 2, 1);
    layout->addWidget(show_value, 2, 2);
    levels_ = make_level_combo(this);
    layout->addWidget(make_caption(this, "&Initial Permission In New Address Books:", levels_), 3, 0, 1, 3);
    layout->addWidget(levels_, 4, 0, 1, 3);
    admin_ = make_check(this, kIdInstallationAdmin, "Installation &Admin");
    layout->addWidget(admin_, 5, 0, 1, 3);
    layout->addWidget(make_note(this), 6, 0, 1, 3);
    layout->setRowStretch(7, 1);
    layout->addLayout(ok_cancel_help_row(this, [this]() { ok(); }), 8, 0, 1, 3);

    name_->setText(QString::fromStdString(logic_.fields.name));
    password_->setText(QString::fromStdString(logic_.fields.password));
    levels_->setCurrentIndex(logic_.fields.level_index);
    admin_->setChecked(logic_.fields.admin);
    connect(show_value, &QPushButton::clicked, this,
            [this]() { message_presenter().show(this, password_->text(), MessageIcon::kNone); });
  }
  bool opened() const { return opened_; }
  std::string result() const { return logic_.result(); }
  // All four fields are copied into the logic before ok() checks them together.
  void ok() {
    logic_.fields.name = text_of(name_);
    logic_.fields.password = text_of(password_);
    logic_.fields.level_index = levels_->currentIndex();
    logic_.fields.admin = admin_->isChecked();
    carry_out(logic_.ok());
  }

 private:
  UserPropertiesLogic logic_;
  bool opened_ = false;
  QLineEdit* name_;
  QLineEdit* password_;
  QComboBox* levels_;
  QCheckBox* admin_;
};

// --- 240 Anonymous User Properties ---

class AnonymousUserDialog : public ConsoleDialog {
 public:
  AnonymousUserDialog(QWidget* parent, const std::string& installation)
      : ConsoleDialog(parent, "Anonymous User Properties", 174, 113, kStrKeywordUsers, "UserProp.txt", {1047, 1048},
                      CloseBox::kCancel),
        logic_(installation) {
    // As in the user dialog, open() comes first and the caller runs exec only when it succeeded.
    // Only the initial level and the Admin flag can be edited.
    opened_ = logic_.open();
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel("Installation:", this), 0, 0);
    layout->addWidget(make_text(this, 1049, plain(installation_label(installation))), 0, 1);
    levels_ = make_level_combo(this);
    layout->addWidget(make_caption(this, "&Initial Permission In New Address Books:", levels_), 1, 0, 1, 2);
    layout->addWidget(levels_, 2, 0, 1, 2);
    admin_ = make_check(this, kIdInstallationAdmin, "Installation &Admin");
    layout->addWidget(admin_, 3, 0, 1, 2);
    layout->addWidget(make_note(this), 4, 0, 1, 2);
    layout->setRowStretch(5, 1);
    layout->addLayout(ok_cancel_help_row(this, [this]() { ok(); }), 6, 0, 1, 2);
    levels_->setCurrentIndex(logic_.level_index);
    admin_->setChecked(logic_.admin);
  }
  bool opened() const { return opened_; }
  void ok() {
    logic_.level_index = levels_->currentIndex();
    logic_.admin = admin_->isChecked();
    carry_out(logic_.ok());
  }

 private:
  AnonymousUserLogic logic_;
  bool opened_ = false;
  QComboBox* levels_;
  QCheckBox* admin_;
};

// --- 243 Currently Logged On Users ---

// "time : long date" in the user's locale, each part "n/a" when it cannot be
// formatted.
QString logon_time_text(const std::optional<std::tm>& time) {
  // With no time at all, both parts read n/a. std::tm counts years from 1900 and months from 0, so
  // both are shifted before QDate is built; seconds are dropped. Each part is checked on its own:
  // an hour of 25 gives n/a for the time but still shows the date.
  if (!time) return "n/a : n/a";
  const QDate date(time->tm_year + 1900, time->tm_mon + 1, time->tm_mday);
  const QTime clock(time->tm_hour, time->tm_min);
  const QLocale locale = QLocale::system();
  const QString time_text = clock.isValid() ? locale.toString(clock, QLocale::ShortFormat) : "n/a";
  const QString date_text = date.isValid() ? locale.toString(date, QLocale::LongFormat) : "n/a";
  return time_text + " : " + date_text;
}

class LoggedOnUsersDialog : public ConsoleDialog {
 public:
  // A user list with Log Off and Refresh beside it, then a group of eight read-only, selectable
  // labels for the selected user. Every lookup uses the key stored in each list item, not its
  // display text.
  LoggedOnUsersDialog(QWidget* parent, const std::string& installation)
      : ConsoleDialog(parent, "Currently Logged On Users", 288, 259, kStrKeywordUsers, "LogonUser.txt",
                      {1044, 1055, 1056, 1057, 1058, 1059, 1060, 1061, 1062, 1063, 1066}, CloseBox::kDone),
        logic_(installation) {
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel("Installation:", this));
    top->addWidget(make_text(this, 1049, plain(installation_label(installation))), 1);
    layout->addLayout(top);
    auto* middle = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    list_ = make_list(this, kIdUserList, true);
    left->addWidget(make_caption(this, "Logged On &Users:", list_));
    left->addWidget(list_, 1);
    middle->addLayout(left, 1);
    log_off_ = make_push_button(this, kIdLogOff, "&Log Off");
    QPushButton* refresh = make_push_button(this, kIdRefresh, "&Refresh List");
    middle->addLayout(button_column(this, {log_off_, refresh}));
    layout->addLayout(middle, 1);

    auto* group = new QGroupBox("Properties For Selected User:", this);
    auto* grid = new QGridLayout(group);
    // The order of this table fixes the details_ index of each label, 0 to 7, which show_details
    // writes by position. It has exactly eight entries, matching details_.
    const std::pair<int, const char*> labels[] = {{1056, "Logged On At:"},     {1057, "Last Access:"},
                                                   {1058, "Handle:"},           {1059, "Notification IP:"},
                                                   {1060, "Notification Port:"}, {1061, "Open Book:"},
                                                   {1062, "Permissions:"},      {1063, "Client:"}};
    int row = 0;
    for (const auto& [id, text] : labels) {
      grid->addWidget(new QLabel(text, group), row, 0);
      QLabel* value = make_text(group, id);
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      grid->addWidget(value, row, 1);
      details_[row++] = value;
    }
    grid->setColumnStretch(1, 1);
    layout->addWidget(group);

    connect(list_, &QListWidget::currentRowChanged, this, [this]() { show_details(); });
    connect(log_off_, &QPushButton::clicked, this, &LoggedOnUsersDialog::log_off);
    connect(refresh, &QPushButton::clicked, this, [this]() { refill_list(); });
    refill_list();
  }

  void log_off() {
    const QListWidgetItem* item = list_->currentItem();
    if (item == nullptr) return;
    // When the logic reports the log-off failed, the user is asked with kStrNoLongerLoggedOn, and
    // the list is refreshed only on Yes.
    if (logic_.log_off(item->data(Qt::UserRole).toString().toStdString())) {
      refill_list();
      return;
    }
    if (message_presenter().ask_yes_no(this, string_text(kStrNoLongerLoggedOn))) refill_list();
  }

 private:
  // Rebuilds the list and selects the first row when there is one. show_details is also called
  // directly because an empty list emits no row change, and the stale details and the Log Off
  // button would otherwise remain.
  void refill_list() {
    list_->clear();
    for (const LogonEntry& entry : logic_.entries()) {
      auto* item = new QListWidgetItem(plain(entry.text));
      item->setData(Qt::UserRole, plain(entry.key));  // the whole handle, for the lookup
      list_->addItem(item);
    }
    if (list_->count() > 0) list_->setCurrentRow(0);
    show_details();
  }

  // Every label is cleared first, so a failed lookup leaves no values from the previous user. Log
  // Off follows whether any row is current.
  void show_details() {
    for (QLabel* label : details_) label->clear();
    const QListWidgetItem* item = list_->currentItem();
    log_off_->setEnabled(item != nullptr);
    if (item == nullptr) return;
    const std::optional<LogonDetails> details = logic_.details(item->data(Qt::UserRole).toString().toStdString());
    if (!details) return;
    details_[0]->setText(logon_time_text(details->logon_time));
    details_[1]->setText(logon_time_text(details->last_access));
    details_[2]->setText(plain(details->handle));
    details_[3]->setText(plain(details->notification_ip));
    details_[4]->setText(plain(details->notification_port));
    details_[5]->setText(plain(details->open_book));
    details_[6]->setText(plain(details->permission));
    details_[7]->setText(plain(details->client));
  }

  LoggedOnUsersLogic logic_;
  QListWidget* list_;
  QPushButton* log_off_;
  QLabel* details_[8] = {};
};

// --- 236 Users ---

class UsersDialog : public ConsoleDialog {
 public:
  // Beside the installation combo and user list, the button column opens the anonymous-user and
  // logged-on dialogs for the selected installation, along with Add, Edit and Delete. Only Edit
  // and Delete depend on the user selection.
  explicit UsersDialog(QWidget* parent)
      : ConsoleDialog(parent, "Users", 186, 214, kStrKeywordUsers, "Users.txt", {1030, 1031, 1032, 1041, 1044, 1053, 1054},
                      CloseBox::kDone) {
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout();
    installations_ = make_combo(this, kIdInstallationCombo);
    users_ = make_list(this, kIdUserList, true);
    left->addWidget(make_caption(this, "&Installation:", installations_));
    left->addWidget(installations_);
    left->addWidget(make_caption(this, "&Users:", users_));
    left->addWidget(users_, 1);
    layout->addLayout(left, 1);
    QPushButton* anonymous = make_push_button(this, kIdAnonymousButton, "A&nonymous User...");
    QPushButton* logged_on = make_push_button(this, kIdLoggedOnButton, "&Logged On Users...");
    QPushButton* add = make_push_button(this, kIdAddButton, "&Add...");
    edit_ = make_push_button(this, kIdEditButton, "&Edit...");
    delete_ = make_push_button(this, kIdDeleteButton, "Dele&te");
    layout->addLayout(button_column(this, {anonymous, logged_on, add, edit_, delete_}));

    FillInstallationCombo(installations_);
    refill_users();
    connect(installations_, &QComboBox::currentIndexChanged, this, [this]() { refill_users(); });
    connect(users_, &QListWidget::currentRowChanged, this, [this]() { update_buttons(); });
    connect(add, &QPushButton::clicked, this, [this]() { open_properties(std::nullopt); });
    connect(edit_, &QPushButton::clicked, this, [this]() {
      const std::string user = selected_text(users_);
      if (!user.empty()) open_properties(user);
    });
    connect(delete_, &QPushButton::clicked, this, &UsersDialog::remove);
    connect(anonymous, &QPushButton::clicked, this, [this]() {
      std::string installation;
      if (!GetSelectedInstallation(installations_, installation)) return;
      AnonymousUserDialog dialog(this, installation);
      // Runs the dialog only when its logic opened.
      if (dialog.opened()) dialog.exec();
    });
    connect(logged_on, &QPushButton::clicked, this, [this]() {
      std::string installation;
      if (!GetSelectedInstallation(installations_, installation)) return;
      LoggedOnUsersDialog dialog(this, installation);
      dialog.exec();
    });
  }

  // Returns quietly without an installation or user. When the installation has vanished, the
  // installation combo is reloaded before the user list is refilled.
  void remove() {
    std::string installation;
    const std::string user = selected_text(users_);
    if (!GetSelectedInstallation(installations_, installation) || user.empty()) return;
    const Outcome outcome = delete_user_entry(installation, user);
    carry_out(outcome);
    if (outcome.message_id == kStrInstallationNotFound) FillInstallationCombo(installations_);
    refill_users();
  }

 private:
  void open_properties(const std::optional<std::string>& user) {
    std::string installation;
    if (!GetSelectedInstallation(installations_, installation)) return;
    UserPropertiesDialog dialog(this, installation, user);
    // Runs the dialog only when its logic opened. On acceptance the list is reloaded and the entry
    // beginning with the result is selected.
    if (!dialog.opened() || dialog.exec() != QDialog::Accepted) return;
    refill_users();
    select_beginning_with(users_, dialog.result());
  }
  // The list is emptied when no installation is selected. update_buttons follows because the
  // refill can remove the current item.
  void refill_users() {
    std::string installation;
    refill(users_, GetSelectedInstallation(installations_, installation) ? user_names(installation)
                                                                          : std::vector<std::string>{});
    update_buttons();
  }
  void update_buttons() {
    const bool selected = users_->currentItem() != nullptr;
    edit_->setEnabled(selected);
    delete_->setEnabled(selected);
  }

  QComboBox* installations_;
  QListWidget* users_;
  QPushButton* edit_;
  QPushButton* delete_;
};

}  // namespace

// Runs the Users dialog modally; the dialogs it opens run inside it.
void run_users_dialog(QWidget* parent) {
  UsersDialog dialog(parent);
  dialog.exec();
}

}  // namespace voxal::console
