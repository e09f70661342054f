// Administration (230), About (168), Select Installation To View (246),
// Installation Management (231), Installation Properties (232) and Server
// Settings (233).
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <unistd.h>

#include "server/console/logic/admin_logic.h"
#include "server/console/logic/main_window_logic.h"
#include "server/console/logic/text_readers.h"
#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
#include "server/console/qt/main_window.h"
#include "server/console/qt/widgets.h"
#include "server/core/https.h"
#include "server/core/settings.h"

namespace voxal::console {

namespace {

// The stretch comes first, so the buttons sit at the right edge in the order given. The row has no
// parent until it is added to a layout.
QHBoxLayout* button_row(std::initializer_list<QWidget*> buttons) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  for (QWidget* button : buttons) row->addWidget(button);
  return row;
}

// --- 230 Administration ---

class AdministrationDialog : public ConsoleDialog {
 public:
  explicit AdministrationDialog(QWidget* parent)
      : ConsoleDialog(parent, "Administration", 316, 169, kStrKeywordAdministration, "Admin.txt",
                      {1014, 1015, 1018, 1019, 1020, 1023, 1024, 1060}, CloseBox::kDone) {
    auto* layout = new QVBoxLayout(this);
    auto* groups = new QHBoxLayout();
    // Buttons and actions are paired by position, so each call must pass lists of equal length.
    auto group = [this](const QString& title, std::initializer_list<std::pair<int, const char*>> buttons,
                        std::initializer_list<void (*)(QWidget*)> actions) {
      auto* box = new QGroupBox(title, this);
      auto* column = new QVBoxLayout(box);
      auto action = actions.begin();
      for (const auto& [id, text] : buttons) {
        QPushButton* button = make_push_button(box, id, text);
        void (*run)(QWidget*) = *action++;
        // Each entry point receives this dialog as parent, so the nested dialog is modal over the
        // hub and its exec() runs a nested event loop.
        connect(button, &QPushButton::clicked, this, [this, run]() { run(this); });
        column->addWidget(button);
      }
      column->addStretch(1);
      return box;
    };
    groups->addWidget(group("Server Administration:", {{1014, "&Installations..."}, {1015, "&Settings..."}},
                            {run_installations_dialog, run_server_settings_dialog}));
    groups->addWidget(group("Installation Administration:",
                            {{1018, "&Address Books..."}, {1019, "&Users..."}, {1020, "&Global Categories..."}},
                            {run_books_dialog, run_users_dialog, run_global_categories_dialog}));
    groups->addWidget(group("Address Book Administration:", {{1023, "&Permissions..."}, {1024, "&Categories..."}},
                            {run_permissions_dialog, run_book_categories_dialog}));
    layout->addLayout(groups, 1);
    // Done accepts, and so do the close box and Escape through CloseBox::kDone.
    QPushButton* done = make_push_button(this, 1, "&Done");
    done->setDefault(true);
    QPushButton* tutorial = make_push_button(this, 1060, "&Tutorial...");
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    // The tutorial help is owned by the hub's parent, like the Help button's help.
    connect(tutorial, &QPushButton::clicked, this, [this]() { ShowHelpKeyword(parentWidget(), kStrKeywordTutorial); });
    // help_button() creates the button as a child of this dialog at this point.
    layout->addLayout(button_row({done, tutorial, help_button()}));
  }
};

// --- 168 About ---

// The title area: the product name painted twice, a shadow offset by two
// pixels and the text in brown on top.
class AboutTitle : public QWidget {
 public:
  explicit AboutTitle(QWidget* parent) : QWidget(parent) {
    set_control_id(this, 1052);
    setMinimumHeight(48);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QFont font("Arial", 16, QFont::Bold);
    painter.setFont(font);
    const QString text = "A Kesto Address Book Server";
    painter.setPen(palette().color(QPalette::Dark));
    // The shadow uses the palette's Dark colour, so it follows the current style. The brown text
    // drawn after it lands on top.
    painter.drawText(rect().translated(2, 2), Qt::AlignCenter, text);
    painter.setPen(QColor(128, 64, 0));
    painter.drawText(rect(), Qt::AlignCenter, text);
  }
};

class AboutDialog : public ConsoleDialog {
 public:
  explicit AboutDialog(QWidget* parent)
      : ConsoleDialog(parent, "About Kesto Address Book Server", 306, 106, kStrKeywordContact, QString(), {},
                      CloseBox::kDone) {
    auto* layout = new QVBoxLayout(this);
    auto* frame = new QFrame(this);
    set_control_id(frame, 1056);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* inner = new QHBoxLayout(frame);
    auto* icon = new QLabel(frame);
    icon->setPixmap(program_icon().pixmap(48, 48));
    inner->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->addWidget(new AboutTitle(frame));
    auto* platform = make_text(frame, 0, "For Linux");
    platform->setAlignment(Qt::AlignCenter);
    texts->addWidget(platform);
    auto* version = make_text(frame, 1053, QString::fromStdString(version_text()));
    version->setAlignment(Qt::AlignCenter);
    texts->addWidget(version);
    inner->addLayout(texts, 1);
    layout->addWidget(frame);
    QPushButton* ok = make_push_button(this, 1, "&OK");
    ok->setDefault(true);
    QPushButton* visit = make_push_button(this, 1051, "&Visit Web");
    QPushButton* contact = make_push_button(this, 1055, "&Contact...");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(visit, &QPushButton::clicked, this,
            [this]() { OpenUrl(this, QString::fromStdString(visit_web_address(IsHttpsRunning()))); });
    // Unlike the Help button, this help is owned by the About dialog itself.
    connect(contact, &QPushButton::clicked, this, [this]() { ShowHelpKeyword(this, kStrKeywordContact); });
    layout->addLayout(button_row({ok, visit, contact}));
  }
};

// --- 246 Select Installation To View ---

class InstallationPickerDialog : public ConsoleDialog {
 public:
  explicit InstallationPickerDialog(QWidget* parent)
      : ConsoleDialog(parent, "Select Installation To View", 170, 62, kStrKeywordInstallations,
                      "InstallPicker.txt", {kIdInstallationCombo}, CloseBox::kCancel) {
    auto* layout = new QVBoxLayout(this);
    combo_ = make_combo(this, kIdInstallationCombo);
    // Filled once at construction, so installations added elsewhere later do not appear.
    refill(combo_, installation_display_names());
    auto* row = new QHBoxLayout();
    row->addWidget(make_caption(this, "&Installation:", combo_));
    row->addWidget(combo_, 1);
    layout->addLayout(row);
    QPushButton* ok = make_push_button(this, 1, "OK");
    ok->setDefault(true);
    QPushButton* cancel = make_push_button(this, 2, "Cancel");
    connect(ok, &QPushButton::clicked, this, &InstallationPickerDialog::ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addLayout(button_row({ok, cancel, help_button()}));
  }

  void ok() {
    // With no selection (index -1) OK does nothing and the dialog stays open. The same holds for
    // the close box.
    if (combo_->currentIndex() < 0) return;
    // The combo shows display names, so the name is converted back before it is returned.
    chosen = installation_from_display(selected_text(combo_));
    accept();
  }
  std::optional<std::string> chosen;

 protected:
  // The close box counts as OK here.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    // The close event is ignored and ok() decides. With an empty combo the window therefore stays
    // open.
    ok();
  }

