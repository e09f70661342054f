/*
 * Lists, deletes, adds and edits the categories of an installation (global) and of one address
 * book. find_exact locates the record being deleted or edited by its exact stored name, while
 * find_category decides whether a new name clashes. open fills name and displayed from the stored
 * entry and ok writes them back, looking every record up again by name. Each change marks the
 * installation or book dirty and is reported through record_global_categories_changed or
 * record_book_categories_changed. Editing a book category also rewrites the contacts' category
 * texts, stamps the changed contacts and flags each desktop logon on that book.
 */
#include "server/console/logic/category_logic.h"

#include <cstring>
#include <new>

#include "server/client/change_tracking.h"
#include "server/console/logic/text_readers.h"
#include "server/core/event_log.h"
#include "server/core/fallible.h"
#include "server/core/text.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"

namespace voxal::console {

namespace {

// The entry of exactly this name, or -1.
int find_exact(const FallibleVector<CategoryEntry>& list, const std::string& name) {
  for (size_t index = 0; index < list.size(); ++index) {
    // The comparison is case-sensitive and never reads past the fixed name field.
    if (strncmp(list[index].szName, name.c_str(), sizeof list[index].szName) == 0) return static_cast<int>(index);
  }
  return -1;
}

std::vector<std::string> names_of(const FallibleVector<CategoryEntry>& list) {
  std::vector<std::string> names;
  // strnlen keeps the length within the field, so a name that fills it without a terminator still
  // converts correctly.
  for (const CategoryEntry& entry : list) names.emplace_back(entry.szName, strnlen(entry.szName, sizeof entry.szName));
  return names;
}

CategoryEntry make_entry(const std::string& name, bool displayed) {
  CategoryEntry entry{};
  // Names longer than kCategoryNameLimit are cut to that length before they are stored.
  copy_field(entry.szName, name.substr(0, kCategoryNameLimit).c_str());
  entry.bDisplayed = displayed ? 1 : 0;
  return entry;
}

void store_entry(CategoryEntry& entry, const std::string& name, bool displayed) {
  memset(entry.szName, 0, sizeof entry.szName);
  // The assignment replaces the whole stored entry, so every field other than the name and the
  // display flag takes make_entry's zero.
  entry = make_entry(name, displayed);
}

AbookData* open_book(const std::string& installation, const std::string& book) {
  return AddAbook(installation.c_str(), book.c_str(), false, nullptr);
}

}  // namespace

std::vector<std::string> global_category_names(const std::string& installation_name) {
  Installation* installation = find_installation(installation_name.c_str());
  return installation != nullptr ? names_of(installation->global_cats) : std::vector<std::string>{};
}

std::vector<std::string> book_category_names(const std::string& installation, const std::string& book) {
  // Empty names return an empty list without asking the book cache.
  if (installation.empty() || book.empty()) return {};
  AbookData* data = open_book(installation, book);
  return data != nullptr ? names_of(data->categories) : std::vector<std::string>{};
}

Outcome delete_global_category_entry(const std::string& installation_name, const std::string& category) {
  Installation* installation = find_installation(installation_name.c_str());
  if (installation == nullptr) return Outcome::message(kStrInstallationNotFound);
  const int index = find_exact(installation->global_cats, category);
  // The exact name is no longer in the list, so the list shown is stale and must be refilled.
  if (index < 0) return Outcome::message(kStrCategoryChanged);
  LogCommand("Delete Global Category: %s", installation_name.c_str());
  delete_global_category(*installation, static_cast<size_t>(index));
  installation->bDirty = true;
  record_global_categories_changed(*installation, nullptr);
  return Outcome::stay();
}

Outcome delete_book_category_entry(const std::string& installation_name, const std::string& book,
                                   const std::string& category) {
  Installation* installation = find_installation(installation_name.c_str());
  if (installation == nullptr) return Outcome::message(kStrInstallationNotFound);
  AbookData* data = open_book(installation_name, book);
  if (data == nullptr) return Outcome::message(kStrBookNotFound);
  const int index = find_exact(data->categories, category);
  if (index < 0) return Outcome::message(kStrCategoryChanged);
  LogCommand("Delete Category: %s : %s", installation_name.c_str(), book.c_str());
  // Book categories are erased in place, while global ones go through delete_global_category.
  data->categories.erase(data->categories.begin() + index);
  data->bDirty = true;
  record_book_categories_changed(*installation, nullptr, book.c_str(), {});
  return Outcome::stay();
}

Outcome CategoryPropertiesLogic::open() {
  // Resetting first means add mode starts with an empty name and the Displayed box checked.
  name.clear();
  displayed = true;
  if (global()) {
    if (!old_name_) return Outcome::stay();
    Installation* installation = find_installation(installation_.c_str());
    const int index = installation != nullptr ? find_exact(installation->global_cats, *old_name_) : -1;
    // In global edit mode a missing installation or entry ends the dialog with Cancel and no
    // message; the book path below shows a message first.
    if (index < 0) return Outcome::cancel();
    name = *old_name_;
    displayed = installation->global_cats[static_cast<size_t>(index)].bDisplayed != 0;
    return Outcome::stay();
  }
  AbookData* data = open_book(installation_, book_);
  if (data == nullptr) return Outcome::message(kStrBookNotFound).then(DialogEnd::kCancel);
  if (!old_name_) return Outcome::stay();
  const int index = find_exact(data->categories, *old_name_);
  if (index < 0) return Outcome::message(kStrCategoryChanged).then(DialogEnd::kCancel);
  name = *old_name_;
  displayed = data->categories[static_cast<size_t>(index)].bDisplayed != 0;
  return Outcome::stay();
}

Outcome CategoryPropertiesLogic::ok() { return global() ? ok_global() : ok_book(); }

Outcome CategoryPropertiesLogic::ok_global() {
  // A comma is rejected before any lookup, in both add and edit mode.
  if (name.find(',') != std::string::npos) return Outcome::message(kStrCategoryComma, kIdCategoryName);
  Installation* installation = find_installation(installation_.c_str());
  if (!old_name_) {
    // Adding to a vanished installation keeps the dialog open without a message.
    if (installation == nullptr) return Outcome::stay();
    if (find_category(installation->global_cats, name.c_str()) >= 0) {
      return Outcome::message(kStrCategoryExists, kIdCategoryName);
    }
    LogCommand("Add Global Category: %s", installation_.c_str());
    if (!add_global_category(*installation, make_entry(name, displayed), "CategoryPropertiesLogic::ok_global")) {
      return Outcome::message(kStrMemoryAllocation, 0, MessageIcon::kWarning);
    }
  } else {
    if (installation == nullptr) return Outcome::message(kStrInstallationNotFound).then(DialogEnd::kCancel);
    const int index = find_exact(installation->global_cats, *old_name_);
    // The edited entry's index is passed so that a name matching only that entry, such as a
    // case-only change, is not reported as a clash.
    if (find_category(installation->global_cats, name.c_str(), index) >= 0) {
      return Outcome::message(kStrCategoryExists, kIdCategoryName);
    }
    if (index < 0) return Outcome::message(kStrCategoryChanged).then(DialogEnd::kCancel);
    LogCommand("Edit Global Category: %s", installation_.c_str());
    store_entry(installation->global_cats[static_cast<size_t>(index)], name, displayed);
  }
  // Both branches arrive here with a valid installation, so the dirty flag and the change record
  // are shared.
  installation->bDirty = true;
  record_global_categories_changed(*installation, nullptr);
  result_ = name;
  return Outcome::ok();
}

Outcome CategoryPropertiesLogic::ok_book() {
  Installation* installation = find_installation(installation_.c_str());
  // Unlike the global path, the installation is checked before the comma test.
  if (installation == nullptr) return Outcome::stay();
  if (name.find(',') != std::string::npos) return Outcome::message(kStrCategoryComma, kIdCategoryName);
  AbookData* data = open_book(installation_, book_);
  if (data == nullptr) return Outcome::message(kStrBookNotFound);
  if (!old_name_) {
    if (find_category(data->categories, name.c_str()) >= 0) return Outcome::message(kStrCategoryExists, kIdCategoryName);
    LogCommand("Add Category: %s : %s", installation_.c_str(), book_.c_str());
    try {
      data->categories.push_back(make_entry(name, displayed));
    } catch (const std::bad_alloc&) {
      LogAllocFailure("CategoryPropertiesLogic::ok_book",
                      static_cast<long long>((data->categories.size() + 1) * sizeof(CategoryEntry)));
      return Outcome::message(kStrMemoryAllocation, 0, MessageIcon::kWarning);
    }
    data->bDirty = true;
    record_book_categories_changed(*installation, nullptr, book_.c_str(), {});
    result_ = name;
    return Outcome::ok();
  }

  const int index = find_exact(data->categories, *old_name_);
  // The old name must still be present exactly as stored; otherwise the list is stale.
  if (index < 0) return Outcome::message(kStrCategoryChanged);
  if (find_category(data->categories, name.c_str(), index) >= 0) {
    return Outcome::message(kStrCategoryExists, kIdCategoryName);
  }
  LogCommand("Edit Category: %s : %s", installation_.c_str(), book_.c_str());
  store_entry(data->categories[static_cast<size_t>(index)], name, displayed);

  // The contacts carry the new name, also when only the letter case or the
  // display flag changed.
  FallibleVector<int32_t> rewritten;
  try {
    // rename_category_in_text returns true only for a contact whose text changed, and those ids
    // are collected for stamping and for the logons.
    for (AbItem& contact : data->contacts) {
      if (rename_category_in_text(contact.szCategories, old_name_->c_str(), name.c_str())) {
        rewritten.push_back(contact.nID);
      }
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("CategoryPropertiesLogic::ok_book 2",
                    static_cast<long long>((rewritten.size() + 1) * sizeof(int32_t)));
    // Some contacts may already have been rewritten when the allocation failed, so the book is
    // marked dirty even though those ids are neither stamped nor sent to logons.
    data->bDirty = true;
    return Outcome::message(kStrMemoryAllocation, 0, MessageIcon::kWarning);
  }
  data->bDirty = true;
  dav_stamp_changed(*data, rewritten);
  // The comparison is case-sensitive, so "work" to "Work" counts as renamed and notifies logons; a
  // change to the display flag alone only flags them.
  const bool renamed = name != *old_name_;
  bool out_of_memory = false;
  for (LogonHandle* logon = first_logon(installation->szName); logon != nullptr;
       logon = next_logon(installation->szName, logon)) {
    if (!is_desktop_logon(*logon)) continue;
    if (strncasecmp(logon->szAbookName, book_.c_str(), sizeof logon->szAbookName) != 0) continue;
    logon->bCatsChanged = 1;
    for (int32_t id : rewritten) {
      // When adding an id fails, the remaining ids are skipped for this logon, but the other
      // logons are still flagged.
      if (!logon->modified.add(id)) {
        out_of_memory = true;
        break;
      }
    }
    installation->bDirty = true;
    if (renamed) notify_logon(*logon);
  }
  // The memory message comes only after every logon has been handled, and result_ stays unset.
  if (out_of_memory) {
    LogAllocFailure("CategoryPropertiesLogic::ok_book 3", static_cast<long long>(sizeof(int32_t)));
    return Outcome::message(kStrMemoryAllocation, 0, MessageIcon::kWarning);
  }
  result_ = name;
  return Outcome::ok();
}

}  // namespace voxal::console
