/*
 * Factories that create Qt controls, tag each with a control id and apply shared defaults, plus
 * helpers that refill lists and combo boxes and read their selection back as std::string.
 * StepperEdit pairs a line edit with up and down arrows that change its number within a range.
 */
#include "server/console/qt/widgets.h"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "server/console/logic/text_readers.h"
#include "server/console/qt/console_services.h"

namespace voxal::console {

QPushButton* make_push_button(QWidget* parent, int id, const QString& text) {
  auto* button = new QPushButton(text, parent);
  set_control_id(button, id);
  button->setAutoDefault(false);
  return button;
}

QLineEdit* make_edit(QWidget* parent, int id, int max_length) {
  auto* edit = new QLineEdit(parent);
  set_control_id(edit, id);
  edit->setMaxLength(max_length);
  return edit;
}

QLabel* make_text(QWidget* parent, int id, const QString& text) {
  auto* label = new QLabel(text, parent);
  // An id of 0 leaves the label untagged.
  if (id != 0) set_control_id(label, id);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QCheckBox* make_check(QWidget* parent, int id, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  set_control_id(box, id);
  return box;
}

QRadioButton* make_radio(QWidget* parent, int id, const QString& text) {
  auto* radio = new QRadioButton(text, parent);
  set_control_id(radio, id);
  return radio;
}

QComboBox* make_combo(QWidget* parent, int id) {
  auto* combo = new QComboBox(parent);
  set_control_id(combo, id);
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  return combo;
}

QListWidget* make_list(QWidget* parent, int id, bool sorted) {
  auto* list = new QListWidget(parent);
  set_control_id(list, id);
  list->setSortingEnabled(sorted);
  return list;
}

QLabel* make_caption(QWidget* parent, const QString& text, QWidget* buddy) {
  auto* label = new QLabel(text, parent);
  // Using the caption's mnemonic moves focus to buddy.
  label->setBuddy(buddy);
  return label;
}

namespace {

// Sorted lists ignore letter case.
class NoCaseItem : public QListWidgetItem {
 public:
  using QListWidgetItem::QListWidgetItem;
  bool operator<(const QListWidgetItem& other) const override {
    // Case-insensitive, so a sorted list puts "apple" before "Banana".
    return text().compare(other.text(), Qt::CaseInsensitive) < 0;
  }
};

}  // namespace

void refill(QListWidget* list, const std::vector<std::string>& texts) {
  list->clear();
  // Items are NoCaseItem so a sorted list orders them ignoring case; row 0 becomes current unless
  // the list is empty.
  for (const std::string& text : texts) list->addItem(new NoCaseItem(QString::fromStdString(text)));
  if (list->count() > 0) list->setCurrentRow(0);
}

void refill(QComboBox* combo, const std::vector<std::string>& texts) {
  // Signals are blocked so clearing and filling emit no index changes to connected slots; the
  // index ends at -1 when texts is empty.
  const QSignalBlocker quiet(combo);
  combo->clear();
  for (const std::string& text : texts) combo->addItem(QString::fromStdString(text));
  combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
}

void select_beginning_with(QListWidget* list, const std::string& prefix) {
  const QString start = QString::fromStdString(prefix);
  for (int row = 0; row < list->count(); ++row) {
    // The first row in display order whose text starts with prefix, ignoring case, becomes
    // current; with no match the selection stays as it was.
    if (list->item(row)->text().startsWith(start, Qt::CaseInsensitive)) {
      list->setCurrentRow(row);
      return;
    }
  }
}

std::string selected_text(const QListWidget* list) {
  const QListWidgetItem* item = list->currentItem();
  // A current item that is not selected counts as no selection and gives an empty string.
  return item != nullptr && item->isSelected() ? item->text().toStdString() : std::string();
}

std::string selected_text(const QComboBox* combo) {
  // Index -1 means nothing is chosen, giving an empty string.
  return combo->currentIndex() >= 0 ? combo->currentText().toStdString() : std::string();
}

std::string text_of(const QLineEdit* edit) { return edit->text().toStdString(); }

StepperEdit::StepperEdit(QWidget* parent, int id, int minimum, int maximum, int max_length)
    : QWidget(parent), minimum_(minimum), maximum_(maximum) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  edit_ = make_edit(this, id, max_length);
  layout->addWidget(edit_, 1);
  auto* arrows = new QVBoxLayout();
  arrows->setSpacing(0);
  auto* up = new QToolButton(this);
  up->setArrowType(Qt::UpArrow);
  auto* down = new QToolButton(this);
  down->setArrowType(Qt::DownArrow);
  for (QToolButton* button : {up, down}) {
    // The arrows are fixed at 18 by 12, repeat while held and never take focus, so typing stays in
    // the edit.
    button->setFixedSize(18, 12);
    button->setAutoRepeat(true);
    button->setFocusPolicy(Qt::NoFocus);
    arrows->addWidget(button);
  }
  layout->addLayout(arrows);
  connect(up, &QToolButton::clicked, this, [this]() { step(1); });
  connect(down, &QToolButton::clicked, this, [this]() { step(-1); });
}

void StepperEdit::step(int delta) {
  // The text is read with read_port_text, the step added and the result clamped: with a range of 1
  // to 65535, "65535" stepped up stays 65535. The edit is rewritten as a plain number.
  const int value = std::clamp(read_port_text(edit_->text().toStdString()) + delta, minimum_, maximum_);
  edit_->setText(QString::number(value));
}

}  // namespace voxal::console