 private:
  QComboBox* combo_;
};

// --- 232 Installation Properties ---

class InstallationPropertiesDialog : public ConsoleDialog {
 public:
  InstallationPropertiesDialog(QWidget* parent, const std::optional<std::string>& display)
      : ConsoleDialog(parent, "Installation Properties", 191, 211, kStrKeywordInstallations, "InstProp.txt",
                      {1034, 1035, 1036, 1037, 1061, 1062, 1063, 1070}, CloseBox::kCancel) {
    // Records whether the logic could open the installation; run_installation_properties skips
    // exec() when it could not.
    opened_ = logic_.open(display, local_today());
    auto* layout = new QVBoxLayout(this);
    name_ = make_edit(this, kIdInstallationName, static_cast<int>(kInstallationNameLimit));
    layout->addWidget(make_caption(this, "Installation &Name:", name_));
    layout->addWidget(name_);

    auto* quota_group = new QGroupBox("Address Book Quota:", this);
    auto* quota_layout = new QGridLayout(quota_group);
    limit_ = make_radio(quota_group, kIdLimitTo, "&Limit to");
    unlimited_ = make_radio(quota_group, kIdUnlimited, "&Unlimited");
    quota_ = new StepperEdit(quota_group, kIdQuota, 1, 999, static_cast<int>(kQuotaTextLimit));
    // The validator is removed, so the quota text reaches fields.quota exactly as typed when OK is
    // pressed.
    quota_->edit()->setValidator(nullptr);
    quota_layout->addWidget(limit_, 0, 0);
    quota_layout->addWidget(quota_, 0, 1);
    quota_layout->addWidget(new QLabel("Address Books", quota_group), 0, 2);
    quota_layout->addWidget(unlimited_, 1, 0);
    // Exclusive button groups make exactly one radio checked per pair. They are parented to the
    // dialog so they live as long as it does.
    auto* quota_buttons = new QButtonGroup(this);
    quota_buttons->addButton(limit_);
    quota_buttons->addButton(unlimited_);
    layout->addWidget(quota_group);

    auto* expiry_group = new QGroupBox("Expiration Date:", this);
    auto* expiry_layout = new QGridLayout(expiry_group);
    expires_ = make_radio(expiry_group, kIdExpiresOn, "&Expires On:");
    never_ = make_radio(expiry_group, kIdNeverExpires, "Ne&ver Expires");
    date_ = new QDateEdit(expiry_group);
    set_control_id(date_, kIdExpiryDate);
    date_->setCalendarPopup(true);
    // Uses the system locale's short date format.
    date_->setDisplayFormat(QLocale::system().dateFormat(QLocale::ShortFormat));
    expiry_layout->addWidget(expires_, 0, 0);
    expiry_layout->addWidget(date_, 0, 1);
    expiry_layout->addWidget(never_, 1, 0);
    auto* expiry_buttons = new QButtonGroup(this);
    expiry_buttons->addButton(expires_);
    expiry_buttons->addButton(never_);
    layout->addWidget(expiry_group);

    auto* properties = new QGroupBox("Properties", this);
    auto* properties_layout = new QVBoxLayout(properties);
    hide_about_ = make_check(properties, kIdHideAbout, "Hide \"&About\" Info On Admin Page Footers");
    properties_layout->addWidget(hide_about_);
    layout->addWidget(properties);

    QPushButton* ok = make_push_button(this, 1, "OK");
    ok->setDefault(true);
    QPushButton* cancel = make_push_button(this, 2, "Cancel");
    connect(ok, &QPushButton::clicked, this, &InstallationPropertiesDialog::ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addLayout(button_row({ok, cancel, help_button()}));

    const auto& fields = logic_.fields;
    name_->setText(QString::fromStdString(fields.name));
    name_->setEnabled(fields.name_enabled);
    (fields.unlimited ? unlimited_ : limit_)->setChecked(true);
    quota_->edit()->setText(QString::fromStdString(fields.quota));
    (fields.never_expires ? never_ : expires_)->setChecked(true);
    date_->setDate(QDate(fields.expiry.year, fields.expiry.month, fields.expiry.day));
    hide_about_->setChecked(fields.hide_about);
    // Every radio reports toggles, so the enabled states follow any change in either pair.
    for (QRadioButton* radio : {limit_, unlimited_, expires_, never_}) {
      connect(radio, &QRadioButton::toggled, this, &InstallationPropertiesDialog::update_enabled);
    }
    // Sets the enabled states once for the loaded values, since setChecked above ran before the
    // connections existed.
    update_enabled();
  }

  bool opened() const { return opened_; }

  // Copies every widget back into logic_.fields, then lets the logic judge them. carry_out shows
  // any message and either ends the dialog or keeps it open and focuses the control the outcome
  // names.
  void ok() {
    auto& fields = logic_.fields;
    fields.name = text_of(name_);
    fields.unlimited = unlimited_->isChecked();
    fields.quota = text_of(quota_->edit());
    fields.never_expires = never_->isChecked();
    const QDate date = date_->date();
    // CalendarDate takes month, day, year in that order. An invalid QDate is stored as {0, 0, 0}.
    fields.expiry = date.isValid() ? CalendarDate{date.month(), date.day(), date.year()} : CalendarDate{0, 0, 0};
    fields.hide_about = hide_about_->isChecked();
    carry_out(logic_.ok());
  }

 private:
  void update_enabled() {
    // The quota is editable only for "Limit to", and the date only for "Expires On".
    quota_->setEnabled(!unlimited_->isChecked());
    date_->setEnabled(!never_->isChecked());
  }

  InstallationPropertiesLogic logic_;
  bool opened_ = false;
  QLineEdit* name_;
  QRadioButton* limit_;
  QRadioButton* unlimited_;
  StepperEdit* quota_;
  QRadioButton* expires_;
  QRadioButton* never_;
  QDateEdit* date_;
  QCheckBox* hide_about_;
};

// True only when the installation opened and the dialog was accepted, which callers take as the
// cue to refill their list.
bool run_installation_properties(QWidget* parent, const std::optional<std::string>& display) {
  InstallationPropertiesDialog dialog(parent, display);
  if (!dialog.opened()) return false;
  return dialog.exec() == QDialog::Accepted;
}

// --- 231 Installation Management ---

class InstallationsDialog : public ConsoleDialog {
 public:
  explicit InstallationsDialog(QWidget* parent)
      : ConsoleDialog(parent, "Installation Management", 186, 158, kStrKeywordInstallations, "Installations.txt",
                      {1030, 1031, 1032, 1033}, CloseBox::kDone) {
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout();
    list_ = make_list(this, kIdInstallationList, false);
    left->addWidget(make_caption(this, "&Installations:", list_));
    left->addWidget(list_, 1);
    layout->addLayout(left, 1);
    auto* buttons = new QVBoxLayout();
    add_ = make_push_button(this, kIdAddButton, "&Add...");
    edit_ = make_push_button(this, kIdEditButton, "&Edit...");
    delete_ = make_push_button(this, kIdDeleteButton, "Dele&te");
    QPushButton* done = make_push_button(this, 1, "&Done");
    done->setDefault(true);
    for (QWidget* button : {static_cast<QWidget*>(add_), static_cast<QWidget*>(edit_),
                            static_cast<QWidget*>(delete_), help_button(), static_cast<QWidget*>(done)}) {
      buttons->addWidget(button);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // The Edit and Delete states follow the selected row.
    connect(list_, &QListWidget::currentRowChanged, this, &InstallationsDialog::update_buttons);
    connect(add_, &QPushButton::clicked, this, [this]() {
      // nullopt opens the properties dialog for a new installation.
      if (run_installation_properties(this, std::nullopt)) refill_list();
    });
    connect(edit_, &QPushButton::clicked, this, [this]() {
      const std::string display = selected_text(list_);
      // An empty selection opens nothing.
      if (!display.empty() && run_installation_properties(this, display)) refill_list();
    });
    connect(delete_, &QPushButton::clicked, this, &InstallationsDialog::remove);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    refill_list();
  }

  void remove() {
    // The question runs a nested event loop, which is why the selection is read only afterwards.
    if (!message_presenter().ask_yes_no(this, string_text(kStrConfirmDeleteInstallation))) return;
    // Taken after the question: the list may have been refilled meanwhile.
    const std::string display = selected_text(list_);
    // Row 0 is never removed here, whatever state the Delete button shows.
    if (display.empty() || list_->currentRow() == 0) return;
    carry_out(logic_.remove(display));
    // Refilled after every removal attempt, so the list shows the logic's current entries either
    // way.
    refill_list();
  }

 private:
  void refill_list() {
    // The logic reloads its entries first, and the widget is then filled from them. Button states
    // are updated because refilling can change the current row.
    logic_.refill();
    refill(list_, logic_.entries());
    update_buttons();
  }
  void update_buttons() {
    // Gives -1 when no item is current. The logic decides from the row alone, so both buttons
    // follow the same index.
    const int selected = list_->currentItem() != nullptr ? list_->currentRow() : -1;
    edit_->setEnabled(InstallationManagementLogic::edit_enabled(selected));
    delete_->setEnabled(InstallationManagementLogic::delete_enabled(selected));
  }

  InstallationManagementLogic logic_;
  QListWidget* list_;
  QPushButton* add_;
  QPushButton* edit_;
  QPushButton* delete_;
};

// --- 233 Server Settings ---

class ServerSettingsDialog : public ConsoleDialog {
 public:
  explicit ServerSettingsDialog(QWidget* parent)
      : ConsoleDialog(parent, "Server Settings", 241, 322, kStrKeywordServerSettings, "Settings.txt",
                      {1009, 1027, 1028, 1039, 1040, 1071, 1072, 1074, 1075, 1076, 1077, 1078, 1079, 1080, 1081},
                      CloseBox::kCancel) {
    // Loads the current settings into logic_.fields before any widget is filled from them.
    logic_.open();
    auto* layout = new QVBoxLayout(this);

    auto* service = new QGroupBox("Run As Service:", this);
    auto* service_layout = new QGridLayout(service);
    QPushButton* install = make_push_button(service, kIdInstallService, "&Install As Service");
    QPushButton* uninstall = make_push_button(service, kIdUninstallService, "&Uninstall Service");
    auto* note = make_text(service, 0,
                           "You can optionally run the Kesto Server as a service.  This allows the server to run "
                           "even if nobody is logged on.  After installation, the service will start the next time "
                           "you reboot, or use the Service Control Panel to start it.  The service uses "
                           "/etc/voxal/voxal.conf and /var/lib/voxal.");
    note->setWordWrap(true);
    service_layout->addWidget(install, 0, 0);
    service_layout->addWidget(uninstall, 1, 0);
    service_layout->addWidget(note, 0, 1, 3, 1);
    layout->addWidget(service);

    auto* middle = new QHBoxLayout();
    auto* port_group = new QGroupBox("HTTP &Port:", this);
    auto* port_layout = new QVBoxLayout(port_group);
    // Both port fields use the same range, 1 to 49151.
    http_port_ = new StepperEdit(port_group, kIdHttpPort, kMinPortValue, kMaxPortValue, static_cast<int>(kPortTextLimit));
    port_layout->addWidget(http_port_);
    middle->addWidget(port_group);
    auto* logging_group = new QGroupBox("Logging:", this);
    auto* logging_layout = new QHBoxLayout(logging_group);
    logging_ = make_check(logging_group, kIdLogging, "&Enable Logging");
    view_log_ = make_push_button(logging_group, kIdViewLog, "&View Log");
    logging_layout->addWidget(logging_);
    logging_layout->addWidget(view_log_);
    middle->addWidget(logging_group, 1);
    layout->addLayout(middle);

    auto* https_group = new QGroupBox("HTTPS (Secure Connections):", this);
    auto* grid = new QGridLayout(https_group);
    https_ = make_check(https_group, kIdHttpsEnabled, "Enable HTTP&S");
    https_port_ = new StepperEdit(https_group, kIdHttpsPort, kMinPortValue, kMaxPortValue,
                                  static_cast<int>(kPortTextLimit));
    certificate_ = make_edit(https_group, kIdCertificateFile, static_cast<int>(kPathTextLimit));
    key_ = make_edit(https_group, kIdKeyFile, static_cast<int>(kPathTextLimit));
    browse_certificate_ = make_push_button(https_group, kIdBrowseCertificate, "&Browse...");
    browse_key_ = make_push_button(https_group, kIdBrowseKey, "Bro&wse...");
    status_ = make_text(https_group, kIdHttpsStatus);
    status_->setWordWrap(true);
    status_->setFrameShape(QFrame::StyledPanel);
    status_->setMinimumHeight(40);
    test_ = make_push_button(https_group, kIdTestCertificate, "&Test");
    redirect_ = make_check(https_group, kIdRedirect, "&Redirect browsers from HTTP to HTTPS");
    public_address_ = make_edit(https_group, kIdPublicAddress, static_cast<int>(kPathTextLimit));
    grid->addWidget(https_, 0, 0, 1, 2);
    grid->addWidget(make_caption(https_group, "HTTPS P&ort:", https_port_->edit()), 1, 0);
    grid->addWidget(https_port_, 1, 1);
    grid->addWidget(make_caption(https_group, "&Certificate file (PEM, with intermediates):", certificate_), 2, 0,
                    1, 3);
    grid->addWidget(certificate_, 3, 0, 1, 2);
    grid->addWidget(browse_certificate_, 3, 2);
    grid->addWidget(make_caption(https_group, "Private &key file (PEM):", key_), 4, 0, 1, 3);
    grid->addWidget(key_, 5, 0, 1, 2);
    grid->addWidget(browse_key_, 5, 2);
    grid->addWidget(status_, 6, 0, 1, 2);
    grid->addWidget(test_, 6, 2, Qt::AlignTop);
    grid->addWidget(redirect_, 7, 0, 1, 3);
    grid->addWidget(make_caption(https_group, "Public &address:", public_address_), 8, 0);
    grid->addWidget(public_address_, 8, 1, 1, 2);
    grid->setColumnStretch(1, 1);
    layout->addWidget(https_group);

    QPushButton* ok = make_push_button(this, 1, "OK");
    ok->setDefault(true);
    QPushButton* cancel = make_push_button(this, 2, "Cancel");
    layout->addLayout(button_row({ok, cancel, help_button()}));

    // Widgets are filled only after all of them exist. The toggled connection is made afterwards,
    // so the explicit update_enabled call sets the first state.
    const auto& fields = logic_.fields;
    http_port_->edit()->setText(QString::fromStdString(fields.http_port));
    logging_->setChecked(fields.logging);
    https_->setChecked(fields.https);
    https_port_->edit()->setText(QString::fromStdString(fields.https_port));
    certificate_->setText(QString::fromStdString(fields.certificate_file));
    key_->setText(QString::fromStdString(fields.key_file));
    public_address_->setText(QString::fromStdString(fields.public_address));
    redirect_->setChecked(fields.redirect);
    // Shows the current HTTPS status until Test replaces it.
    status_->setText(QString::fromStdString(ServerSettingsLogic::status_text()));
    // Whether the log is readable is checked once, when the dialog opens.
    view_log_->setEnabled(ServerSettingsLogic::event_log_readable());
    update_enabled();

    connect(https_, &QCheckBox::toggled, this, &ServerSettingsDialog::update_enabled);
    connect(view_log_, &QPushButton::clicked, this, &ServerSettingsDialog::view_log);
    connect(install, &QPushButton::clicked, this, [this]() { run_wrapper("-i"); });
    connect(uninstall, &QPushButton::clicked, this, [this]() { run_wrapper("-u"); });
    connect(browse_certificate_, &QPushButton::clicked, this,
            [this]() { browse(certificate_, "Choose the certificate file"); });
    connect(browse_key_, &QPushButton::clicked, this, [this]() { browse(key_, "Choose the private key file"); });
    connect(test_, &QPushButton::clicked, this, [this]() {
      // Tests the paths as currently typed, not the saved ones.
      status_->setText(QString::fromStdString(ServerSettingsLogic::test_text(text_of(certificate_), text_of(key_))));
    });
    connect(ok, &QPushButton::clicked, this, &ServerSettingsDialog::ok);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  }

