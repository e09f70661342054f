/*
 * Works out who is calling a browser page and in which book, then sends the pages that all
 * handlers share. find_page_caller fills a PageCaller from the installation and the logon.
 * run_book_prologue builds on it to open the book, work out the caller's level and either let the
 * handler go on (nullopt) or hand back the status of a page it has already sent (redirect or
 * not-authorized). The send helpers turn a send result of -1 into success.
 * add_anonymous_admin_notice puts a warning into a finished page and moves a caller-held offset
 * past the inserted text.
 */
#include "server/web/prologue.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/web/web_request.h"

namespace voxal {

const char* PageCaller::display_name() const {
  return logon != nullptr ? logon->block.szUsername : kAnonymousName;
}

bool PageCaller::anonymous_admin() const {
  return logon == nullptr && installation != nullptr && installation->bAnonSysAdmin != 0;
}

int find_page_caller(Request& request, PageCaller& caller) {
  // Reset first, so a PageCaller reused across calls keeps no earlier book or level; when the
  // installation is not found, every field stays at its default.
  caller = PageCaller{};
  caller.installation = find_installation(request.installation_path);
  if (caller.installation == nullptr) return kStatusInvalidTarget;
  caller.logon = find_logon(request.installation_path, request.logon_handle);
  if (caller.logon != nullptr) {
    touch_logon(caller.logon, caller.installation);
    caller.admin = caller.logon->bSysAdmin != 0;
  } else {
    // An anonymous caller gets the installation's anonymous-admin flag, so admin and
    // anonymous_admin() agree whenever logon is nullptr.
    caller.admin = caller.installation->bAnonSysAdmin != 0;
  }
  return kStatusOk;
}

std::optional<int> run_book_prologue(Request& request, PageCaller& caller, int required_level,
                                     bool record_in_logon) {
  // A nonzero status from find_page_caller goes back to the handler unchanged.
  if (int status = find_page_caller(request, caller); status != 0) return status;
  const char* book_name = get_param(request, "BOOK");
  // An empty BOOK sends a redirect with no next command; the redirect's status ends the handler.
  if (book_name[0] == '\0') return send_redirect(request, nullptr);
  caller.book = find_open_abook(request.installation_path, book_name);
  // A book that is not open yet is opened through AddAbook; only when that fails too is the status
  // not found.
  if (caller.book == nullptr) caller.book = AddAbook(request.installation_path, book_name, false, nullptr);
  if (caller.book == nullptr) return kStatusNotFound;
  // The level is looked up by the book's stored name, not by the BOOK text as typed.
  caller.level = get_book_permission(caller.installation, caller.logon, caller.book->szAbookName);
  // Installation admins skip the level check entirely.
  if (!caller.admin && caller.level < required_level) {
    return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  }
  if (record_in_logon && caller.logon != nullptr) {
    // The logon is written only when the book or the level changed, so the installation is marked
    // dirty only on a real change.
    if (std::strcmp(caller.logon->szAbookName, caller.book->szAbookName) != 0 ||
        caller.logon->nPermission != caller.level) {
      copy_field(caller.logon->szAbookName, caller.book->szAbookName);
      caller.logon->nPermission = caller.level;
      caller.installation->bDirty = true;
    }
  }
  return std::nullopt;
}

int send_page(Request& request, const PageBuffer& page) {
  const int status = SendSuccessBrowserPage(request, page.view());
  return status == -1 ? kStatusOk : status;
}

int send_redirect(Request& request, const char* next_command) {
  PageBuffer page;
  // No book is passed, so the common markers come from the defaults.
  if (!load_page_template(page, find_installation(request.installation_path), nullptr, kRedirectTemplate)) {
    return kStatusInternalError;
  }
  const int status = SendSuccessBrowserResponse(request, page.c_str(), true, next_command);
  return status == -1 ? kStatusOk : status;
}

int send_not_authorized_page(Request& request, const Installation* installation, const char* next_command,
                             const LogonHandle* logon) {
  PageBuffer page;
  if (!load_page_template(page, installation, nullptr, kNotAuthorizedTemplate)) return kStatusInternalError;
  AppendBuffer replay;
  // An explicit next command wins; otherwise the request is replayed, unless it carries PASSWORD,
  // in which case replay stays empty and NEXTCMD is merged empty.
  if (next_command != nullptr) {
    if (append_to_buffer(replay, next_command) != 0) return kStatusInternalError;
  } else if (find_param(request, "PASSWORD") == nullptr) {
    // The refused request, encoded twice so the logon link carries it as
    // one value; a form holding a password is never put into an address.
    bool first = true;
    for (const NameValuePair& pair : request.pairs) {
      // Pairs are joined with the encoded forms of & and =, and each part is encoded twice: for
      // example CMD=X and BOOK=a b become CMD%3DX%26BOOK%3Da%2520b.
      if (!first && append_to_buffer(replay, "%26") != 0) return kStatusInternalError;
      first = false;
      if (append_url_encoded(replay, pair.name.c_str(), true) != 0 || append_to_buffer(replay, "%3D") != 0 ||
          append_url_encoded(replay, std::string_view(pair.value.c_str(), pair.value.size()), true) != 0) {
        return kStatusInternalError;
      }
    }
  }
  // A replay longer than the limit is dropped, not cut short, so a partial command is never
  // offered.
  const std::string_view offered = replay.size() > kNotAuthorizedNextCommandLimit ? std::string_view() : replay.view();
  // All three values are HTML-escaped by field_merge_text before merging.
  if (field_merge_text(page, "[[USERNAME]]", logon != nullptr ? logon->block.szUsername : kAnonymousName) != 0 ||
      field_merge_text(page, "[[NEXTCMD]]", offered) != 0 ||
      field_merge_text(page, "[[INSTALLATION]]", request.installation_path) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

int add_anonymous_admin_notice(PageBuffer& page, const Request& request, const PageCaller& caller,
                               size_t* position_to_keep) {
  // For any other caller the page is left as it is and 0 is returned.
  if (!caller.anonymous_admin()) return kStatusOk;
  const std::string users = make_link(request, 32, "CMD=IADM_ADDUSER");
  AppendBuffer notice;
  // The link goes inside an href attribute, so it is HTML-escaped.
  if (append_to_buffer(notice, "\r\n<div class=\"notice card\" role=\"alert\"><p class=\"error\">Anyone can "
                               "administer this installation.</p><p>Anonymous users have installation admin "
                               "rights: <a href=\"") != 0 ||
      append_html_text(notice, users, false) != 0 ||
      append_to_buffer(notice, "\">add a user with installation admin rights</a>, log on as that user and clear "
                               "the anonymous admin flag.</p></div>\r\n") != 0) {
    return kStatusInternalError;
  }
  // At the top of the main content, else right after the opening body tag.
  const char* start = FindNoCase(page.c_str(), "<main");
  if (start == nullptr) start = FindNoCase(page.c_str(), "<body");
  // When neither tag, or no closing '>' after it, is found, the notice goes at offset 0.
  size_t position = 0;
  if (start != nullptr) {
    const char* close = std::strchr(start, '>');
    if (close != nullptr) position = static_cast<size_t>(close + 1 - page.c_str());
  }
  if (!insert_str_with_resize(page, position, notice.view())) return kStatusInternalError;
  // Only offsets at or after the insertion point move: with a 300-byte notice inserted at 120, a
  // kept 500 becomes 800 and a kept 100 stays 100.
  if (position_to_keep != nullptr && *position_to_keep >= position) *position_to_keep += notice.view().size();
  return kStatusOk;
}

}  // namespace voxal
