// Address Books (234), Address Book Name (235), Address Book Permissions
// (244) and Address Book Permission (245).
#include <QHBoxLayout>
#include <QHeaderView>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "server/console/logic/admin_logic.h"
#include "server/console/logic/book_logic.h"
#include "server/console/logic/text_readers.h"
#include "server/console/qt/console_services.h"
#include "server/console/qt/dialogs.h"
#include "server/console/qt/dialogs_shared.h"
#include "server/console/qt/widgets.h"

namespace voxal::console {

namespace {

// --- 235 Address Book Name ---

class BookNameDialog : public ConsoleDialog {
 public:
  // BooksDialog passes std::nullopt for Add and the selected book name for Rename. BookNameLogic
  // receives the installation and that value, and its name field supplies the starting text of the
  // edit box.
  BookNameDialog(QWidget* parent, const std::string& installation, const std::optional<std::string>& book)
      : ConsoleDialog(parent, "Address Book Name", 178, 60, kStrKeywordBooks, "AbookProp.txt", {kIdBookName},
                      CloseBox::kCancel),
        logic_(installation, book) {
    auto* layout = new QVBoxLayout(this);
    name_ = make_edit(this, kIdBookName, static_cast<int>(kBookNameLimit));
    name_->setText(QString::fromStdString(logic_.name));
    auto* row = new QHBoxLayout();
    row->addWidget(make_caption(this, "&Address Book Name:", name_));
    row->addWidget(name_, 1);
    layout->addLayout(row);
    // OK runs ok() instead of accepting the dialog directly, so whether the dialog closes depends
    // on carry_out and the outcome the logic returns. Cancel always rejects.
    layout->addLayout(ok_cancel_help_row(this, [this]() { ok(); }));
  }
  // The typed text is copied into the logic before logic_.ok() runs, so the logic checks what the
  // user entered, not the name it started with.
  void ok() {
    logic_.name = text_of(name_);
    carry_out(logic_.ok());
  }
  // BooksDialog reads this only after the dialog was accepted, to select the list entry that
  // begins with it.
  std::string result() const { return logic_.result(); }

 private:
  BookNameLogic logic_;
  QLineEdit* name_;
};

// --- 234 Address Books ---

class BooksDialog : public ConsoleDialog {
 public:
  // The dialog has two parts: a left column with the installation combo over the book list, and a
  // right column with Add, Rename and Delete followed by Help and Done from button_column.
  explicit BooksDialog(QWidget* parent)
      : ConsoleDialog(parent, "Address Books", 186, 182, kStrKeywordBooks, "Abooks.txt", {1030, 1032, 1040, 1041, 1042},
                      CloseBox::kDone) {
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout();
    installations_ = make_combo(this, kIdInstallationCombo);
    books_ = make_list(this, kIdBookList, false);
    left->addWidget(make_caption(this, "&Installation:", installations_));
    left->addWidget(installations_);
    left->addWidget(make_caption(this, "Address &Books:", books_));
    left->addWidget(books_, 1);
    layout->addLayout(left, 1);
    add_ = make_push_button(this, kIdAddButton, "&Add...");
    rename_ = make_push_button(this, kIdRenameButton, "&Rename...");
    delete_ = make_push_button(this, kIdDeleteButton, "Dele&te");
    layout->addLayout(button_column(this, {add_, rename_, delete_}));

    // The combo and list are filled before any signal is connected, so the first fill triggers no
    // handler. refill_books is therefore called once by hand.
    FillInstallationCombo(installations_);
    refill_books();
    connect(installations_, &QComboBox::currentIndexChanged, this, [this]() { refill_books(); });
    connect(books_, &QListWidget::currentRowChanged, this, [this]() { update_buttons(); });
    connect(add_, &QPushButton::clicked, this, [this]() { open_name_dialog(std::nullopt); });
    // Rename does nothing when the selected text is empty, which covers a list with no current
    // row.
    connect(rename_, &QPushButton::clicked, this, [this]() {
      const std::string book = selected_text(books_);
      if (!book.empty()) open_name_dialog(book);
    });
    connect(delete_, &QPushButton::clicked, this, &BooksDialog::remove);
  }

  // Returns quietly when no installation or book is selected. The list is refilled whatever
  // delete_book reported, so it shows the current state of the store even after a failed delete.
  void remove() {
    std::string installation;
    const std::string book = selected_text(books_);
    if (!GetSelectedInstallation(installations_, installation) || book.empty()) return;
    carry_out(delete_book(installation, book));
    refill_books();
  }

