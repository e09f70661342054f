// Global Categories (238) with Installation Category Properties (239), and
// Address Book Categories (241) with Address Book Category Properties (242).
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "server/console/logic/admin_logic.h"
#include "server/console/logic/category_logic.h"
#include "server/console/logic/text_readers.h"
#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
#include "server/console/qt/dialogs_shared.h"
#include "server/console/qt/widgets.h"

namespace voxal::console {

namespace {

// --- 239 and 242: the category's properties ---

class CategoryPropertiesDialog : public ConsoleDialog {
 public:
  // An empty book means an installation-wide category; it chooses the title, the height, the
  // keyword and the help file. category is std::nullopt when CategoriesDialog opens this for Add.
  CategoryPropertiesDialog(QWidget* parent, const std::string& installation, const std::string& book,
                           const std::optional<std::string>& category)
      : ConsoleDialog(parent, book.empty() ? "Installation Category Properties" : "Address Book Category Properties",
                      174, book.empty() ? 102 : 122, book.empty() ? kStrKeywordGlobalCategories : kStrKeywordCategories,
                      book.empty() ? "GCats.txt" : "Cats.txt", {kIdCategoryName, kIdDisplayed}, CloseBox::kCancel),
        logic_(installation, book, category) {
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel("Installation:", this), 0, 0);
    layout->addWidget(make_text(this, 1049, plain(installation_label(installation))), 0, 1);
    // row counts grid rows, so the Address Book row is added only for book categories and the
    // later rows move down by one. For a global category, the name goes on row 1, the check box on
    // row 2 and the buttons on row 4. For a book category, they go on rows 2, 3 and 5.
    int row = 1;
    book_label_ = make_text(this, 1050);
    if (!book.empty()) {
      layout->addWidget(new QLabel("Address Book:", this), row, 0);
      layout->addWidget(book_label_, row++, 1);
    }
    name_ = make_edit(this, kIdCategoryName, static_cast<int>(kCategoryNameLimit));
    layout->addWidget(make_caption(this, "Category &Name:", name_), row, 0);
    layout->addWidget(name_, row++, 1);
    displayed_ = make_check(this, kIdDisplayed, "&Displayed in Kesto Client");
    layout->addWidget(displayed_, row++, 0, 1, 2);
    layout->setRowStretch(row, 1);
    layout->addLayout(ok_cancel_help_row(this, [this]() { ok(); }), row + 1, 0, 1, 2);
    // open() runs before the fields are filled, so the name and the Displayed state come from the
    // logic as open() leaves them. Its outcome is kept for run().
    opening_ = logic_.open();
    if (!book.empty()) book_label_->setText(plain(book));
    name_->setText(QString::fromStdString(logic_.name));
    displayed_->setChecked(logic_.displayed);
  }

  // Runs the dialog unless opening already ended it.
  int run() {
    // When opening already decided the result, the dialog is never shown. Any message appears over
    // the parent, and Rejected makes the caller skip its refill.
    if (opening_.end != DialogEnd::kStayOpen) {
      if (opening_.has_message()) ShowTextMessage(parentWidget(), opening_.message_string());
      return QDialog::Rejected;
    }
    return exec();
  }
  std::string result() const { return logic_.result(); }
  // Both fields are copied into the logic before ok() checks them.
  void ok() {
    logic_.name = text_of(name_);
    logic_.displayed = displayed_->isChecked();
    carry_out(logic_.ok());
  }

