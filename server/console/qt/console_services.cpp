#include "server/console/qt/console_services.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTextStream>
#include <QWhatsThis>
#include <cstring>
#include <unistd.h>

namespace voxal::console {

namespace {

// OpenUrl drops, without any message, an address whose length in UTF-16 units reaches this value.
constexpr int kMaxUrlLength = 512;
constexpr const char* kBoxTitle = "VOXAL";

// Used whenever nothing is installed; set_message_presenter maps nullptr back to it, so
// current_presenter is never null.
MessagePresenter default_presenter;
MessagePresenter* current_presenter = &default_presenter;
// Same rule as the presenter: set_url_opener maps nullptr back to this default.
UrlOpener default_opener;
UrlOpener* current_opener = &default_opener;
// Empty means the "help" folder beside the executable; any non-empty value from set_help_folder
// wins.
QString help_folder_override;

// "name=value" lines of a help file; false when it cannot be read.
bool read_help_pairs(const QString& path, QList<QPair<QString, QString>>& pairs) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QString line = in.readLine();
    const qsizetype equals = line.indexOf('=');
    // Lines starting with '#', lines with no '=' (index -1) and lines starting with '=' (index 0)
    // are skipped. Only the first '=' splits a line, so "a = b=c" gives the pair ("a", "b=c").
    if (line.startsWith('#') || equals <= 0) continue;  // malformed lines are skipped
    pairs.append({line.left(equals).trimmed(), line.mid(equals + 1).trimmed()});
  }
  // Pairs are appended in file order; the lookups below stop at the first match, so among
  // duplicate names the earliest wins.
  return true;
}

void show_help_missing(QWidget* owner, const QString& path) {
  ShowTextMessage(owner, format_text(string_text(kStrHelpMissing), path.toUtf8().constData()),
                  MessageIcon::kWarning);
}

void open_help_page(QWidget* owner, const QString& fragment) {
  // The folder counts as present only when its overview page exists; when it is absent, the folder
  // is reported rather than the page.
  const QString page = help_folder() + "/doc_overview.html";
  if (!QFile::exists(page)) {
    show_help_missing(owner, help_folder());
    return;
  }
  QUrl url = QUrl::fromLocalFile(page);
  if (!fragment.isEmpty()) url.setFragment(fragment);
  // Goes through OpenUrl, so the 512-character limit and the not-accessible message also apply to
  // help pages.
  OpenUrl(owner, url.toString());
}

}  // namespace

void MessagePresenter::show(QWidget* owner, const QString& text, MessageIcon icon) {
  // Any icon other than warning or information shows no icon.
  QMessageBox box(icon == MessageIcon::kWarning       ? QMessageBox::Warning
                  : icon == MessageIcon::kInformation ? QMessageBox::Information
                                                      : QMessageBox::NoIcon,
                  kBoxTitle, text, QMessageBox::Ok, owner);
  // Plain text keeps characters such as '<' in messages literal.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool MessagePresenter::ask_yes_no(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Question, kBoxTitle, text, QMessageBox::Yes | QMessageBox::No, owner);
  box.setTextFormat(Qt::PlainText);
  // No is the default button, so Enter alone does not confirm; anything other than Yes returns
  // false.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void MessagePresenter::popup(QWidget* control, const QString& text) {
  // QWhatsThis renders rich text, so the text is HTML-escaped to appear exactly as written in the
  // file.
  QWhatsThis::showText(control->mapToGlobal(control->rect().center()), text.toHtmlEscaped(), control);
}

bool UrlOpener::open(const QUrl& url) {
  // Started with sudo, the browser belongs to the user who asked for it.
  const char* sudo_user = getenv("SUDO_USER");
  // As root under sudo, xdg-open runs as the invoking user in a detached process. The result then
  // only says whether that process started.
  if (geteuid() == 0 && sudo_user != nullptr && *sudo_user != '\0') {
    return QProcess::startDetached("sudo", {"-u", QString::fromUtf8(sudo_user), "xdg-open", url.toString()});
  }
  return QDesktopServices::openUrl(url);
}

