// What every book administration page shares: the caller at the page's
// required level, the page loaded in the book's own colours and fonts with
// its book, user and menu-address markers, and the redirect back to the
// book's menu after a save. Changes reach desktop sessions through
// server/client/change_tracking.h.
#pragma once

#include <optional>
#include <string>

#include "server/core/request.h"
#include "server/web/page.h"
#include "server/web/prologue.h"

namespace voxal {

// make_link's room for a query holding a percent-encoded book name.
constexpr size_t kBookAdminLinkRoom = 192 + 3 * 64;

struct BookAdminPage {
  PageCaller caller;
  PageBuffer page;       // the loaded template; empty when template_id was 0
  std::string menu_link;  // absolute address of the book's administration menu
};

// Starts a book administration request: finds the caller, redirects to the
// control panel without BOOK, answers 10 for a book that cannot be opened and
// the not-authorized page (no next command) below required_level for callers
// who are no installation admins. Then builds the menu address (11 when it
// cannot be made) and, for a template_id other than 0, loads the page with
// the installation and the book and merges [[ABOOK]], [[USERNAME]] and
// [[RETURNURL]]. Returns nullopt when the handler goes on, else the status
// it returns (0: an answer was sent).
std::optional<int> start_book_admin_page(Request& request, BookAdminPage& admin, int required_level,
                                         int template_id);

// A saved form is answered with a redirect to the book's menu, so a reload
// does not post it again.
int redirect_to_book_menu(Request& request, const char* book_name);

// A make_link query with the book name percent-encoded in place of its one
// %s ("CMD=BADM_PERM&BOOK=%s"); empty on failure.
std::string book_link(const Request& request, const char* query_format, const char* book_name);

}  // namespace voxal
