// Helpers the administration dialogs share: the installation and book
// selectors and the usual button rows.
#pragma once

#include <QBoxLayout>
#include <QComboBox>
#include <QPushButton>
#include <functional>
#include <initializer_list>
#include <string>

#include "server/console/qt/console_services.h"

namespace voxal::console {

// The installations as display names; the first selected.
void FillInstallationCombo(QComboBox* combo);
// The installation name of the selected entry; false when none is selected.
bool GetSelectedInstallation(const QComboBox* combo, std::string& installation);
// The books of the selected installation; the first selected.
void FillBookCombo(const QComboBox* installations, QComboBox* books);

// "OK", "Cancel" and "&Help..." at the right; OK is the default button.
QBoxLayout* ok_cancel_help_row(ConsoleDialog* dialog, std::function<void()> ok);
// The list dialogs' column: the given buttons, then "&Help..." and "&Done".
QBoxLayout* button_column(ConsoleDialog* dialog, std::initializer_list<QPushButton*> buttons);

}  // namespace voxal::console
