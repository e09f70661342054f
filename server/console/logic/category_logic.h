// The logic of the category dialogs without widgets: Global Categories and
// Installation Category Properties, Address Book Categories and Address Book
// Category Properties. Every change reaches the desktop sessions concerned.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/console/logic/outcome.h"

namespace voxal::console {

enum CategoryControlId : int {
  kIdCategoryList = 1050,
  kIdCategoryName = 1051,
  kIdDisplayed = 1052,
};

// Names in stored order; empty when the installation or book cannot be had.
std::vector<std::string> global_category_names(const std::string& installation);
std::vector<std::string> book_category_names(const std::string& installation, const std::string& book);

// Global Categories (238) and Address Book Categories (241): Delete. The
// contacts keep the name in their category texts.
Outcome delete_global_category_entry(const std::string& installation, const std::string& category);
Outcome delete_book_category_entry(const std::string& installation, const std::string& book,
                                   const std::string& category);

// Installation Category Properties (239) and Address Book Category Properties
// (242): add mode without a category name; book is empty for global ones.
class CategoryPropertiesLogic {
 public:
  CategoryPropertiesLogic(std::string installation, std::string book, std::optional<std::string> category)
      : installation_(std::move(installation)), book_(std::move(book)), old_name_(std::move(category)) {}
  // Fills the fields; an outcome that ends the dialog when its records are gone.
  Outcome open();
  Outcome ok();
  const std::string& result() const { return result_; }
  bool global() const { return book_.empty(); }

  std::string name;
  bool displayed = true;

 private:
  Outcome ok_global();
  Outcome ok_book();
  std::string installation_;
  std::string book_;
  std::optional<std::string> old_name_;
  std::string result_;
};

}  // namespace voxal::console