 private:
  CategoryPropertiesLogic logic_;
  Outcome opening_;
  QLabel* book_label_;
  QLineEdit* name_;
  QCheckBox* displayed_;
};

// --- 238 and 241: the lists ---

class CategoriesDialog : public ConsoleDialog {
 public:
  // global picks between the installation-wide list and the per-book list. Only the per-book form
  // creates books_; otherwise it stays nullptr, and every use of it is guarded by global_.
  CategoriesDialog(QWidget* parent, bool global)
      : ConsoleDialog(parent, global ? "Global Categories" : "Address Book Categories", 186, global ? 182 : 214,
                      global ? kStrKeywordGlobalCategories : kStrKeywordCategories, global ? "GCats.txt" : "Cats.txt",
                      global ? QSet<int>{1030, 1031, 1032, 1041, 1050} : QSet<int>{1030, 1031, 1032, 1041, 1042, 1050},
                      CloseBox::kDone),
        global_(global) {
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout();
    installations_ = make_combo(this, kIdInstallationCombo);
    left->addWidget(make_caption(this, "&Installation:", installations_));
    left->addWidget(installations_);
    if (!global_) {
      books_ = make_combo(this, 1042);
      left->addWidget(make_caption(this, "Address &Book:", books_));
      left->addWidget(books_);
    }
    list_ = make_list(this, kIdCategoryList, !global_);
    left->addWidget(make_caption(this, global_ ? "&Global Categories:" : "&Categories:", list_));
    left->addWidget(list_, 1);
    layout->addLayout(left, 1);
    add_ = make_push_button(this, kIdAddButton, "&Add...");
    edit_ = make_push_button(this, kIdEditButton, "&Edit...");
    delete_ = make_push_button(this, kIdDeleteButton, "Dele&te");
    layout->addLayout(button_column(this, {add_, edit_, delete_}));

    // The combos and list are filled before signals are connected, so no handler runs for the
    // first fill.
    FillInstallationCombo(installations_);
    if (!global_) FillBookCombo(installations_, books_);
    refill_list();
    connect(installations_, &QComboBox::currentIndexChanged, this, [this]() {
      if (!global_) FillBookCombo(installations_, books_);
      refill_list();
    });
    if (!global_) connect(books_, &QComboBox::currentIndexChanged, this, [this]() { refill_list(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this]() { update_buttons(); });
    connect(add_, &QPushButton::clicked, this, [this]() { open_properties(std::nullopt); });
    // Edit needs a current list item, not non-empty text, so an entry whose text is empty can
    // still be opened.
    connect(edit_, &QPushButton::clicked, this, [this]() {
      const std::string category = selected_text(list_);
      if (list_->currentItem() != nullptr) open_properties(category);
    });
    connect(delete_, &QPushButton::clicked, this, &CategoriesDialog::remove);
  }

  // After the delete, the outcome message tells which selectors are stale. If the installation is
  // gone, the installation combo is reloaded, and for book categories the book combo too. If only
  // the book is gone, just the book combo is reloaded. The list is always refilled last.
  void remove() {
    std::string installation;
    if (!GetSelectedInstallation(installations_, installation) || list_->currentItem() == nullptr) return;
    const std::string category = selected_text(list_);
    const Outcome outcome = global_ ? delete_global_category_entry(installation, category)
                                    : delete_book_category_entry(installation, book(), category);
    carry_out(outcome);
    if (outcome.message_id == kStrInstallationNotFound) {
      FillInstallationCombo(installations_);
      if (!global_) FillBookCombo(installations_, books_);
    } else if (outcome.message_id == kStrBookNotFound) {
      FillBookCombo(installations_, books_);
    }
    refill_list();
  }

 private:
  // The empty string in global mode is what CategoryPropertiesDialog reads as an installation-wide
  // category.
  std::string book() const { return global_ ? std::string() : selected_text(books_); }

  void open_properties(const std::optional<std::string>& category) {
    std::string installation;
    if (!GetSelectedInstallation(installations_, installation)) return;
    // Book categories need a selected book. Without one, neither Add nor Edit opens anything.
    if (!global_ && book().empty()) return;
    CategoryPropertiesDialog dialog(this, installation, book(), category);
    if (dialog.run() != QDialog::Accepted) return;
    refill_list();
    select_beginning_with(list_, dialog.result());
  }

  // The list is emptied when no installation is selected. update_buttons follows because the
  // refill can remove the current item.
  void refill_list() {
    std::string installation;
    std::vector<std::string> names;
    if (GetSelectedInstallation(installations_, installation)) {
      names = global_ ? global_category_names(installation) : book_category_names(installation, book());
    }
    refill(list_, names);
    update_buttons();
  }

  void update_buttons() {
    const bool selected = list_->currentItem() != nullptr;
    edit_->setEnabled(selected);
    delete_->setEnabled(selected);
    // Add needs a selected installation in global mode and at least one book in the book combo
    // otherwise.
    add_->setEnabled(global_ ? installations_->currentIndex() >= 0 : books_->count() > 0);
  }

  bool global_;
  QComboBox* installations_;
  QComboBox* books_ = nullptr;
  QListWidget* list_;
  QPushButton* add_;
  QPushButton* edit_;
  QPushButton* delete_;
};

}  // namespace

// true selects the Global Categories form.
void run_global_categories_dialog(QWidget* parent) {
  CategoriesDialog dialog(parent, true);
  dialog.exec();
}

// false selects the Address Book Categories form, with its book combo.
void run_book_categories_dialog(QWidget* parent) {
  CategoriesDialog dialog(parent, false);
  dialog.exec();
}

}  // namespace voxal::console