  // Same pattern as the installation dialog: widgets go into the fields, and the logic's outcome
  // decides whether the dialog closes.
  void ok() {
    auto& fields = logic_.fields;
    fields.http_port = text_of(http_port_->edit());
    fields.logging = logging_->isChecked();
    fields.https = https_->isChecked();
    fields.https_port = text_of(https_port_->edit());
    fields.certificate_file = text_of(certificate_);
    fields.key_file = text_of(key_);
    fields.redirect = redirect_->isChecked();
    fields.public_address = text_of(public_address_);
    carry_out(logic_.ok());
  }

 private:
  static constexpr int kMinPortValue = 1;
  static constexpr int kMaxPortValue = 49151;

  // Every HTTPS control follows the Enable HTTPS box. Disabling a control keeps its text, and ok()
  // still copies that text.
  void update_enabled() {
    const bool on = https_->isChecked();
    for (QWidget* widget : {static_cast<QWidget*>(https_port_), static_cast<QWidget*>(certificate_),
                            static_cast<QWidget*>(key_), static_cast<QWidget*>(browse_certificate_),
                            static_cast<QWidget*>(browse_key_), static_cast<QWidget*>(status_),
                            static_cast<QWidget*>(test_), static_cast<QWidget*>(redirect_),
                            static_cast<QWidget*>(public_address_)}) {
      widget->setEnabled(on);
    }
  }