void set_message_presenter(MessagePresenter* presenter) {
  // The object is not owned; it must stay alive while it is installed.
  current_presenter = presenter != nullptr ? presenter : &default_presenter;
}
MessagePresenter& message_presenter() { return *current_presenter; }
void set_url_opener(UrlOpener* opener) { current_opener = opener != nullptr ? opener : &default_opener; }
UrlOpener& url_opener() { return *current_opener; }

void set_help_folder(const QString& folder) { help_folder_override = folder; }
QString help_folder() {
  if (!help_folder_override.isEmpty()) return help_folder_override;
  return QCoreApplication::applicationDirPath() + "/help";
}

void ShowStringMessage(QWidget* owner, int string_id, MessageIcon icon) {
  message_presenter().show(owner, QString::fromUtf8(string_text(string_id)), icon);
}

void ShowTextMessage(QWidget* owner, const std::string& text, MessageIcon icon) {
  message_presenter().show(owner, QString::fromStdString(text), icon);
}

void ShowLastErrorMessage(QWidget* owner, int error_number) {
  ShowTextMessage(owner, strerror(error_number), MessageIcon::kInformation);
}

void OpenUrl(QWidget* owner, const QString& address) {
  // size() counts UTF-16 units.
  if (address.size() >= kMaxUrlLength) return;
  if (!url_opener().open(QUrl(address))) {
    ShowTextMessage(owner, format_text(string_text(kStrNotAccessible), address.toUtf8().constData()));
  }
}

// No owner, so a missing help folder is reported in a box with no parent.
void ShowHelpTopic() { open_help_page(nullptr, QString()); }

void ShowHelpKeyword(QWidget* owner, int keyword_id) {
  QList<QPair<QString, QString>> keywords;
  const QString path = help_folder() + "/keywords.txt";
  // keywords.txt is read again on each call. An unreadable file is reported with its full path.
  if (!read_help_pairs(path, keywords)) {
    show_help_missing(owner, path);
    return;
  }
  const QString keyword = QString::fromUtf8(string_text(keyword_id));
  for (const auto& [name, anchor] : keywords) {
    // The keyword's string text is matched without regard to case; an unknown keyword falls
    // through to the "index" anchor.
    if (name.compare(keyword, Qt::CaseInsensitive) == 0) {
      open_help_page(owner, anchor);
      return;
    }
  }
  open_help_page(owner, "index");
}

void ShowControlHelp(QWidget* control, int control_id, const QString& file) {
  QList<QPair<QString, QString>> texts;
  const QString path = help_folder() + "/popups/" + file;
  if (!read_help_pairs(path, texts)) {
    show_help_missing(control->window(), path);
    return;
  }
  for (const auto& [id, text] : texts) {
    // Ids are compared as decimal text, so "01014" in the file would not match 1014. An id with no
    // entry shows nothing.
    if (id == QString::number(control_id)) {
      message_presenter().popup(control, text);
      return;
    }
  }
}

void set_control_id(QWidget* widget, int id) {
  // control_id reads the property, while ConsoleDialog::control finds widgets by the object name,
  // so both must be set.
  widget->setProperty("controlId", id);
  widget->setObjectName(QString("c%1").arg(id));
}

int control_id(const QWidget* widget) {
  // Walks up to the nearest ancestor that has an id, so a child widget without its own id reports
  // its parent's id. The walk stops before the window itself, and 0 means none was found.
  for (const QWidget* at = widget; at != nullptr && !at->isWindow(); at = at->parentWidget()) {
    const QVariant id = at->property("controlId");
    if (id.isValid()) return id.toInt();
  }
  return 0;
}

QSize dialog_units_to_pixels(const QWidget* widget, int width, int height) {
  const QFontMetrics metrics(widget->font());
  // Falls back to 6 pixels when the font reports no width. With average width 7 and height 16, the
  // 316×169 units of Administration become 316*7/4=553 by 169*16/8=338 pixels.
  const int average_width = metrics.averageCharWidth() > 0 ? metrics.averageCharWidth() : 6;
  return QSize(width * average_width / 4, height * metrics.height() / 8);
}

