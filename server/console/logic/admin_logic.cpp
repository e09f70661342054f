/*
 * Backs the console's installation and server-settings dialogs. Free helpers list installations
 * and their books, format the version text and do day arithmetic. InstallationPropertiesLogic
 * fills its fields in open() and applies them in ok(), which relies on the add mode, old name and
 * opened values that open() records, so open() must run first. ServerSettingsLogic does the same
 * with the server settings: it restarts the server when a listening setting changes and saves the
 * settings. Each ok() returns an Outcome holding either success or a message, along with the
 * control that message concerns.
 */
#include "server/console/logic/admin_logic.h"

#include <cstdio>
#include <strings.h>

#include "server/console/logic/text_readers.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"
#include "server/core/https.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/core/version.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"

namespace voxal::console {

std::vector<std::string> installation_names() {
  std::vector<std::string> names;
  FallibleVector<InstallationName> listed;
  // A failed listing gives an empty list, the same as having no installations.
  if (!list_installations(listed)) return names;
  for (const InstallationName& entry : listed) names.emplace_back(entry.name);
  return names;
}

std::vector<std::string> installation_display_names() {
  std::vector<std::string> names;
  for (const std::string& name : installation_names()) names.push_back(installation_display_name(name));
  return names;
}

std::vector<std::string> book_names(const std::string& installation) {
  std::vector<std::string> names;
  FallibleVector<BookName> listed;
  if (!list_abooks(installation.c_str(), listed)) return names;
  for (const BookName& entry : listed) names.emplace_back(entry.name);
  return names;
}

std::string version_text() {
  int major = 0, minor = 0, build = 0;
  get_my_version(major, minor, build);
  return format_text("Version %d.%d.%d", major, minor, build);
}

// Steps one day at a time: a day past a month's end moves to the first of the next month, and past
// December to January 1, so December 31, 2023 plus 1 is January 1, 2024. A days value of zero or
// less returns date unchanged. The year goes through a copy, so validate_calendar_date cannot
// change date.year.
CalendarDate add_days(CalendarDate date, int days) {
  for (int step = 0; step < days; ++step) {
    int year = date.year;
    if (validate_calendar_date(date.month, date.day + 1, &year)) {
      date.day += 1;
    } else if (date.month < 12) {
      date.month += 1;
      date.day = 1;
    } else {
      date.month = 1;
      date.day = 1;
      date.year += 1;
    }
  }
  return date;
}

CalendarDate local_today() {
  const SystemTime now = local_system_time();
  // CalendarDate is ordered month, day, year.
  return {now.wMonth, now.wDay, now.wYear};
}

// --- Installation Management ---

Outcome InstallationManagementLogic::remove(const std::string& display) {
  // A folder path that cannot be built gets the same message as a failed delete, and the command
  // is logged only after that check.
  const std::string name = installation_from_display(display);
  char folder[kPathSize];
  if (!build_installation_path(folder, name.c_str(), "")) return Outcome::message(kStrInstallationDeleteFailed);
  LogCommand("Delete Installation: %s", name.c_str());
  if (!delete_installation(name.c_str())) return Outcome::message(kStrInstallationDeleteFailed);
  return Outcome::stay();
}

// --- Installation Properties ---

bool InstallationPropertiesLogic::open(const std::optional<std::string>& display, CalendarDate today) {
  // Fields are reset on every open; the expiry defaults to 30 days after today, which is what add
  // mode and a never-expiring installation show.
  fields = Fields{};
  fields.expiry = add_days(today, 30);
  add_mode_ = !display.has_value();
  if (add_mode_) return true;
  old_name_ = installation_from_display(*display);
  Installation* installation = find_installation(old_name_.c_str());
  // Returns false when the installation no longer exists.
  if (installation == nullptr) return false;
  // The root installation "/" is shown as it is and its name cannot be edited; other names drop
  // their first character, so "/sales" shows as "sales".
  fields.name = old_name_ == "/" ? "/" : old_name_.substr(1);
  fields.name_enabled = old_name_ != "/";
  // A quota of -1 means unlimited; the quota box then shows 10.
  fields.unlimited = installation->nBookQuota == -1;
  fields.quota = fields.unlimited ? "10" : std::to_string(installation->nBookQuota);
  fields.never_expires = installation->nExpireMonth == -1;
  if (!fields.never_expires) {
    fields.expiry = {installation->nExpireMonth, installation->nExpireDay, installation->nExpireYear};
  }
  fields.hide_about = (installation->dwFlags & INST_HIDE_ABOUT) != 0;
  // Raw values as opened: ok() compares against them so it writes only what the dialog changed,
  // and hands them to rename_installation.
  opened_quota_ = installation->nBookQuota;
  opened_expiry_ = {installation->nExpireMonth, installation->nExpireDay, installation->nExpireYear};
  opened_hide_about_ = fields.hide_about;
  return true;
}

Outcome InstallationPropertiesLogic::ok() {
  std::string name;
  // A non-zero refusal is a message id, tied to the name control.
  if (int refusal = normalize_installation_name(fields.name, add_mode_, name); refusal != 0) {
    return Outcome::message(refusal, kIdInstallationName);
  }
  // "a//" keeps a slash at its end: outside the name rules, so the
  // administrator hears it instead of a silent Cancel.
  char valid[kInstallationNameSize];
  if (!validate_installation_name(name.c_str(), valid, sizeof valid, sizeof valid)) {
    return Outcome::message(kStrInstallationNameChars, kIdInstallationName);
  }
  const int quota = fields.unlimited ? -1 : read_quota_text(fields.quota);
  // -1 in every part stores "never expires", the form open() reads from nExpireMonth.
  CalendarDate expiry{-1, -1, -1};
  if (!fields.never_expires) {
    expiry = fields.expiry;
    if (!validate_calendar_date(expiry.month, expiry.day, &expiry.year)) {
      return Outcome::message(kStrInvalidDate, kIdExpiryDate);
    }
  }
  const bool hide_about = fields.hide_about;
  if (add_mode_) {
    LogCommand("Add Installation: %s", name.c_str());
    Installation* created =
        create_installation(name.c_str(), quota, expiry.month, expiry.day, expiry.year, hide_about);
    // A failed create ends the dialog as Cancel, with no message.
    return created != nullptr ? Outcome::ok() : Outcome::cancel();
  }

  LogCommand("Edit Installation: %s", old_name_.c_str());
  // Names that differ only in letter case count as the same, so such an edit keeps the old name
  // and skips the rename.
  if (strcasecmp(name.c_str(), old_name_.c_str()) != 0) {
    // Checked before renaming; rename_installation can still report kNameExists, which gets the
    // same message.
    if (find_installation(name.c_str()) != nullptr) return Outcome::message(kStrInstallationExists, kIdInstallationName);
    // The rename is given the values as opened, not the edited ones; the edits are applied below
    // by comparing against those same values.
    const RenameResult result = rename_installation(old_name_.c_str(), name.c_str(), opened_quota_,
                                                    opened_expiry_.month, opened_expiry_.day, opened_expiry_.year,
                                                    opened_hide_about_);
    if (result == RenameResult::kNameExists) return Outcome::message(kStrInstallationExists, kIdInstallationName);
    if (result != RenameResult::kOk) return Outcome::message(kStrInstallationCreateFailed, kIdInstallationName);
  } else {
    name = old_name_;
  }
  // Only what changed while the dialog was open is written, so a change made
  // meanwhile through the web pages is not overwritten with old values.
  Installation* installation = find_installation(name.c_str());
  // If the installation is not found under its new name, the message is shown and the dialog still
  // closes as OK.
  if (installation == nullptr) return Outcome::message(kStrInstallationCreateFailed).then(DialogEnd::kOk);
  if (quota != opened_quota_) {
    installation->nBookQuota = quota;
    installation->bDirty = true;
  }
  if (expiry.month != opened_expiry_.month || expiry.day != opened_expiry_.day ||
      expiry.year != opened_expiry_.year) {
    installation->nExpireMonth = expiry.month;
    installation->nExpireDay = expiry.day;
    installation->nExpireYear = expiry.year;
    installation->bDirty = true;
  }
  if (hide_about != opened_hide_about_) {
    if (hide_about) {
      installation->dwFlags |= INST_HIDE_ABOUT;
    } else {
      installation->dwFlags &= ~INST_HIDE_ABOUT;
    }
    installation->bDirty = true;
  }
  return Outcome::ok();
}

// --- Server Settings ---

void ServerSettingsLogic::open() {
  const ServerSettings& current = settings();
  fields.http_port = std::to_string(current.http_port);
  fields.logging = current.logging != 0;
  fields.https = current.https_enabled != 0;
  fields.https_port = std::to_string(current.https_port);
  fields.certificate_file = current.https_cert_file;
  fields.key_file = current.https_key_file;
  fields.redirect = current.https_redirect != 0;
  fields.public_address = current.https_public_url;
  restarted_ = false;
}

Outcome ServerSettingsLogic::ok() {
  ServerSettings& current = settings();
  restarted_ = false;
  int http_port = read_port_text(fields.http_port);
  // An HTTP port out of range is replaced by 80, with no message.
  if (http_port < kMinPort || http_port > kMaxPort) http_port = 80;
  const bool https = fields.https;
  int https_port = read_port_text(fields.https_port);
  // Paths are trimmed and cut to kPathTextLimit characters before they are compared and stored.
  const std::string certificate = trim_blanks(fields.certificate_file).substr(0, kPathTextLimit);
  const std::string key = trim_blanks(fields.key_file).substr(0, kPathTextLimit);
  const std::string typed_address = trim_blanks(fields.public_address);

  if (!https) {
    // With HTTPS off, an unusable HTTPS port keeps the stored one instead of being refused.
    if (https_port < kMinPort || https_port > kMaxPort) https_port = current.https_port;
  } else {
    if (https_port < kMinPort || https_port > kMaxPort) {
      return Outcome::text(format_text("The HTTPS port must be between %d and %d.", kMinPort, kMaxPort),
                           kIdHttpsPort);
    }
    if (https_port == http_port) {
      return Outcome::text("The HTTPS port must be different from the HTTP port.", kIdHttpsPort);
    }
    if (certificate.empty() || key.empty()) {
      return Outcome::text("Please choose the certificate file and the private key file, or turn off HTTPS.",
                           certificate.empty() ? kIdCertificateFile : kIdKeyFile);
    }
  }
  std::string public_address;
  // Checked whether or not HTTPS is on; a blank address is accepted.
  if (!normalize_public_address(typed_address, public_address)) {
    return Outcome::text("The public address must be an https:// address, or left blank.", kIdPublicAddress);
  }

  // Decided before the settings are overwritten. A restart follows a change of the HTTP port or of
  // HTTPS on/off, or, with HTTPS on, a change of its port or of either file path. Paths are
  // compared ignoring case, and the redirect and public address never cause a restart.
  const bool restart = http_port != current.http_port || https != (current.https_enabled != 0) ||
                       (https && (https_port != current.https_port ||
                                  strcasecmp(certificate.c_str(), current.https_cert_file) != 0 ||
                                  strcasecmp(key.c_str(), current.https_key_file) != 0));

  // The new values are stored whether or not a restart follows, and before any restart.
  current.https_enabled = https ? 1 : 0;
  current.http_port = static_cast<uint16_t>(http_port);
  current.https_port = https_port;
  copy_field(current.https_cert_file, certificate.c_str());
  copy_field(current.https_key_file, key.c_str());
  current.https_redirect = fields.redirect ? 1 : 0;
  copy_field(current.https_public_url, public_address.c_str());

  Outcome outcome = Outcome::ok();
  // A stopped server is left stopped.
  if (restart && server_running()) {
    StopServer();
    // Set even when the restart then fails.
    restarted_ = true;
    if (!StartServer()) {
      // The window follows server_running(); the administrator hears why.
      outcome = Outcome::text(format_text("The server could not be started again on HTTP port %d.  More details are "
                                          "in the event log.",
                                          http_port))
                    .then(DialogEnd::kOk);
    } else if (https && !IsHttpsRunning()) {
      char status[1024];
      HttpsStatusText(status, sizeof status);
      outcome = Outcome::text(format_text("HTTPS could not be started.\n\n%s\n\nThe server is still running on HTTP "
                                          "port %d.  More details are in the event log.",
                                          status, http_port))
                    .then(DialogEnd::kOk);
    }
  }
  // Logging is stored after any restart and never causes one.
  current.logging = fields.logging ? 1 : 0;
  // Written now as well as at Exit, so a crash loses nothing.
  SaveSettings();
  return outcome;
}

std::string ServerSettingsLogic::event_log_path() { return std::string(settings().data_folder) + "/EventLog.txt"; }

bool ServerSettingsLogic::event_log_readable() {
  // Readable means the file can be opened for reading; it is closed again at once.
  FILE* file = fopen(event_log_path().c_str(), "r");
  if (file == nullptr) return false;
  fclose(file);
  return true;
}

std::string ServerSettingsLogic::status_text() {
  char status[1024];
  HttpsStatusText(status, sizeof status);
  return status;
}

std::string ServerSettingsLogic::test_text(const std::string& certificate, const std::string& key) {
  char status[1024];
  // Both paths are trimmed the same way ok() trims the ones it stores.
  TestCertificateFiles(trim_blanks(certificate).c_str(), trim_blanks(key).c_str(), status, sizeof status);
  return status;
}

}  // namespace voxal::console