  void view_log() {
    const QString path = QString::fromStdString(ServerSettingsLogic::event_log_path());
    // Goes through url_opener(), so the root-under-sudo rule applies. A failure is shown as a
    // warning with the path.
    if (!url_opener().open(QUrl::fromLocalFile(path))) {
      ShowTextMessage(this, format_text("Failed to open %s.", path.toUtf8().constData()), MessageIcon::kWarning);
    }
  }

  void browse(QLineEdit* field, const QString& title) {
    const QFileInfo current(field->text().trimmed());
    // Starts at the current file only when the text contains '/'. A bare name or empty text leaves
    // the start folder to the dialog.
    const QString start = field->text().contains('/') ? current.absoluteFilePath() : QString();
    QString filter = "PEM files (*.pem)";
    const QString chosen = QFileDialog::getOpenFileName(this, title, start, "PEM files (*.pem);;All files (*.*)",
                                                        &filter, QFileDialog::DontResolveSymlinks);
    if (!chosen.isEmpty()) field->setText(chosen);
  }

  // Runs "voxalserv -i" or "-u" from the program's folder without waiting;
  // the data folder is its working folder.
  void run_wrapper(const QString& option) {
    const QString wrapper = QCoreApplication::applicationDirPath() + "/voxalserv";
    QStringList arguments{option};
    QString program = wrapper;
    // Without root rights the wrapper runs through pkexec, for example "pkexec <folder>/voxalserv
    // -i".
    if (geteuid() != 0) {
      const QString pkexec = QStandardPaths::findExecutable("pkexec");
      // With no pkexec, only the equivalent sudo command is shown and nothing runs.
      if (pkexec.isEmpty()) {
        ShowTextMessage(this,
                        format_text("Installing or removing the service needs root rights.  Run this command in a "
                                    "terminal:\n\nsudo \"%s\" %s",
                                    wrapper.toUtf8().constData(), option.toUtf8().constData()),
                        MessageIcon::kInformation);
        return;
      }
      program = pkexec;
      arguments.prepend(wrapper);
    }
    // Parented to the application, so the process outlives this dialog. It deletes itself when it
    // finishes or fails to start.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setWorkingDirectory(QString::fromUtf8(settings().data_folder));
    process->setProgram(program);
    process->setArguments(arguments);
    // Message boxes use the main window as owner, since the dialog may already be destroyed when
    // the process reports back.
    QWidget* main_window = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    QObject::connect(process, &QProcess::errorOccurred, process, [process, main_window](QProcess::ProcessError error) {
      // Only a failure to start is handled here; in that case finished is not emitted, so this
      // handler deletes the process.
      if (error == QProcess::FailedToStart) {
        ShowTextMessage(main_window, process->errorString().toStdString(), MessageIcon::kInformation);
        process->deleteLater();
      }
    });
    QObject::connect(process, &QProcess::finished, process, [process, wrapper](int code, QProcess::ExitStatus) {
      // A non-zero exit code gives an unowned warning naming the log, for example
      // "<folder>/voxalserv.log". The process is deleted either way.
      if (code != 0) {
        ShowTextMessage(nullptr,
                        format_text("The service wrapper ended with code %d.  Its log is %s.log.", code,
                                    wrapper.toUtf8().constData()),
                        MessageIcon::kWarning);
      }
      process->deleteLater();
    });
    // Returns at once; the results arrive through the two signals above.
    process->start();
  }