 private:
  // Runs the name dialog modally for the selected installation. Cancelling leaves the list
  // untouched. On acceptance the list is reloaded, and the entry beginning with the dialog's
  // result is selected, so an added or renamed book ends up highlighted.
  void open_name_dialog(const std::optional<std::string>& book) {
    std::string installation;
    if (!GetSelectedInstallation(installations_, installation)) return;
    BookNameDialog dialog(this, installation, book);
    if (dialog.exec() != QDialog::Accepted) return;
    refill_books();
    select_beginning_with(books_, dialog.result());
  }
  // With no installation selected, the list is emptied. update_buttons runs afterwards because the
  // refill can remove the current item.
  void refill_books() {
    std::string installation;
    refill(books_, GetSelectedInstallation(installations_, installation) ? book_names(installation)
                                                                          : std::vector<std::string>{});
    update_buttons();
  }
  // Only Rename and Delete follow the selection. Add stays enabled because it works on the
  // installation, not on a book.
  void update_buttons() {
    const bool selected = books_->currentItem() != nullptr;
    rename_->setEnabled(selected);
    delete_->setEnabled(selected);
  }

  QComboBox* installations_;
  QListWidget* books_;
  QPushButton* add_;
  QPushButton* rename_;
  QPushButton* delete_;
};

// --- 245 Address Book Permission ---

class PermissionDialog : public ConsoleDialog {
 public:
  // level is the book's current level for this user, taken from the Permissions list row.
  // Installation, book and user are shown as fixed text; only the level can change.
  PermissionDialog(QWidget* parent, const std::string& installation, const std::string& book, const std::string& user,
                   int level)
      : ConsoleDialog(parent, "Address Book Permission", 174, 122, kStrKeywordPermissions, "Permissions.txt", {},
                      CloseBox::kCancel),
        logic_(installation, book, user, level) {
    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel("Installation:", this), 0, 0);
    layout->addWidget(make_text(this, 1049, plain(installation_label(installation))), 0, 1);
    layout->addWidget(new QLabel("Address Book:", this), 1, 0);
    layout->addWidget(make_text(this, 1050, plain(book)), 1, 1);
    layout->addWidget(new QLabel("User:", this), 2, 0);
    layout->addWidget(make_text(this, 1051, plain(user)), 2, 1);
    levels_ = make_combo(this, kIdPermissionCombo);
    // The combo holds levels 1 to 5 in order, so index 0 is level 1 and index 4 is level 5.
    // logic_.selected is read and written as a combo index, one below the level number: level 3
    // shows as index 2.
    for (int value = 1; value <= 5; ++value) levels_->addItem(level_name(value));
    layout->addWidget(make_caption(this, "Permission:", levels_), 3, 0);
    layout->addWidget(levels_, 3, 1);
    layout->setRowStretch(4, 1);
    layout->addLayout(ok_cancel_help_row(this, [this]() { ok(); }), 5, 0, 1, 2);
    // open() runs after the widgets exist, and its success is kept in opened_ for the caller. The
    // combo takes logic_.selected only afterwards, so it shows whatever value open() leaves there.
    opened_ = logic_.open();
    levels_->setCurrentIndex(logic_.selected);
  }
  // PermissionsDialog checks this before exec and shows kStrBookNotFound instead of the dialog
  // when it is false.
  bool opened() const { return opened_; }
  void ok() {
    logic_.selected = levels_->currentIndex();
    carry_out(logic_.ok());
  }

