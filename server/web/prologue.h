// What every browser page handler starts with: the installation, the caller
// (logon or anonymous, installation-admin flag), the book and the caller's
// level in it, and the page senders shared by all pages (plain page,
// redirect, the not-authorized page).
#pragma once

#include <optional>

#include "server/core/request.h"
#include "server/web/page.h"

namespace voxal {

struct Installation;
struct LogonHandle;
struct AbookData;

constexpr char kAnonymousName[] = "Anonymous";
// Longer next commands are not offered in the not-authorized page's logon
// link, so the redirect after logon stays within the address limit.
constexpr size_t kNotAuthorizedNextCommandLimit = 1800;

struct PageCaller {
  Installation* installation = nullptr;
  LogonHandle* logon = nullptr;  // nullptr: anonymous
  bool admin = false;            // installation administrator
  AbookData* book = nullptr;
  int level = 0;                 // stored level in the book (1 None .. 5 Admin)
  // The name pages show: the logon's user name or "Anonymous".
  const char* display_name() const;
  // Anonymous callers of an installation that anonymous users administer.
  bool anonymous_admin() const;
};

// Installation and caller (the logon's last access is refreshed). 0, or 34
// when the request names no installation.
int find_page_caller(Request& request, PageCaller& caller);

// The whole prologue of a book command: the caller, BOOK (a redirect to the
// control panel when absent), the open book (10 when it cannot be opened),
// the caller's level, and the not-authorized page when the caller is below
// required_level and no installation admin. With record_in_logon the book
// and level are kept in the caller's logon. Returns nullopt when the handler
// goes on, else the status the handler returns (0: a page was sent).
std::optional<int> run_book_prologue(Request& request, PageCaller& caller, int required_level,
                                     bool record_in_logon);

// Sends a finished page; a failed send (already logged) counts as sent.
int send_page(Request& request, const PageBuffer& page);
// Redirects to the installation's own address, with "?" and the next
// command when one is given.
int send_redirect(Request& request, const char* next_command);
// The page that offers a logon for a refused request. next_command nullptr
// replays the current request after logon (unless it carries a password).
int send_not_authorized_page(Request& request, const Installation* installation, const char* next_command,
                             const LogonHandle* logon);

// Installations that anonymous users administer: pages shown to anonymous
// callers carry a notice right after the opening body tag. 0 or 11.
// position_to_keep, when given, is a place in the page that moves with the
// text after the notice.
int add_anonymous_admin_notice(PageBuffer& page, const Request& request, const PageCaller& caller,
                               size_t* position_to_keep = nullptr);

}  // namespace voxal
