// The logic of the address book and permission dialogs without widgets:
// Address Books (delete), Address Book Name (add and rename), Address Book
// Permissions (the rows) and Address Book Permission (set one level).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/console/logic/outcome.h"

namespace voxal::console {

enum BookControlId : int {
  kIdBookCombo = 1042,
  kIdBookList = 1042,
  kIdRenameButton = 1040,
  kIdBookName = 1043,
  kIdPermissionList = 1057,
  kIdEditPermission = 1031,
  kIdPermissionCombo = 1058,
};

constexpr const char* kAnonymousRow = "<Anonymous>";

// Address Books (234): Delete. Releases the book (writing it first), removes
// its .abk and .wst files and ends the logons that have it open.
Outcome delete_book(const std::string& installation, const std::string& book);

// Address Book Name (235): add mode without an old name.
class BookNameLogic {
 public:
  BookNameLogic(std::string installation, std::optional<std::string> old_name)
      : installation_(std::move(installation)), old_name_(std::move(old_name)), name(old_name_.value_or("")) {}
  Outcome ok();
  // The new book's name after OK.
  const std::string& result() const { return result_; }

 private:
  Outcome add();
  Outcome rename();
  std::string installation_;
  std::optional<std::string> old_name_;
  std::string result_;

 public:
  std::string name;
};

// Address Book Permissions (244): one row per user (the level in the book, or
// the user's level for new books) and the "<Anonymous>" row; empty when the
// book cannot be opened.
struct PermissionRow {
  std::string user;
  std::string level;
};
std::vector<PermissionRow> permission_rows(const std::string& installation, const std::string& book);

// Address Book Permission (245).
class PermissionLogic {
 public:
  PermissionLogic(std::string installation, std::string book, std::string user, int level)
      : installation_(std::move(installation)), book_(std::move(book)), user_(std::move(user)), shown_level_(level) {}
  // False when the book cannot be opened (string 251, the dialog ends).
  bool open();
  // The chosen combo position (0..4); -1 for none.
  int selected = -1;
  Outcome ok();
  int result() const { return result_; }

 private:
  std::string installation_;
  std::string book_;
  std::string user_;
  int shown_level_;
  int result_ = 0;
};

}  // namespace voxal::console
