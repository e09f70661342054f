// What every console window shares: message boxes titled "VOXAL", opening
// addresses in the desktop's browser, the help folder beside the program, and
// a dialog base class with control ids, centring, F1 help and the Outcome of
// the dialog logic carried out. Presenter and opener can be replaced in tests.
#pragma once

#include <QDialog>
#include <QSet>
#include <QString>
#include <QUrl>
#include <string>

#include "server/console/logic/outcome.h"

class QWidget;

namespace voxal::console {

class MessagePresenter {
 public:
  virtual ~MessagePresenter() = default;
  virtual void show(QWidget* owner, const QString& text, MessageIcon icon);
  // True only when the answer is Yes (Escape or closing the box is No).
  virtual bool ask_yes_no(QWidget* owner, const QString& text);
  // A context-help text at the control's centre.
  virtual void popup(QWidget* control, const QString& text);
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const QUrl& url);
};

// nullptr restores the default.
void set_message_presenter(MessagePresenter* presenter);
MessagePresenter& message_presenter();
void set_url_opener(UrlOpener* opener);
UrlOpener& url_opener();

// The help folder (default: "help" beside the program).
void set_help_folder(const QString& folder);
QString help_folder();

// Message boxes.
void ShowStringMessage(QWidget* owner, int string_id, MessageIcon icon = MessageIcon::kNone);
void ShowTextMessage(QWidget* owner, const std::string& text, MessageIcon icon = MessageIcon::kNone);
// The system's text for errno, in an information box.
void ShowLastErrorMessage(QWidget* owner, int error_number);

// Opens an address in the desktop's browser; a failure shows string 35.
// Addresses of 512 characters or more are not opened.
void OpenUrl(QWidget* owner, const QString& address);
// The overview page of the help.
void ShowHelpTopic();
// The help at a keyword string (unknown keywords open the index).
void ShowHelpKeyword(QWidget* owner, int keyword_id);
// The pop-up text of a control from popups/<file>.
void ShowControlHelp(QWidget* control, int control_id, const QString& file);

// Control ids live on the widgets: property "controlId", object name "c<id>".
void set_control_id(QWidget* widget, int id);
int control_id(const QWidget* widget);
// Dialog units: average character width / 4 and height / 8.
QSize dialog_units_to_pixels(const QWidget* widget, int width, int height);
// Centres a window on its screen, kept inside it.
void centre_on_screen(QWidget* window);
// Shows record text as plain text, never as markup.
QString plain(const std::string& text);

// The base of every administration dialog.
class ConsoleDialog : public QDialog {
 public:
  enum class CloseBox { kCancel, kDone, kOk };

  ConsoleDialog(QWidget* parent, const QString& title, int width_units, int height_units, int keyword_id,
                const QString& popup_file, QSet<int> popup_controls, CloseBox close_box);

  // Shows the outcome's message and focuses or closes as it says; true when
  // the dialog ended.
  bool carry_out(const Outcome& outcome);
  QWidget* control(int id) const;
  // Centres the dialog once it has its size.
  void showEvent(QShowEvent* event) override;
  // Adds the Help button wired to the dialog's keyword.
  QWidget* help_button();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

  int keyword_id_;
  QString popup_file_;
  QSet<int> popup_controls_;
  CloseBox close_box_;
  bool centred_ = false;
};

}  // namespace voxal::console
