// The logic of the server-level dialogs without widgets: the installation
// picker, Installation Management, Installation Properties and Server
// Settings, plus the installation and book lists every selector shares.
// Each action looks its records up again by name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/console/logic/outcome.h"
#include "server/core/clock.h"

namespace voxal::console {

// Installation names in list_installations order (parents first).
std::vector<std::string> installation_names();
// The same as display names ("<Default Installation>", "east").
std::vector<std::string> installation_display_names();
// The books of an installation (names without ".abk", folder order).
std::vector<std::string> book_names(const std::string& installation);
// "Version 1.0.1".
std::string version_text();

// Control ids of the server-level dialogs.
enum AdminControlId : int {
  kIdInstallationCombo = 1041,
  kIdInstallationList = 1033,
  kIdAddButton = 1030,
  kIdEditButton = 1031,
  kIdDeleteButton = 1032,
  kIdInstallationName = 1034,
  kIdLimitTo = 1035,
  kIdUnlimited = 1036,
  kIdQuota = 1037,
  kIdExpiresOn = 1061,
  kIdNeverExpires = 1062,
  kIdExpiryDate = 1063,
  kIdHideAbout = 1070,
  kIdHttpPort = 1009,
  kIdLogging = 1027,
  kIdViewLog = 1028,
  kIdInstallService = 1039,
  kIdUninstallService = 1040,
  kIdHttpsEnabled = 1071,
  kIdHttpsPort = 1072,
  kIdCertificateFile = 1074,
  kIdBrowseCertificate = 1075,
  kIdKeyFile = 1076,
  kIdBrowseKey = 1077,
  kIdHttpsStatus = 1078,
  kIdTestCertificate = 1079,
  kIdRedirect = 1080,
  kIdPublicAddress = 1081,
};

struct CalendarDate {
  int month = 0;
  int day = 0;
  int year = 0;
};
// One calendar day added days times, with month and year rollover.
CalendarDate add_days(CalendarDate date, int days);
CalendarDate local_today();

// Installation Management (231).
class InstallationManagementLogic {
 public:
  void refill() { entries_ = installation_display_names(); }
  const std::vector<std::string>& entries() const { return entries_; }
  static bool edit_enabled(int selected) { return selected >= 0; }
  // The default installation, listed first, cannot be deleted.
  static bool delete_enabled(int selected) { return selected > 0; }
  // Deletes the installation of a display name (after a clear Yes).
  Outcome remove(const std::string& display);

 private:
  std::vector<std::string> entries_;
};

// Installation Properties (232): add mode without a display name.
class InstallationPropertiesLogic {
 public:
  struct Fields {
    std::string name;
    bool name_enabled = true;
    bool unlimited = true;
    std::string quota = "10";
    bool never_expires = true;
    CalendarDate expiry;
    bool hide_about = false;
  };

  // False when the installation to edit is gone (the dialog ends with Cancel).
  bool open(const std::optional<std::string>& display, CalendarDate today);
  Outcome ok();
  bool add_mode() const { return add_mode_; }
  Fields fields;

 private:
  bool add_mode_ = true;
  std::string old_name_;
  int opened_quota_ = -1;
  CalendarDate opened_expiry_{-1, -1, -1};
  bool opened_hide_about_ = false;
};

// Server Settings (233).
class ServerSettingsLogic {
 public:
  struct Fields {
    std::string http_port;
    bool logging = false;
    bool https = false;
    std::string https_port;
    std::string certificate_file;
    std::string key_file;
    bool redirect = false;
    std::string public_address;
  };
  void open();
  // Validates, stores, restarts the server when needed and writes the
  // settings file.
  Outcome ok();
  // True when the last ok() restarted the server.
  bool restarted() const { return restarted_; }
  static bool event_log_readable();
  static std::string event_log_path();
  static std::string status_text();
  static std::string test_text(const std::string& certificate, const std::string& key);
  Fields fields;

 private:
  bool restarted_ = false;
};

}  // namespace voxal::console
