/*
 * Holds the steps shared by the book administration handlers. start_book_admin_page runs
 * run_book_prologue and builds the menu link with book_link. When asked, it also loads the page
 * template and merges the book, user and menu markers. redirect_to_book_menu sends the browser
 * back to that menu.
 */
#include "server/web/book_admin.h"

#include <string>

#include "server/core/https.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"

namespace voxal {

std::string book_link(const Request& request, const char* query_format, const char* book_name) {
  // Percent-encoding can turn each byte into three characters, so the buffer holds a full-length
  // name encoded in place plus its NUL.
  char encoded[kBookNameSize * 3 + 1];
  copy_field(encoded, sizeof encoded, book_name);
  percent_encode_all(encoded);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // query_format is not a literal, so the format warning is switched off for this call only.
  return make_link(request, kBookAdminLinkRoom, query_format, encoded);
#pragma GCC diagnostic pop
}

std::optional<int> start_book_admin_page(Request& request, BookAdminPage& admin, int required_level,
                                         int template_id) {
  if (std::optional<int> answered = run_book_prologue(request, admin.caller, required_level, false)) {
    return answered;
  }
  const char* book_name = admin.caller.book->szAbookName;
  admin.menu_link = book_link(request, "CMD=BOOKADMIN&BOOK=%s", book_name);
  // An empty link means book_link failed, which is answered as an internal error before any
  // template is loaded.
  if (admin.menu_link.empty()) return kStatusInternalError;
  // With template_id 0 the handler needs only the caller and the menu link, as for a save that
  // ends in a redirect.
  if (template_id == 0) return std::nullopt;
  if (!load_page_template(admin.page, admin.caller.installation, admin.caller.book, template_id)) {
    return kStatusInternalError;
  }
  if (field_merge_text(admin.page, "[[ABOOK]]", book_name) != 0 ||
      field_merge_text(admin.page, "[[USERNAME]]", admin.caller.display_name()) != 0 ||
      field_merge_text(admin.page, "[[RETURNURL]]", admin.menu_link) != 0) {
    return kStatusInternalError;
  }
  return std::nullopt;
}

int redirect_to_book_menu(Request& request, const char* book_name) {
  std::string next = "CMD=BOOKADMIN&BOOK=";
  next += book_name;
  return send_redirect(request, next.c_str());
}

}  // namespace voxal
