/*
 * Routes parsed browser requests. The HTTPS redirect comes first, then the expiry check, then a
 * case-insensitive lookup of CMD in kBrowserCommands; an unknown or empty name runs the control
 * panel. A command not marked exempt is logged and replaced by the control panel when
 * is_cross_site_request flags the request. command_of_query parses a stored query the way a
 * request is parsed, to tell which command it would run.
 */
#include "server/web/dispatch.h"

#include <cstring>
#include <strings.h>

#include "server/core/clock.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/storage/installations.h"
#include "server/web/book_admin_pages.h"
#include "server/web/contact_pages.h"
#include "server/web/book_settings_pages.h"
#include "server/web/book_transfer_pages.h"
#include "server/web/control_panel.h"
#include "server/web/editor.h"
#include "server/web/installation_admin.h"
#include "server/web/logon_pages.h"
#include "server/web/user_pages.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

// Longer names, or names with other characters, are logged as "(invalid)".
constexpr size_t kLoggedCommandNameLimit = 33;

}  // namespace

// Always answers 501.
int execute_cmd_not_built_browser(Request&) { return kStatusNotImplemented; }

// The third field is true for the commands that only show pages (CPANEL, LOGON, LOGOFF, LIST,
// LISTTOP, DETAILS, SEARCH) and false for every command that changes data.
const BrowserCommand kBrowserCommands[] = {
    {"CPANEL", execute_cmd_controlpanel_browser, true},
    {"LOGON", execute_cmd_logon_browser, true},
    {"LOGOFF", execute_cmd_logoff_browser, true},
    {"LIST", execute_cmd_list_browser, true},
    {"LISTTOP", execute_cmd_listtop_browser, true},
    {"DETAILS", execute_cmd_details_browser, true},
    {"EDITOR", execute_cmd_editor_browser, false},
    {"EDITCONTACT", execute_cmd_editcontact_browser, false},
    {"DELCONTACT", execute_cmd_delcontact_browser, false},
    {"SEARCH", execute_cmd_search_browser, true},
    {"BOOKADMIN", execute_cmd_bookadmin_browser, false},
    {"BADM_PERM", execute_cmd_badm_perm_browser, false},
    {"BADM_CAT", execute_cmd_badm_cat_browser, false},
    {"BADM_PREF", execute_cmd_badm_pref_browser, false},
    {"BADM_LIST", execute_cmd_badm_list_browser, false},
    {"BADM_EDITOR", execute_cmd_badm_editor_browser, false},
    {"BADM_LABELS", execute_cmd_badm_labels_browser, false},
    {"BADM_COLOR", execute_cmd_badm_color_browser, false},
    {"BADM_FONT", execute_cmd_badm_font_browser, false},
    {"BADM_IMPORT", execute_cmd_badm_import_browser, false},
    {"BADM_EXPORT", execute_cmd_badm_export_browser, false},
    {"BADM_DELETE", execute_cmd_badm_delete_browser, false},
    {"IADMIN", execute_cmd_iadmin_browser, false},
    {"IADM_ADDBOOK", execute_cmd_iadm_addbook_browser, false},
    {"IADM_RENBOOK", execute_cmd_iadm_renbook_browser, false},
    {"IADM_DELBOOK", execute_cmd_iadm_delbook_browser, false},
    {"IADM_GCAT", execute_cmd_iadm_gcat_browser, false},
    {"IADM_ABOUT", execute_cmd_iadm_about_browser, false},
    {"IADM_EDITUSERS", execute_cmd_iadm_editusers_browser, false},
    {"IADM_ADDUSER", execute_cmd_iadm_adduser_browser, false},
    {"IADM_DELUSERS", execute_cmd_iadm_delusers_browser, false},
    {"IADM_LOGUSERS", execute_cmd_iadm_logusers_browser, false},
};
// The count is derived from the array, so a new row needs no other change.
const size_t kBrowserCommandCount = sizeof kBrowserCommands / sizeof kBrowserCommands[0];

// Linear scan with strcasecmp, so "details" finds "DETAILS"; the first match wins.
const BrowserCommand* find_browser_command(const char* name) {
  for (const BrowserCommand& command : kBrowserCommands) {
    if (strcasecmp(command.name, name) == 0) return &command;
  }
  return nullptr;
}

bool is_exempt_command(const char* name) {
  // An empty name runs the control panel, which only shows a page, so it is exempt.
  if (name[0] == '\0') return true;
  const BrowserCommand* command = find_browser_command(name);
  return command != nullptr && command->exempt_from_cross_site_check;
}

void log_blocked_command(const char* name) {
  // Names of 33 characters or more, or with anything but letters, digits and "_", are logged as
  // "(invalid)", so other request text never reaches the log line.
  bool plain = std::strlen(name) < kLoggedCommandNameLimit;
  for (const char* c = name; plain && *c != '\0'; ++c) {
    plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_';
  }
  LogEvent("Blocked a %s command started by another web site (cross-site request forgery protection)",
           plain ? name : "(invalid)");
}

std::string command_of_query(const char* query) {
  // Parsed exactly as the request that replays it will be.
  Request replay;
  FallibleString text;
  // An allocation failure while copying the query is logged and gives "(invalid)".
  try {
    text.assign(query);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("command_of_query", static_cast<long long>(std::strlen(query) + 1));
    return "(invalid)";
  }
  // A query that cannot be parsed gives "(invalid)"; one without CMD gives "".
  if (add_nv_pairs_to_request(text.data(), replay) != 0) return "(invalid)";
  const char* command = find_param(replay, "CMD");
  return command != nullptr ? std::string(command) : std::string();
}

int dispatch_browser_request(Request& request) {
  // The redirect comes before everything else, including the expiry check.
  if (ShouldRedirectToHttps(request)) return send_https_redirect(request);
  // An installation past its expiry date serves nothing; the expiry day
  // itself still works.
  if (const Installation* installation = find_installation(request.installation_path);
      installation != nullptr && installation_expired(*installation, local_system_time())) {
    return kStatusExpired;
  }
  const char* name = get_param(request, "CMD");
  const BrowserCommand* command = find_browser_command(name);
  // An unknown name runs the control panel, just as an empty one does.
  BrowserHandler handler = command != nullptr ? command->handler : execute_cmd_controlpanel_browser;
  // The check goes by the name, not the handler: an unknown non-empty name is not exempt, so a
  // cross-site request carrying one is logged even though it would only show the control panel.
  if (!is_exempt_command(name) && is_cross_site_request(request)) {
    log_blocked_command(name);
    handler = execute_cmd_controlpanel_browser;
  }
  const int status = handler(request);
  // A handler's -1 is reported as success.
  return status == -1 ? kStatusOk : status;
}

}  // namespace voxal