 private:
  PermissionLogic logic_;
  QComboBox* levels_;
  bool opened_ = false;
};

// --- 244 Address Book Permissions ---

class PermissionsDialog : public ConsoleDialog {
 public:
  // One vertical column: installation combo, book combo, a two-column user/permission tree, then
  // Edit, Done and Help. The tree allows a single selected row and sorts by username.
  explicit PermissionsDialog(QWidget* parent)
      : ConsoleDialog(parent, "Address Book Permissions", 186, 254, kStrKeywordPermissions, "Permissions.txt",
                      {1031, 1041, 1042, 1057}, CloseBox::kDone) {
    auto* layout = new QVBoxLayout(this);
    installations_ = make_combo(this, kIdInstallationCombo);
    books_ = make_combo(this, kIdBookCombo);
    rows_ = new QTreeWidget(this);
    set_control_id(rows_, kIdPermissionList);
    rows_->setColumnCount(2);
    rows_->setHeaderLabels({"Username", "Permission"});
    rows_->setRootIsDecorated(false);
    rows_->setSelectionMode(QAbstractItemView::SingleSelection);
    rows_->setSelectionBehavior(QAbstractItemView::SelectRows);
    rows_->setSortingEnabled(true);
    rows_->sortByColumn(0, Qt::AscendingOrder);
    // The column widths come from 172 dialog units, with 300 pixels as the fallback when the
    // conversion gives nothing usable. The first column takes half. The second takes the rest
    // minus 4 pixels and the scroll bar width: at 300 pixels with a 16-pixel scroll bar, that is
    // 150 and 130.
    int width = dialog_units_to_pixels(this, 172, 0).width();
    if (width <= 0) width = 300;
    rows_->setColumnWidth(0, width / 2);
    rows_->setColumnWidth(1, width - width / 2 - 4 - style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    layout->addWidget(make_caption(this, "&Installation:", installations_));
    layout->addWidget(installations_);
    layout->addWidget(make_caption(this, "Address &Book:", books_));
    layout->addWidget(books_);
    layout->addWidget(make_caption(this, "&User Permissions:", rows_));
    layout->addWidget(rows_, 1);
    edit_ = make_push_button(this, kIdEditButton, "&Edit Permission...");
    // Done is built here instead of with button_column because the buttons sit in a row. Like
    // button_column's Done, it uses id 1 and accepts the dialog.
    QPushButton* done = make_push_button(this, 1, "&Done");
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(edit_);
    buttons->addStretch(1);
    buttons->addWidget(done);
    buttons->addWidget(help_button());
    layout->addLayout(buttons);

    // Order matters: the book combo depends on the selected installation, and the rows depend on
    // both. The anonymous row is preselected at the start and after each change of selection.
    FillInstallationCombo(installations_);
    FillBookCombo(installations_, books_);
    refill_rows(kAnonymousRow);
    // The books are reloaded before the rows, so refill_rows reads a book of the newly chosen
    // installation.
    connect(installations_, &QComboBox::currentIndexChanged, this, [this]() {
      FillBookCombo(installations_, books_);
      refill_rows(kAnonymousRow);
    });
    connect(books_, &QComboBox::currentIndexChanged, this, [this]() { refill_rows(kAnonymousRow); });
    connect(rows_, &QTreeWidget::itemSelectionChanged, this,
            [this]() { edit_->setEnabled(!rows_->selectedItems().isEmpty()); });
    connect(rows_, &QTreeWidget::itemDoubleClicked, this, [this]() { edit_permission(); });
    connect(edit_, &QPushButton::clicked, this, &PermissionsDialog::edit_permission);
  }

  // Edits the first selected row. The level is parsed back from the displayed permission text, and
  // a result of 0 (text not recognised) aborts, as does an empty book. When the logic cannot open
  // the entry, a book-not-found message replaces the dialog. After acceptance the rows are
  // reloaded with the same user reselected.
  void edit_permission() {
    const QList<QTreeWidgetItem*> selected = rows_->selectedItems();
    std::string installation;
    if (selected.isEmpty() || !GetSelectedInstallation(installations_, installation)) return;
    const std::string user = selected.front()->text(0).toStdString();
    const int level = level_from_name(selected.front()->text(1).toStdString());
    const std::string book = selected_text(books_);
    if (level == 0 || book.empty()) return;
    PermissionDialog dialog(this, installation, book, user, level);
    if (!dialog.opened()) {
      ShowStringMessage(this, kStrBookNotFound);
      return;
    }
    if (dialog.exec() == QDialog::Accepted) refill_rows(user);
  }

 private:
  // Rebuilds the tree from permission_rows for the selected installation and book, or leaves it
  // empty when either is missing. A row whose user equals select_user becomes current and
  // selected. Because sorting is on, items are placed as they are added, so scrolling waits until
  // the loop ends.
  void refill_rows(const std::string& select_user) {
    rows_->clear();
    std::string installation;
    const std::string book = selected_text(books_);
    if (GetSelectedInstallation(installations_, installation) && !book.empty()) {
      for (const PermissionRow& row : permission_rows(installation, book)) {
        auto* item = new QTreeWidgetItem({plain(row.user), plain(row.level)});
        rows_->addTopLevelItem(item);
        if (row.user == select_user) {
          rows_->setCurrentItem(item);
          item->setSelected(true);
        }
      }
    }
    if (QTreeWidgetItem* current = rows_->currentItem()) rows_->scrollToItem(current);
    // Edit is enabled only when the rebuild left a selected row, for example when select_user
    // matched.
    edit_->setEnabled(!rows_->selectedItems().isEmpty());
  }

  QComboBox* installations_;
  QComboBox* books_;
  QTreeWidget* rows_;
  QPushButton* edit_;
};

}  // namespace

// Runs the dialog modally. Its result is not used.
void run_books_dialog(QWidget* parent) {
  BooksDialog dialog(parent);
  dialog.exec();
}

void run_permissions_dialog(QWidget* parent) {
  PermissionsDialog dialog(parent);
  dialog.exec();
}

}  // namespace voxal::console
