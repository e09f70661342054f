/*
 * Fills in the parts of a book's list and search pages that both share, by merging values into
 * named markers of a PageBuffer and removing the panels that do not apply. merge_book_page_frame
 * handles the page frame: the Add link chosen by the caller's rights, the book's banner, header
 * and footer, the background image, the book name, the sort markers and either the logon or the
 * logoff panel. merge_results then fills the results table or, when no rows are shown, removes it.
 * Both functions stop at the first failed merge, so any markers after it stay unfilled.
 */
#include "server/web/book_page.h"

#include <cstring>

#include "server/core/event_log.h"
#include "server/core/status.h"
#include "server/storage/abook.h"
#include "server/storage/logons.h"
#include "server/web/html_sanitizer.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

// Returns the stored text up to its first NUL, never past the vector's size, so text stored
// without a terminator is still cut at the buffer's end; an empty vector gives an empty view.
std::string_view web_text(const ByteVector& text) {
  if (text.empty()) return {};
  return std::string_view(text.data(), strnlen(text.data(), text.size()));
}

// A book administrator's HTML block, cleaned, or its panel removed when the
// book has none.
int merge_book_html(PageBuffer& page, std::string_view marker, std::string_view panel, const ByteVector& text) {
  const std::string_view html = web_text(text);
  if (html.empty()) {
    panel_remove(page, panel);
    return kStatusOk;
  }
  PageBuffer clean;
  // A failed clean-up is logged as an allocation failure, and the page gets an internal error
  // instead of the raw administrator HTML.
  if (!sanitize_html(html, clean)) {
    LogAllocFailure("merge_book_html", static_cast<long long>(html.size()));
    return kStatusInternalError;
  }
  // Passes on field_merge's own status unchanged, so this can return a code other than
  // kStatusInternalError.
  return field_merge(page, marker, clean.view());
}

}  // namespace

const char* RequestParameters::get(const char* name) const { return get_param(request_, name); }

int merge_book_page_frame(PageBuffer& page, const PageCaller& caller, int sort_position, bool ascending,
                          std::string_view next_command_prefix) {
  const AbookData& book = *caller.book;
  const WebSettingsData& web = book.web;
  const std::string book_name = book.szAbookName;

  // Installation admins and users at kPermAdd or above get the link. bEditNewWindow picks the
  // script call: addcontact with INPOPUP=1 when set, addcontactinwin with INPOPUP=0 otherwise.
  if (caller.admin || caller.level >= kPermAdd) {
    const std::string add = web.record.bEditNewWindow != 0
                                ? "<a href=\"javascript:addcontact('?CMD=EDITOR&BOOK=" + book_name +
                                      "&NID=-1&INPOPUP=1')\">Add</a>"
                                : "<a href=\"javascript:addcontactinwin('?CMD=EDITOR&BOOK=" + book_name +
                                      "&NID=-1&INPOPUP=0')\">Add</a>";
    if (field_merge(page, "[[ADD]]", add) != 0) return kStatusInternalError;
  } else {
    panel_remove(page, "<!-- ADDPANEL -->");
  }

  // The three blocks are handled in a fixed order, and the first non-zero status is returned as
  // is.
  if (int status = merge_book_html(page, "[[BANNER]]", "<!-- BANNERPANEL -->", web.banner); status != 0) return status;
  if (int status = merge_book_html(page, "[[HEADER]]", "<!-- HEADERPANEL -->", web.header); status != 0) return status;
  if (int status = merge_book_html(page, "[[FOOTER]]", "<!-- FOOTERPANEL -->", web.footer); status != 0) return status;

  // The image address stands inside a style attribute: only an address made
  // of URL characters (no quotes, parentheses or spaces) is used.
  const std::string_view background(web.record.szBackImage, strnlen(web.record.szBackImage, sizeof web.record.szBackImage));
  // Exactly one of the two background panels survives: NOBACKGRPANEL goes when the image is used,
  // and BACKGRPANEL goes otherwise.
  if (!background.empty() && is_url_safe(background)) {
    panel_remove(page, "<!-- NOBACKGRPANEL -->");
    if (field_merge_text(page, "[[BACKGRURL]]", background) != 0) return kStatusInternalError;
  } else {
    panel_remove(page, "<!-- BACKGRPANEL -->");
  }

  if (field_merge_text(page, "[[ABOOK]]", book_name) != 0 ||
      field_merge(page, "[[SORTIDX]]", std::to_string(sort_position)) != 0 ||
      field_merge(page, "[[SORTASC]]", ascending ? "1" : "0") != 0) {
    return kStatusInternalError;
  }

  // A logged-on caller keeps the logoff panel and their own user name. An anonymous caller keeps
  // the logon panel and gets NEXTCMD, which is the prefix joined directly to the book name with
  // nothing in between (prefix "P", book "B" gives "PB").
  if (caller.logon != nullptr) {
    panel_remove(page, "<!-- LOGONPANEL -->");
    if (field_merge_text(page, "[[USERNAME]]", caller.logon->block.szUsername) != 0) return kStatusInternalError;
  } else {
    panel_remove(page, "<!-- LOGOFFPANEL -->");
    std::string next_command(next_command_prefix);
    next_command += book_name;
    if (field_merge_text(page, "[[USERNAME]]", kAnonymousName) != 0 ||
        field_merge(page, "[[NEXTCMD]]", next_command) != 0) {
      return kStatusInternalError;
    }
  }
  return kStatusOk;
}

int merge_results(PageBuffer& page, const PageSpan& span, const std::string& header_row,
                  const std::string& contact_rows, std::string_view paging_base, std::string_view empty_text) {
  // With no rows shown, all three table panels are removed, and only the count line carries the
  // caller's empty text.
  if (span.shown == 0) {
    panel_remove(page, "<!-- NAVIGATION -->");
    panel_remove(page, "<!-- RESULTS -->");
    panel_remove(page, "<!-- NAVIGATION2 -->");
    return field_merge(page, "[[COUNTRESULTS]]", empty_text) != 0 ? kStatusInternalError : kStatusOk;
  }
  const PagingLinks links = paging_links(span, paging_base);
  if (field_merge(page, "[[FIRST]]", links.first) != 0 || field_merge(page, "[[PREVIOUS]]", links.previous) != 0 ||
      field_merge(page, "[[NEXT]]", links.next) != 0 || field_merge(page, "[[LAST]]", links.last) != 0 ||
      field_merge(page, "[[COUNTRESULTS]]", showing_text(span)) != 0 ||
      field_merge(page, "[[HEADERROW]]", header_row) != 0 || field_merge(page, "[[CONTACTROWS]]", contact_rows) != 0) {
    return kStatusInternalError;
  }
  return kStatusOk;
}

}  // namespace voxal
