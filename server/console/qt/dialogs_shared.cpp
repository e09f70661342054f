/*
 * Helpers that keep the administration dialogs consistent. The installation combo lists display
 * names, and GetSelectedInstallation turns the selected one back into an installation name.
 * FillBookCombo loads the books of whatever installation is selected, so the installation combo
 * must be filled first. The two button layouts connect their buttons to the dialog passed in and
 * add that dialog's Help button.
 */
#include "server/console/qt/dialogs_shared.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "server/console/logic/admin_logic.h"
#include "server/console/qt/widgets.h"

namespace voxal::console {

void FillInstallationCombo(QComboBox* combo) { refill(combo, installation_display_names()); }

bool GetSelectedInstallation(const QComboBox* combo, std::string& installation) {
  // An index of -1 means an empty combo or no selection. installation is left untouched and false
  // is returned.
  if (combo->currentIndex() < 0) return false;
  installation = installation_from_display(combo->currentText().toStdString());
  return true;
}

void FillBookCombo(const QComboBox* installations, QComboBox* books) {
  std::string installation;
  // With no installation selected, the book combo is emptied instead of keeping stale books.
  refill(books, GetSelectedInstallation(installations, installation) ? book_names(installation)
                                                                      : std::vector<std::string>{});
}

QBoxLayout* ok_cancel_help_row(ConsoleDialog* dialog, std::function<void()> ok) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  QPushButton* ok_button = make_push_button(dialog, 1, "OK");
  ok_button->setDefault(true);
  QPushButton* cancel = make_push_button(dialog, 2, "Cancel");
  QObject::connect(ok_button, &QPushButton::clicked, dialog, std::move(ok));
  // Cancel always rejects; OK only runs the given callback. The buttons take ids 1 and 2.
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog]() { dialog->done(QDialog::Rejected); });
  row->addWidget(ok_button);
  row->addWidget(cancel);
  row->addWidget(dialog->help_button());
  return row;
}

QBoxLayout* button_column(ConsoleDialog* dialog, std::initializer_list<QPushButton*> buttons) {
  auto* column = new QVBoxLayout();
  for (QPushButton* button : buttons) column->addWidget(button);
  column->addWidget(dialog->help_button());
  QPushButton* done = make_push_button(dialog, 1, "&Done");
  done->setDefault(true);
  // Done accepts the dialog. The final stretch keeps the column at the top.
  QObject::connect(done, &QPushButton::clicked, dialog, [dialog]() { dialog->done(QDialog::Accepted); });
  column->addWidget(done);
  column->addStretch(1);
  return column;
}

}  // namespace voxal::console
