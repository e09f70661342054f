// The logic of the user dialogs without widgets: Users (delete), User
// Properties (add and edit), Anonymous User Properties and Currently Logged
// On Users.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "server/console/logic/outcome.h"
#include "server/core/clock.h"

namespace voxal::console {

enum UserControlId : int {
  kIdUserList = 1044,
  kIdUserName = 1045,
  kIdPassword = 1044,
  kIdShowValue = 1046,
  kIdLevelCombo = 1047,
  kIdInstallationAdmin = 1048,
  kIdAnonymousButton = 1053,
  kIdLoggedOnButton = 1054,
  kIdLogOff = 1055,
  kIdRefresh = 1066,
};

// Handles are bearer credentials: lists and the event log show only this
// many leading digits.
constexpr size_t kShownHandleDigits = 8;

// The users of an installation in stored order.
std::vector<std::string> user_names(const std::string& installation);

// Users (236): Delete. Ends the user's logons and drops the user's
// permission entries.
Outcome delete_user_entry(const std::string& installation, const std::string& user);

// User Properties (237): add mode without a user name.
class UserPropertiesLogic {
 public:
  struct Fields {
    std::string name;
    std::string password;
    int level_index = 0;  // 0..4 (None..Admin), -1 for none
    bool admin = false;
  };
  UserPropertiesLogic(std::string installation, std::optional<std::string> user)
      : installation_(std::move(installation)), old_name_(std::move(user)) {}
  // False when the installation or the user to edit is gone.
  bool open();
  Outcome ok();
  const std::string& result() const { return result_; }
  Fields fields;

 private:
  Outcome add();
  Outcome edit();
  std::string installation_;
  std::optional<std::string> old_name_;
  std::string result_;
};

// Anonymous User Properties (240).
class AnonymousUserLogic {
 public:
  explicit AnonymousUserLogic(std::string installation) : installation_(std::move(installation)) {}
  bool open();
  Outcome ok();
  int level_index = 0;
  bool admin = false;

 private:
  std::string installation_;
};

// Currently Logged On Users (243). Each entry shows the user (or
// "<Anonymous>") and the first digits of the handle; its key holds the whole
// handle and is what the lookup reads.
struct LogonEntry {
  std::string text;
  std::string key;
};
struct LogonDetails {
  std::optional<std::tm> logon_time;  // local time
  std::optional<std::tm> last_access;
  std::string handle;
  std::string notification_ip;
  std::string notification_port;
  std::string open_book;
  std::string permission;
  std::string client;
};
class LoggedOnUsersLogic {
 public:
  explicit LoggedOnUsersLogic(std::string installation) : installation_(std::move(installation)) {}
  std::vector<LogonEntry> entries() const;
  std::optional<LogonDetails> details(const std::string& key) const;
  // Ends the logon of key; false when it no longer exists.
  bool log_off(const std::string& key);

 private:
  std::string installation_;
};

// A UTC time stamp of a logon in local time; nothing when it is not a date.
std::optional<std::tm> utc_to_local(const SystemTime& utc);

}  // namespace voxal::console
