#include "server/web/control_panel.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "server/core/event_log.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/book_summaries.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/storage/web_settings.h"
#include "server/web/html_sanitizer.h"
#include "server/web/page.h"
#include "server/web/prologue.h"

namespace voxal {

namespace {

// make_link's room for a query holding a percent-encoded book name.
constexpr size_t kBookLinkRoom = 192 + 3 * kBookNameSize;

// What a row shows of a book: the caller's level, the administration
// levels and the sanitized description.
struct BookRow {
  int level = 0;
  int delete_all = 0;
  int export_level = 0;
  std::string_view description_html;
  PageBuffer open_description;  // holds description_html for an open book
  std::shared_ptr<BookSummary> summary;  // holds it for a book that is not open
};

bool sanitize_description(const char* text, size_t size, PageBuffer& out) {
  if (sanitize_html(std::string_view(text, size), out)) return true;
  LogAllocFailure("execute_cmd_controlpanel_browser", static_cast<long long>(size * 2 + 1));
  return false;
}

// From the open book when it is open (sanitized now: it may change at any
// time), else from the kept summary of its files (sanitized once).
bool read_book_row(const PageCaller& caller, const char* book_name, BookRow& row) {
  if (AbookData* book = find_open_abook(caller.installation->szName, book_name); book != nullptr) {
    row.level = get_book_permission(caller.installation, caller.logon, book_name);
    const WebSettings& record = book->web.record;
    row.delete_all = record.wDelAllPerm;
    row.export_level = record.wExportPerm;
    if (!sanitize_description(record.szDescription, strnlen(record.szDescription, sizeof record.szDescription),
                              row.open_description)) {
      return false;
    }
    row.description_html = row.open_description.view();
    return true;
  }
  row.summary = cached_book_summary(caller.installation->szName, book_name);
  if (row.summary == nullptr) return false;
  BookSummary& summary = *row.summary;
  row.level = resolve_peeked_permission(caller.installation, caller.logon, summary.permissions);
  row.delete_all = summary.delete_all_permission;
  row.export_level = summary.export_permission;
  if (!summary.description_html_ready) {
    PageBuffer clean;
    if (!sanitize_description(summary.description.data(), summary.description.size(), clean)) return false;
    try {
      summary.description_html.assign(clean.view());
    } catch (const std::bad_alloc&) {
      LogAllocFailure("execute_cmd_controlpanel_browser", static_cast<long long>(clean.view().size()));
      return false;
    }
    summary.description_html_ready = true;
  }
  row.description_html = summary.description_html;
  return true;
}

}  // namespace

int execute_cmd_controlpanel_browser(Request& request) {
  PageCaller caller;
  if (int status = find_page_caller(request, caller); status != 0) return status;
  PageBuffer page;
  if (!load_page_template(page, caller.installation, nullptr, kControlPanelTemplate)) return kStatusInternalError;

  if (caller.logon != nullptr) {
    panel_remove(page, "<!-- JSLOGONPANEL -->");
    panel_remove(page, "<!-- LOGONPANEL -->");
  } else {
    panel_remove(page, "<!-- LOGOFFPANEL -->");
  }
  if (field_merge_text(page, "[[USERNAME]]", caller.display_name()) != 0) return kStatusInternalError;
  if (!caller.admin) panel_remove(page, "<!-- IADMINPANEL -->");
  if (caller.logon == nullptr || !caller.admin) panel_remove(page, "<!-- SPACER1PANEL -->");
  if (caller.logon == nullptr && field_merge(page, "[[SECURELINK]]", secure_link_html(request, nullptr)) != 0) {
    return kStatusInternalError;
  }

  PageBuffer row_template;
  size_t position = 0;
  if (!panel_remove_and_copy(page, "<!-- ABOOKROW -->", row_template, position)) return kStatusInternalError;

  const std::shared_ptr<const BookListing> listing = cached_book_listing(caller.installation->szName);
  if (listing == nullptr) return kStatusInternalError;
  const BookListing& books = *listing;
  // The rows are built apart and put into the page last: the merges that
  // follow them touch each small row, not the whole page each time. No
  // marker can reach across a row's edges (rows begin and end with tags),
  // so this gives the page merging everything in place would give.
  FallibleVector<PageBuffer> filled_rows;
  bool admin_column = false;
  const int quota = caller.installation->nBookQuota;
  for (size_t index = 0; index < books.size(); ++index) {
    if (quota != -1 && static_cast<int>(index) >= quota) {
      LogEvent("Control panel of installation %s lists only the first %d address books (its book quota)",
               caller.installation->szName, quota);
      break;
    }
    const char* book_name = books[index].name;
    BookRow row;
    if (!read_book_row(caller, book_name, row)) return kStatusInternalError;
    if (!caller.admin && row.level < kPermView) continue;

    char encoded[kBookNameSize * 3 + 1];
    copy_field(encoded, sizeof encoded, book_name);
    percent_encode_all(encoded);
    PageBuffer filled;
    if (append_to_buffer(filled, row_template.view()) != 0) return kStatusInternalError;
    const std::string list_link = make_link(request, kBookLinkRoom, "CMD=LIST&BOOK=%s", encoded);
    const std::string search_link = make_link(request, kBookLinkRoom, "CMD=SEARCH&BOOK=%s", encoded);
    if (field_merge_text(filled, "[[ABOOK]]", book_name) != 0 ||
        field_merge(filled, "[[ABOOKDESC]]", row.description_html) != 0 ||
        field_merge_text(filled, "[[LISTLINK]]", list_link) != 0 ||
        field_merge_text(filled, "[[SEARCHLINK]]", search_link) != 0) {
      return kStatusInternalError;
    }
    const bool admin_cell =
        caller.admin || row.level >= kPermEdit || row.level >= row.delete_all || row.level >= row.export_level;
    if (admin_cell) {
      const std::string admin_link = make_link(request, kBookLinkRoom, "CMD=BOOKADMIN&BOOK=%s", encoded);
      AppendBuffer cell;
      if (append_to_buffer(cell, "<td><a href=\"") != 0 || append_html_text(cell, admin_link, false) != 0 ||
          append_to_buffer(cell, "\">Administration</a></td>") != 0) {
        return kStatusInternalError;
      }
      if (field_merge(filled, "[[BOOKADMIN]]", cell.view()) != 0) return kStatusInternalError;
      admin_column = true;
    }
    try {
      filled_rows.push_back(std::move(filled));
    } catch (const std::bad_alloc&) {
      LogAllocFailure("execute_cmd_controlpanel_browser",
                      static_cast<long long>((filled_rows.size() + 1) * sizeof(PageBuffer)));
      return kStatusInternalError;
    }
  }
  const char* colspan = admin_column ? "5" : "4";
  const char* empty_cell = admin_column ? "<td>&nbsp;</td>" : "";
  AppendBuffer rows;
  for (PageBuffer& filled : filled_rows) {
    if (field_merge(filled, "[[COLSPAN]]", colspan) != 0 || field_merge(filled, "[[BOOKADMIN]]", empty_cell) != 0 ||
        append_to_buffer(rows, filled.view()) != 0) {
      return kStatusInternalError;
    }
  }
  if (field_merge(page, "[[COLSPAN]]", colspan) != 0 || field_merge(page, "[[BOOKADMIN]]", empty_cell) != 0) {
    return kStatusInternalError;
  }
  if (filled_rows.empty()) panel_remove(page, "<!-- AVAILBOOKPANEL -->");
  if (add_anonymous_admin_notice(page, request, caller, &position) != 0) return kStatusInternalError;
  if (rows.size() > 0 && !insert_str_with_resize(page, position, rows.view())) return kStatusInternalError;
  return send_page(request, page);
}

}  // namespace voxal