  ServerSettingsLogic logic_;
  StepperEdit* http_port_;
  QCheckBox* logging_;
  QPushButton* view_log_;
  QCheckBox* https_;
  StepperEdit* https_port_;
  QLineEdit* certificate_;
  QLineEdit* key_;
  QPushButton* browse_certificate_;
  QPushButton* browse_key_;
  QLabel* status_;
  QPushButton* test_;
  QCheckBox* redirect_;
  QLineEdit* public_address_;
};

}  // namespace

// Each dialog lives on the stack and exec() blocks in a nested event loop until it ends.
void run_administration_dialog(QWidget* parent) {
  AdministrationDialog dialog(parent);
  dialog.exec();
}

void run_about_dialog(QWidget* parent) {
  AboutDialog dialog(parent);
  dialog.exec();
}

std::optional<std::string> pick_installation(QWidget* parent) {
  InstallationPickerDialog dialog(parent);
  // chosen was set by ok() just before accept(), so an accepted dialog always carries a name.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.chosen;
}

void run_installations_dialog(QWidget* parent) {
  InstallationsDialog dialog(parent);
  dialog.exec();
}

void run_server_settings_dialog(QWidget* parent) {
  ServerSettingsDialog dialog(parent);
  dialog.exec();
}

}  // namespace voxal::console