void centre_on_screen(QWidget* window) {
  // Falls back to the primary screen; with no screen at all the window stays where it is.
  QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize size = window->frameGeometry().size();
  int x = area.x() + (area.width() - size.width()) / 2;
  int y = area.y() + (area.height() - size.height()) / 2;
  // Clamped to the area's top-left, so an oversized window keeps its title bar on screen. For
  // example, area x 0 and width 1000 with a 1200-wide window gives x -100, clamped to 0.
  x = std::max(area.x(), x);
  y = std::max(area.y(), y);
  window->move(x, y);
}

// Reading through c_str() stops at the first NUL byte in the text.
QString plain(const std::string& text) { return QString::fromUtf8(text.c_str()); }

ConsoleDialog::ConsoleDialog(QWidget* parent, const QString& title, int width_units, int height_units,
                             int keyword_id, const QString& popup_file, QSet<int> popup_controls, CloseBox close_box)
    : QDialog(parent),
      keyword_id_(keyword_id),
      popup_file_(popup_file),
      popup_controls_(std::move(popup_controls)),
      close_box_(close_box) {
  setWindowTitle(title);
  // Measured with the dialog's font at construction time.
  setMinimumSize(dialog_units_to_pixels(this, width_units, height_units));
}

bool ConsoleDialog::carry_out(const Outcome& outcome) {
  // The message box is modal and shown before the dialog ends or moves focus.
  if (outcome.has_message()) message_presenter().show(this, QString::fromStdString(outcome.message_string()), outcome.icon);
  switch (outcome.end) {
    case DialogEnd::kOk:
      done(QDialog::Accepted);
      return true;
    case DialogEnd::kCancel:
      done(QDialog::Rejected);
      return true;
    case DialogEnd::kStayOpen:
      if (outcome.focus != 0) {
        // A focus id of 0 means no focus change; an id with no matching widget is ignored.
        if (QWidget* focus = control(outcome.focus)) focus->setFocus();
      }
      return false;
  }
  return false;
}

// Relies on the "c<id>" object name from set_control_id. findChild searches all descendants and
// returns the first match.
QWidget* ConsoleDialog::control(int id) const { return findChild<QWidget*>(QString("c%1").arg(id)); }

void ConsoleDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centred only on the first show, after layout has sized the frame; later shows keep the
  // position the user chose.
  if (!centred_) {
    centred_ = true;
    centre_on_screen(this);
  }
}

QWidget* ConsoleDialog::help_button() {
  auto* button = new QPushButton("&Help...", this);
  set_control_id(button, 1064);
  // Not auto-default, so Enter in a line edit never presses Help.
  button->setAutoDefault(false);
  // The help opens with the dialog's parent as owner, not the dialog.
  connect(button, &QPushButton::clicked, this, [this]() { ShowHelpKeyword(parentWidget(), keyword_id_); });
  return button;
}

void ConsoleDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    QWidget* focus = focusWidget();
    const int id = focus != nullptr ? control_id(focus) : 0;
    // Only controls listed in popup_controls_ get a pop-up; others, and a focus with no id, open
    // the dialog's keyword help. F1 never reaches QDialog.
    if (id != 0 && popup_controls_.contains(id)) {
      ShowControlHelp(focus, id, popup_file_);
    } else {
      ShowHelpKeyword(parentWidget(), keyword_id_);
    }
    return;
  }
  QDialog::keyPressEvent(event);
}

void ConsoleDialog::closeEvent(QCloseEvent* event) {
  // The close is ignored and done() closes instead, so the result is set: kCancel rejects, while
  // kDone and kOk accept.
  event->ignore();
  if (close_box_ == CloseBox::kCancel) {
    done(QDialog::Rejected);
  } else {
    done(QDialog::Accepted);
  }
}

void ConsoleDialog::reject() {
  // Escape: Cancel in property dialogs, Done in list dialogs.
  done(close_box_ == CloseBox::kDone ? QDialog::Accepted : QDialog::Rejected);
}

}  // namespace voxal::console
