/*
 * Handles the browser logon and logoff commands and renders the logon form. A logon finds the
 * installation named by the request path and matches USERNAME and PASSWORD against its user list.
 * On failure it re-sends the form. On success it records a LogonBlock, creates a logon handle,
 * returns it in the VOXALLogonHandle cookie and redirects to the NEXTCMD that
 * accepted_next_command let through. Logoff ends the handle named by the request, blanks the
 * cookie and redirects with no command.
 */
#include "server/web/logon_pages.h"

#include <cstring>
#include <string>

#include "server/core/clock.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/web/dispatch.h"
#include "server/web/page.h"
#include "server/web/prologue.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

constexpr int kBrowserProtocolVersion = 3;
// The redirect address (scheme, host, path, "?" and next command) must stay
// below this many characters.
constexpr size_t kRedirectAddressLimit = 2048;

// The next command of a logon, or "" when it must not be replayed: when
// another site started the logon, only commands that site could have
// started itself survive; one too long for the redirect address is dropped.
std::string accepted_next_command(const Request& request) {
  std::string next_command = get_param(request, "NEXTCMD");
  if (next_command.empty()) return next_command;
  const std::string command = command_of_query(next_command.c_str());
  // Exempt commands pass even when another site started the request; any other command is dropped
  // only when is_cross_site_request reports that.
  if (!is_exempt_command(command.c_str()) && is_cross_site_request(request)) {
    log_blocked_command(command.c_str());
    return std::string();
  }
  // Counts the scheme, host, installation path, one byte for the '?' and the command. Over HTTPS
  // with a 15-character host and a 10-character path, a 2000-character command gives
  // 8+15+10+1+2000 = 2034 and is kept; a 2020-character one gives 2054 and is dropped.
  const size_t address_length = std::strlen(request.https ? "https://" : "http://") + std::strlen(request.host) +
                                std::strlen(request.installation_path) + 1 + next_command.size();
  if (address_length >= kRedirectAddressLimit) {
    LogEvent("Ignored a NEXTCMD too long for a redirect address (%d characters)",
             static_cast<int>(next_command.size()));
    return std::string();
  }
  return next_command;
}

}  // namespace

int send_logon_page(Request& request, const Installation* installation, const char* next_command,
                    bool show_error) {
  PageBuffer page;
  if (!load_page_template(page, installation, nullptr, kLogonTemplate)) return kStatusInternalError;
  const std::string secure_link = secure_link_html(request, next_command);
  // NEXTCMD and the installation path are HTML-escaped by field_merge_text, while the secure link
  // is already markup and goes in unchanged.
  if (field_merge_text(page, "[[NEXTCMD]]", next_command) != 0 ||
      field_merge_text(page, "[[INSTALLATION]]", request.installation_path) != 0 ||
      field_merge(page, "[[SECURELINK]]", secure_link) != 0) {
    return kStatusInternalError;
  }
  if (!show_error) panel_remove(page, "<!-- ERRORPANEL -->");
  PageCaller caller;
  caller.installation = const_cast<Installation*>(installation);
  if (add_anonymous_admin_notice(page, request, caller) != 0) return kStatusInternalError;
  return send_page(request, page);
}

int execute_cmd_logon_browser(Request& request) {
  LogCommand("Logon: %s", request.installation_path);
  Installation* installation = find_installation(request.installation_path);
  if (installation == nullptr) return kStatusInvalidTarget;
  bool has_username = false;
  bool has_password = false;
  const char* username = get_param(request, "USERNAME", &has_username);
  const char* password = get_param(request, "PASSWORD", &has_password);
  const UserEntry* user = nullptr;
  // Credentials count only when both parameters were sent. The first user whose name and password
  // both match exactly is taken.
  if (has_username && has_password) {
    for (const UserEntry& entry : installation->users) {
      if (std::strcmp(entry.szUsername, username) == 0 && std::strcmp(entry.szPassword, password) == 0) {
        user = &entry;
        break;
      }
    }
  }
  const std::string next_command = accepted_next_command(request);
  // A submitted but failing credential shows the error panel, and a first visit with neither
  // parameter shows the form without it. The accepted next command is put into the form so it
  // survives the retry.
  if (user == nullptr) return send_logon_page(request, installation, next_command.c_str(), has_username || has_password);

  LogonBlock block{};
  copy_field(block.szUsername, username);
  copy_field(block.szPassword, password);
  block.dwKestoVersion = 0;
  block.nProtocolVers = kBrowserProtocolVersion;
  copy_field(block.szClientIP, peer_dotted_address(request).c_str());
  end_replaced_logons(installation->szName, block);

  LogonHandle* logon = new_logon();
  if (logon == nullptr) {
    LogAllocFailure("execute_cmd_logon_browser", static_cast<long long>(sizeof(LogonHandle)));
    return kStatusInternalError;
  }
  if (!make_logon_handle(logon)) {
    end_logon(logon);
    return kStatusInternalError;
  }
  copy_field(logon->szInstallation, request.installation_path);
  logon->block = block;
  logon->bSysAdmin = user->bSysAdmin;
  logon->nPermission = kPermNone;
  logon->szAbookName[0] = '\0';
  logon->stLogonTime = logon->stLastAccess = utc_system_time();
  installation->bDirty = true;

  char cookie[160];
  // The cookie is HttpOnly and SameSite=Lax, and Secure is added only when the request came over
  // HTTPS.
  snprintf(cookie, sizeof cookie, "Set-Cookie: VOXALLogonHandle=%s; path=/; HttpOnly; SameSite=Lax%s\r\n",
           logon->szLogonHandle, request.https ? "; Secure" : "");
  if (add_response_header(request, cookie) != 0) return kStatusInternalError;
  return send_redirect(request, next_command.c_str());
}

int execute_cmd_logoff_browser(Request& request) {
  LogCommand("Logoff: %s", request.installation_path);
  // A handle the installation does not know needs no ending; the cookie is cleared either way.
  if (LogonHandle* logon = find_logon(request.installation_path, request.logon_handle); logon != nullptr) {
    end_logon(logon);
  }
  char cookie[128];
  // An empty value with the same path and attributes replaces the stored handle in the browser.
  snprintf(cookie, sizeof cookie, "Set-Cookie: VOXALLogonHandle=; path=/; HttpOnly; SameSite=Lax%s\r\n",
           request.https ? "; Secure" : "");
  if (add_response_header(request, cookie) != 0) return kStatusInternalError;
  return send_redirect(request, nullptr);
}

}  // namespace voxal
