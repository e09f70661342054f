// Small builders for the dialogs' controls: each gets its control id, record
// texts are shown as plain text, and edits carry their length limits.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <string>
#include <vector>

namespace voxal::console {

QPushButton* make_push_button(QWidget* parent, int id, const QString& text);
QLineEdit* make_edit(QWidget* parent, int id, int max_length);
QLabel* make_text(QWidget* parent, int id, const QString& text = QString());
QCheckBox* make_check(QWidget* parent, int id, const QString& text);
QRadioButton* make_radio(QWidget* parent, int id, const QString& text);
QComboBox* make_combo(QWidget* parent, int id);
QListWidget* make_list(QWidget* parent, int id, bool sorted);
// A caption whose mnemonic focuses buddy.
QLabel* make_caption(QWidget* parent, const QString& text, QWidget* buddy);

// Refills a list or combo box with texts and selects the first entry.
void refill(QListWidget* list, const std::vector<std::string>& texts);
void refill(QComboBox* combo, const std::vector<std::string>& texts);
// Selects the first entry whose text begins with prefix (letter case ignored).
void select_beginning_with(QListWidget* list, const std::string& prefix);
std::string selected_text(const QListWidget* list);
std::string selected_text(const QComboBox* combo);
std::string text_of(const QLineEdit* edit);

// An edit with up and down buttons: the text stays free (the dialogs read
// "8,080" as 8080 and accept 1500 past the buttons' range), the buttons step
// the number within [minimum, maximum].
class StepperEdit : public QWidget {
 public:
  StepperEdit(QWidget* parent, int id, int minimum, int maximum, int max_length);
  QLineEdit* edit() const { return edit_; }
  void step(int delta);

 private:
  QLineEdit* edit_;
  int minimum_;
  int maximum_;
};

}  // namespace voxal::console
