/*
 * Carries out the address book dialogs: deleting a book, adding or renaming one, building the
 * per-user permission rows and setting one permission level. Each action looks the installation
 * and book up again by name through find_installation and AddAbook, so a record gone since the
 * dialog opened yields a message or a stay outcome instead of a stale pointer. Every file path
 * comes from book_path, which rejects a bad book name before any file is touched. Changes mark the
 * book or installation dirty and reach the logons that have the book: they are ended, or given the
 * new level and notified.
 */
#include "server/console/logic/book_logic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "server/client/notify.h"
#include "server/console/logic/text_readers.h"
#include "server/core/event_log.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook_cache.h"
#include "server/storage/book_summaries.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"

namespace voxal::console {

namespace {

// Builds "<book><extension>" inside the installation folder, for example "sales" with ".abk" gives
// "sales.abk", and returns false on an invalid name or when build_installation_path fails.
bool book_path(const std::string& installation, const std::string& book, const char* extension, char (&out)[kPathSize]) {
  if (!valid_book_name_text(book)) return false;
  const std::string file = book + extension;
  return build_installation_path(out, installation.c_str(), file.c_str());
}

// True only when the file exists and this process may read it; used to find a name that is already
// taken on disk.
bool readable(const char* path) { return access(path, R_OK) == 0; }

// A book that is not in the cache needs nothing here; only a cached copy is released.
void release_if_open(const std::string& installation, const std::string& book) {
  if (AbookData* open = find_open_abook(installation.c_str(), book.c_str())) release_abook(open);
}

// The properties of a book created in the console: the installation's
// anonymous level, web access on, private contacts shown, no password, the
// default labels, no description.
AbookProperties new_book_properties(const Installation& installation, const std::string& name) {
  // Value-initialised, so every field not set below starts zeroed.
  AbookProperties properties{};
  copy_field(properties.szAbookName, name.c_str());
  properties.nNoLogPerms = installation.nAnonPermission;
  properties.bWebEnabled = 1;
  properties.bShowingPrivate = 1;
  // Slot counts follow the label arrays: 3 email, 3 address, 12 phone and 8 custom labels split
  // over two arrays.
  for (int slot = 0; slot < 3; ++slot) default_email_label(slot, properties.szEmailLabel[slot]);
  for (int slot = 0; slot < 3; ++slot) default_address_label(slot, properties.szAddressLabel[slot]);
  for (int slot = 0; slot < 12; ++slot) default_phone_label(slot, properties.szPhoneLabel[slot]);
  for (int slot = 0; slot < 4; ++slot) default_custom_label(slot, properties.szCustomLabel1to4[slot]);
  // The second custom array takes default slots 4 to 7, so the eight custom labels stay numbered 0
  // to 7.
  for (int slot = 0; slot < 4; ++slot) default_custom_label(slot + 4, properties.szCustomLabel5to8[slot]);
  return properties;
}

}  // namespace

Outcome delete_book(const std::string& installation, const std::string& book) {
  char path[kPathSize];
  if (!book_path(installation, book, ".abk", path)) return Outcome::message(kStrBookDeleteFailed);
  LogCommand("Delete Address Book: %s", installation.c_str());
  release_if_open(installation, book);  // written first when changed
  // A failed unlink returns the system error text with no control to focus, and leaves the side
  // files and logons as they were.
  if (unlink(path) != 0) return Outcome::text(strerror(errno), 0, MessageIcon::kInformation);
  delete_book_side_files(installation.c_str(), book.c_str());
  end_logons_of_book(installation.c_str(), book.c_str());
  // Stay keeps the Address Books dialog open so its list can be refilled.
  return Outcome::stay();
}

// An old name means edit mode, so rename; without one the dialog adds a new book.
Outcome BookNameLogic::ok() { return old_name_ ? rename() : add(); }

Outcome BookNameLogic::add() {
  Installation* installation = find_installation(installation_.c_str());
  // A vanished installation ends the attempt silently; the checks after it each report a message
  // and focus the name box.
  if (installation == nullptr) return Outcome::stay();
  if (!valid_book_name_text(name)) return Outcome::message(kStrBookNameChars, kIdBookName);
  if (!check_book_quota(installation_.c_str())) return Outcome::message(kStrBookQuotaReached, kIdBookName);
  char path[kPathSize];
  if (!book_path(installation_, name, ".abk", path)) return Outcome::message(kStrBookAddFailed, kIdBookName);
  // A book may be held in the cache while no readable file exists yet, so either one counts as
  // taken.
  if (readable(path) || find_open_abook(installation_.c_str(), name.c_str()) != nullptr) {
    return Outcome::message(kStrBookExists, kIdBookName);
  }
  LogCommand("New Address Book: %s", installation_.c_str());
  const AbookProperties properties = new_book_properties(*installation, name);
  AbookData* book = AddAbook(installation_.c_str(), name.c_str(), true, &properties);
  if (book == nullptr) return Outcome::message(kStrBookAddFailed, kIdBookName);
  release_abook(book);  // writes it
  // result_ is set only on success, so result() is meaningful only after an ok outcome.
  result_ = name;
  return Outcome::ok();
}

Outcome BookNameLogic::rename() {
  if (!valid_book_name_text(name)) return Outcome::message(kStrBookNameChars, kIdBookName);
  char new_path[kPathSize];
  char old_path[kPathSize];
  // Both paths go through book_path, so a bad old or new name fails here before anything is
  // renamed.
  if (!book_path(installation_, name, ".abk", new_path) || !book_path(installation_, *old_name_, ".abk", old_path)) {
    return Outcome::message(kStrBookRenameFailed, kIdBookName);
  }
  // The lookup ignores letter case, so a case-only change finds the book itself.
  if (readable(new_path)) return Outcome::message(kStrBookExists, kIdBookName);
  LogCommand("Edit Address Book: %s", installation_.c_str());
  // Releasing first means any pending write goes to the old path before the file moves.
  release_if_open(installation_, *old_name_);  // written first when changed
  // The new path keeps the case typed, in the folder as it is on disk.
  if (::rename(old_path, new_path) != 0) return Outcome::text(strerror(errno), kIdBookName, MessageIcon::kInformation);
  move_book_side_files(installation_.c_str(), old_name_->c_str(), name.c_str());
  end_desktop_logons_of_book(installation_.c_str(), old_name_->c_str(), nullptr);
  result_ = name;
  return Outcome::ok();
}

std::vector<PermissionRow> permission_rows(const std::string& installation_name, const std::string& book_name) {
  std::vector<PermissionRow> rows;
  Installation* installation = find_installation(installation_name.c_str());
  if (installation == nullptr) return rows;
  AbookData* book = AddAbook(installation_name.c_str(), book_name.c_str(), false, nullptr);
  if (book == nullptr) return rows;
  // Each user starts at their installation level; the first book entry with exactly the same name,
  // compared case-sensitively over the field width, overrides it. Example: "ann" at level 2 with a
  // book entry ann=4 gives the row for level 4.
  for (const UserEntry& user : installation->users) {
    int level = user.nPermission;
    for (const PermEntry& entry : book->perms) {
      if (strncmp(entry.szUsername, user.szUsername, sizeof entry.szUsername) == 0) {
        level = entry.nPermission;
        break;
      }
    }
    rows.push_back({user.szUsername, level_name(level)});
  }
  // The anonymous row always comes last and shows the book header's level for users who are not
  // logged on.
  rows.push_back({kAnonymousRow, level_name(book->header.nNoLogPerms)});
  return rows;
}

bool PermissionLogic::open() {
  if (AddAbook(installation_.c_str(), book_.c_str(), false, nullptr) == nullptr) return false;
  // Stored levels 1 to 5 map to combo positions 0 to 4, so level 3 selects position 2; any other
  // level selects nothing.
  selected = shown_level_ >= 1 && shown_level_ <= 5 ? shown_level_ - 1 : -1;
  return true;
}

Outcome PermissionLogic::ok() {
  Installation* installation = find_installation(installation_.c_str());
  // No selection, or a vanished installation, keeps the dialog open without a message.
  if (installation == nullptr || selected < 0 || selected > 4) return Outcome::stay();
  const int level = selected + 1;
  AbookData* book = AddAbook(installation_.c_str(), book_.c_str(), false, nullptr);
  if (book == nullptr) return Outcome::message(kStrBookNotFound);
  const bool anonymous = user_ == kAnonymousRow;
  if (!anonymous) {
    PermEntry* found = nullptr;
    for (PermEntry& entry : book->perms) {
      if (strncmp(entry.szUsername, user_.c_str(), sizeof entry.szUsername) == 0) {
        found = &entry;
        break;
      }
    }
    // An unchanged level returns cancel, so nothing is logged, marked dirty or sent to logons.
    if (found != nullptr && found->nPermission == level) return Outcome::cancel();
    if (found == nullptr) {
      // A user with no entry in the book gets one only while the user still exists in the
      // installation.
      if (find_user(*installation, user_.c_str()) < 0) return Outcome::message(kStrUserGone);
      PermEntry entry{};
      copy_field(entry.szUsername, user_.c_str());
      entry.nPermission = shown_level_;
      try {
        book->perms.push_back(entry);
      } catch (const std::bad_alloc&) {
        LogAllocFailure("PermissionLogic::ok", static_cast<long long>((book->perms.size() + 1) * sizeof entry));
        return Outcome::message(kStrMemoryAllocation, 0, MessageIcon::kWarning);
      }
      // The pointer is taken after push_back because the append may move the vector's elements.
      found = &book->perms.back();
    }
    LogCommand("Set Permissions: %s", installation_.c_str());
    found->nPermission = level;
  } else {
    if (book->header.nNoLogPerms == level) return Outcome::cancel();
    LogCommand("Set Permissions: %s", installation_.c_str());
    book->header.nNoLogPerms = level;
  }
  book->bDirty = true;
  // "Bob" and "bob" are different users: only exact names get the level.
  const std::string logon_user = anonymous ? std::string() : user_;
  for (LogonHandle* logon = first_logon(installation_.c_str()); logon != nullptr;
       logon = next_logon(installation_.c_str(), logon)) {
    // A logon must match the user exactly, the book regardless of letter case, and be a desktop
    // logon to get the new level.
    if (strncmp(logon->block.szUsername, logon_user.c_str(), sizeof logon->block.szUsername) != 0) continue;
    if (strncasecmp(logon->szAbookName, book_.c_str(), sizeof logon->szAbookName) != 0) continue;
    if (!is_desktop_logon(*logon)) continue;
    logon->nPermission = level;
    NotifyUser(logon->block);
    installation->bDirty = true;
  }
  // result_ holds the stored level (1 to 5), not the combo position.
  result_ = level;
  return Outcome::ok();
}

}  // namespace voxal::console
