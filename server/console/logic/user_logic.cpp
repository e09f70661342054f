/*
 * Carries out the user dialogs' actions directly on the in-memory installation records and the
 * logon list. Each action looks the installation up again by name rather than keeping a pointer,
 * so one removed while a dialog is open gives a message or a failed open. Changes mark the
 * installation dirty and bring live logons and book permissions into line. Results go back as
 * Outcome values for the widgets to act on. The logged-on list pairs a display text, showing only
 * the handle's first digits, with a key holding the whole handle; find_by_key parses that key to
 * find the logon again.
 */
#include "server/console/logic/user_logic.h"

#include <cstring>
#include <new>

#include "server/client/notify.h"
#include "server/console/logic/text_readers.h"
#include "server/core/event_log.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"

namespace voxal::console {

namespace {

constexpr const char* kAnonymousPrefix = "<Anonymous> : ";

// substr tolerates a shorter handle, returning it whole.
std::string short_handle(const char* handle) { return std::string(handle).substr(0, kShownHandleDigits); }

LogonHandle* find_by_key(const std::string& installation, const std::string& key) {
  std::string user;
  std::string handle;
  // The anonymous form is checked first; otherwise the split at " : " would take "<Anonymous>" as
  // a user name, and no stored name would match it.
  const size_t anonymous = key.find(kAnonymousPrefix);
  if (anonymous != std::string::npos) {
    handle = key.substr(anonymous + strlen(kAnonymousPrefix));
  } else {
    const size_t split = key.find(" : ");
    if (split == std::string::npos) return nullptr;
    user = key.substr(0, split);
    handle = key.substr(split + 3);
  }
  for (LogonHandle* logon = first_logon(installation.c_str()); logon != nullptr;
       logon = next_logon(installation.c_str(), logon)) {
    // An anonymous key leaves user empty, so it matches only logons with an empty stored name;
    // nullptr comes back when the logon ended after the list was built.
    if (strncmp(logon->block.szUsername, user.c_str(), sizeof logon->block.szUsername) == 0 &&
        strncmp(logon->szLogonHandle, handle.c_str(), sizeof logon->szLogonHandle) == 0) {
      return logon;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> user_names(const std::string& installation_name) {
  std::vector<std::string> names;
  if (Installation* installation = find_installation(installation_name.c_str())) {
    // An unknown installation gives an empty list.
    for (const UserEntry& user : installation->users) names.emplace_back(user.szUsername);
  }
  return names;
}

Outcome delete_user_entry(const std::string& installation_name, const std::string& user) {
  Installation* installation = find_installation(installation_name.c_str());
  if (installation == nullptr) return Outcome::message(kStrInstallationNotFound);
  const int index = find_user(*installation, user.c_str());
  // A user that can no longer be found gets kStrUserChanged rather than an error about the
  // installation.
  if (index < 0) return Outcome::message(kStrUserChanged);
  LogCommand("Delete User: %s", installation_name.c_str());
  delete_user(*installation, static_cast<size_t>(index));
  installation->bDirty = true;
  // The entry is removed before its logons end and its book permissions are dropped; all three use
  // the name, not the index.
  end_logons_of_user(installation->szName, user.c_str());
  remove_user_from_books(installation, user.c_str());
  return Outcome::stay();
}

bool UserPropertiesLogic::open() {
  // Resetting first makes add mode open blank, with level index 0 (None).
  fields = Fields{};
  if (!old_name_) return true;
  Installation* installation = find_installation(installation_.c_str());
  if (installation == nullptr) return false;
  const int index = find_user(*installation, old_name_->c_str());
  if (index < 0) return false;
  const UserEntry& user = installation->users[static_cast<size_t>(index)];
  fields.name = user.szUsername;
  // strnlen bounds the copy, so a password that fills the whole field without a terminator is
  // still read safely.
  fields.password = std::string(user.szPassword, strnlen(user.szPassword, sizeof user.szPassword));
  // A stored level outside 1..5 becomes -1, which add() and edit() later answer with stay and no
  // message.
  fields.level_index = user.nPermission >= 1 && user.nPermission <= 5 ? user.nPermission - 1 : -1;
  fields.admin = user.bSysAdmin != 0;
  return true;
}

Outcome UserPropertiesLogic::ok() {
  // The empty check comes first so an empty name gets its own message rather than the invalid-name
  // one; both focus the name field.
  if (fields.name.empty()) return Outcome::message(kStrUserNameEmpty, kIdUserName);
  if (!valid_user_name_text(fields.name)) return Outcome::message(kStrUserNameInvalid, kIdUserName);
  return old_name_ ? edit() : add();
}

Outcome UserPropertiesLogic::add() {
  if (fields.level_index < 0 || fields.level_index > 4) return Outcome::stay();
  Installation* installation = find_installation(installation_.c_str());
  // Unlike edit(), a missing installation here keeps the dialog open with no message.
  if (installation == nullptr) return Outcome::stay();
  if (find_user(*installation, fields.name.c_str()) >= 0) return Outcome::message(kStrUserExists, kIdUserName);
  LogCommand("Add User: %s", installation_.c_str());
  UserEntry entry{};
  copy_field(entry.szUsername, fields.name.c_str());
  // The password is cut to 15 characters before it is copied into the fixed field.
  copy_field(entry.szPassword, fields.password.substr(0, kPasswordLimit).c_str());
  entry.nPermission = fields.level_index + 1;
  entry.bSysAdmin = fields.admin ? 1 : 0;
  // A new user takes the installation's default country and area code.
  entry.nCountryCode = installation->nDefaultCountryCode;
  copy_field(entry.szAreaCode, installation->szDefaultAreaCode);
  // A failed add keeps the dialog open with a warning; nothing is marked dirty.
  if (!add_user(*installation, entry, "UserPropertiesLogic::add")) {
    return Outcome::message(kStrMemoryAllocation, 0, MessageIcon::kWarning);
  }
  installation->bDirty = true;
  // result_ is set only on success, so the caller can read the new name after the dialog closes
  // with OK.
  result_ = fields.name;
  return Outcome::ok();
}

Outcome UserPropertiesLogic::edit() {
  if (fields.level_index < 0 || fields.level_index > 4) return Outcome::stay();
  Installation* installation = find_installation(installation_.c_str());
  if (installation == nullptr) return Outcome::message(kStrInstallationNotFound).then(DialogEnd::kCancel);
  const int index = find_user(*installation, old_name_->c_str());
  const int other = find_user(*installation, fields.name.c_str());
  // The clash test comes before the missing-user test and ignores the user's own entry, so saving
  // under the unchanged name is allowed.
  if (other >= 0 && other != index) return Outcome::message(kStrUserExists, kIdUserName);
  if (index < 0) return Outcome::message(kStrUserChanged).then(DialogEnd::kCancel);
  LogCommand("Edit User: %s", installation_.c_str());
  UserEntry& user = installation->users[static_cast<size_t>(index)];
  const int32_t admin = fields.admin ? 1 : 0;
  // Clearing the field first keeps no bytes of a longer old name after the new one.
  memset(user.szUsername, 0, sizeof user.szUsername);
  copy_field(user.szUsername, fields.name.c_str());
  memset(user.szPassword, 0, sizeof user.szPassword);
  copy_field(user.szPassword, fields.password.substr(0, kPasswordLimit).c_str());
  user.nPermission = fields.level_index + 1;
  user.bSysAdmin = admin;
  installation->bDirty = true;
  // Live logons under the old name are renamed; only those whose admin flag changes get a
  // notification, and only if they come from the desktop client.
  for (LogonHandle* logon = first_logon(installation->szName); logon != nullptr;
       logon = next_logon(installation->szName, logon)) {
    if (strncmp(logon->block.szUsername, old_name_->c_str(), sizeof logon->block.szUsername) != 0) continue;
    memset(logon->block.szUsername, 0, sizeof logon->block.szUsername);
    copy_field(logon->block.szUsername, fields.name.c_str());
    if (logon->bSysAdmin != admin) {
      logon->bSysAdmin = admin;
      if (is_desktop_logon(*logon)) NotifyUser(logon->block);
      installation->bDirty = true;
    }
  }
  // Book permissions follow the rename, so entries under the old name keep working.
  rename_user_in_books(installation, old_name_->c_str(), fields.name.c_str());
  result_ = fields.name;
  return Outcome::ok();
}

bool AnonymousUserLogic::open() {
  Installation* installation = find_installation(installation_.c_str());
  if (installation == nullptr) return false;
  // The stored level 1..5 becomes index 0..4; a stored value outside that range gives an index
  // that ok() answers with stay.
  level_index = installation->nAnonPermission - 1;
  admin = installation->bAnonSysAdmin != 0;
  return true;
}

Outcome AnonymousUserLogic::ok() {
  if (level_index < 0 || level_index > 4) return Outcome::stay();
  Installation* installation = find_installation(installation_.c_str());
  if (installation == nullptr) return Outcome::message(kStrInstallationNotFound).then(DialogEnd::kCancel);
  LogCommand("Set Permissions: %s", installation_.c_str());
  const int32_t new_admin = admin ? 1 : 0;
  installation->nAnonPermission = level_index + 1;
  installation->bAnonSysAdmin = new_admin;
  installation->bDirty = true;
  for (LogonHandle* logon = first_logon(installation->szName); logon != nullptr;
       logon = next_logon(installation->szName, logon)) {
    // Only anonymous logons, those with an empty user name, whose admin flag differs are updated
    // and notified.
    if (logon->block.szUsername[0] != '\0' || logon->bSysAdmin == new_admin) continue;
    logon->bSysAdmin = new_admin;
    if (is_desktop_logon(*logon)) NotifyUser(logon->block);
    installation->bDirty = true;
  }
  return Outcome::ok();
}

std::vector<LogonEntry> LoggedOnUsersLogic::entries() const {
  std::vector<LogonEntry> entries;
  for (LogonHandle* logon = first_logon(installation_.c_str()); logon != nullptr;
       logon = next_logon(installation_.c_str(), logon)) {
    const std::string user = logon->block.szUsername;
    const std::string who = user.empty() ? "<Anonymous>" : user;
    // The text and the key share the "who : " prefix; only the key carries the whole handle that
    // find_by_key compares.
    entries.push_back({who + " : " + short_handle(logon->szLogonHandle), who + " : " + logon->szLogonHandle});
  }
  return entries;
}

std::optional<LogonDetails> LoggedOnUsersLogic::details(const std::string& key) const {
  const LogonHandle* logon = find_by_key(installation_, key);
  if (logon == nullptr) return std::nullopt;
  LogonDetails details;
  // Either time can be empty when the stored stamp is not a valid date.
  details.logon_time = utc_to_local(logon->stLogonTime);
  details.last_access = utc_to_local(logon->stLastAccess);
  details.handle = short_handle(logon->szLogonHandle);
  // The notification address is shown only when the client asked for notices; strnlen bounds an IP
  // field that may lack a terminator.
  if (logon->block.bWantsNotices != 0) {
    details.notification_ip = std::string(logon->block.szClientIP,
                                          strnlen(logon->block.szClientIP, sizeof logon->block.szClientIP));
    details.notification_port = std::to_string(logon->block.nPort);
  } else {
    details.notification_ip = "<Live Update Off>";
    details.notification_port = "<Live Update Off>";
  }
  details.open_book = logon->szAbookName;
  // The permission stays empty when no address book is open; the admin flag overrides the level
  // name.
  if (logon->szAbookName[0] != '\0') {
    details.permission = logon->bSysAdmin != 0 ? "Installation Admin" : level_name(logon->nPermission);
  }
  if (is_desktop_logon(*logon)) {
    // The version word holds the major number in its high 16 bits and the minor in its low 16:
    // 0x00030002 gives 3.2.
    details.client = format_text("Kesto %u.%u", logon->block.dwKestoVersion >> 16, logon->block.dwKestoVersion & 0xFFFFu);
  } else {
    details.client = "Web Browser";
  }
  return details;
}

bool LoggedOnUsersLogic::log_off(const std::string& key) {
  LogonHandle* logon = find_by_key(installation_, key);
  if (logon == nullptr) return false;
  if (logon->block.szUsername[0] != '\0') {
    LogEvent("Console manually logged off user: %s", logon->block.szUsername);
  } else {
    // Anonymous logons appear in the event log with only the first handle digits, as in the list.
    LogEvent("Console manually logged off user: <Anonymous> : %s", short_handle(logon->szLogonHandle).c_str());
  }
  LogCommand("Logoff: %s", installation_.c_str());
  // The logon is ended last, after the log lines have read its fields; the pointer is not used
  // afterwards.
  end_logon(logon);
  return true;
}

std::optional<std::tm> utc_to_local(const SystemTime& utc) {
  // An all-zero stamp fails the year test and yields nothing.
  if (utc.wYear < 1970 || utc.wMonth < 1 || utc.wMonth > 12 || utc.wDay < 1 || utc.wDay > 31) return std::nullopt;
  std::tm broken{};
  broken.tm_year = utc.wYear - 1900;
  broken.tm_mon = utc.wMonth - 1;
  broken.tm_mday = utc.wDay;
  broken.tm_hour = utc.wHour;
  broken.tm_min = utc.wMinute;
  broken.tm_sec = utc.wSecond;
  // timegm reads the fields as UTC, and localtime_r then converts those seconds to the local zone.
  const time_t seconds = timegm(&broken);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return local;
}

}  // namespace voxal::console
