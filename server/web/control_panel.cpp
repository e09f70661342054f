#include "server/web/control_panel.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/event_log.h"
#include "server/core/fallible.h"
#include "server/core/http.h"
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
bool read_book_row(const PageCaller& caller, const KeptBooks& kept, const char* book_name, BookRow& row) {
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
  row.summary = cached_book_summary(kept, book_name);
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

// A book's row: the row panel with the book's fields, then the page's
// COLSPAN and BOOKADMIN, merged in the order they would reach it one by one.
bool fill_book_row(std::string_view row_template, const std::string& base, const char* name,
                   std::string_view description_html, bool admin_cell, const char* colspan, const char* empty_cell,
                   PageBuffer& filled) {
  char encoded[kBookNameSize * 3 + 1];
  copy_field(encoded, sizeof encoded, name);
  percent_encode_all(encoded);
  auto escaped = [](std::string_view text, PageBuffer& out) {
    if (html_escape_copy(text, out)) return true;
    LogAllocFailure("field_merge_text", static_cast<long long>(text.empty() ? 1 : text.size() * 6));
    return false;
  };
  PageBuffer name_html;
  PageBuffer list_html;
  PageBuffer search_html;
  const std::string list_link = base + "?CMD=LIST&BOOK=" + encoded;
  const std::string search_link = base + "?CMD=SEARCH&BOOK=" + encoded;
  if (!escaped(name, name_html) || !escaped(list_link, list_html) || !escaped(search_link, search_html)) {
    return false;
  }
  AppendBuffer cell;
  if (admin_cell) {
    const std::string admin_link = base + "?CMD=BOOKADMIN&BOOK=" + encoded;
    if (append_to_buffer(cell, "<td><a href=\"") != 0 || append_html_text(cell, admin_link, false) != 0 ||
        append_to_buffer(cell, "\">Administration</a></td>") != 0) {
      return false;
    }
  }
  MergeField fields[7];
  size_t count = 0;
  fields[count++] = {"[[ABOOK]]", name_html.view()};
  fields[count++] = {"[[ABOOKDESC]]", description_html};
  fields[count++] = {"[[LISTLINK]]", list_html.view()};
  fields[count++] = {"[[SEARCHLINK]]", search_html.view()};
  if (admin_cell) fields[count++] = {"[[BOOKADMIN]]", cell.view()};
  fields[count++] = {"[[COLSPAN]]", colspan};
  fields[count++] = {"[[BOOKADMIN]]", empty_cell};
  return append_to_buffer(filled, row_template) == 0 && field_merge_all(filled, fields, count) == 0;
}

// Finished rows are kept with the book's summary (so they go whenever it
// goes: the book's files changed) under a key naming the rest of what a row
// shows. The row text and the link address of a page get a number, never
// reused; the key adds the administration cell and the column count.
struct RowContext {
  std::string row_template;
  std::string base;
  uint64_t number = 0;
};
constexpr size_t kMaxRowContexts = 16;
constexpr size_t kMaxFinishedRowsPerBook = 8;
std::vector<RowContext> row_contexts;
uint64_t next_row_context = 1;

// 0 (keep nothing) only when memory runs out.
uint64_t row_context_number(std::string_view row_template, const std::string& base) {
  for (const RowContext& context : row_contexts) {
    if (context.row_template == row_template && context.base == base) return context.number;
  }
  try {
    if (row_contexts.size() >= kMaxRowContexts) row_contexts.erase(row_contexts.begin());
    row_contexts.push_back(RowContext{std::string(row_template), base, next_row_context});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return next_row_context++;
}

const std::string* find_finished_row(const BookSummary& summary, uint64_t key) {
  for (const BookSummary::FinishedRow& row : summary.finished_rows) {
    if (row.key == key) return &row.html;
  }
  return nullptr;
}

// False when memory runs out (not kept: built again next time).
bool keep_finished_row(BookSummary& summary, uint64_t key, std::string_view html) {
  try {
    if (summary.finished_rows.size() >= kMaxFinishedRowsPerBook) summary.finished_rows.erase(summary.finished_rows.begin());
    summary.finished_rows.push_back(BookSummary::FinishedRow{key, std::string(html)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// field_merge, with position moved along with the text it stands before
// (the place of the rows, where no marker can begin or end).
int merge_keeping_position(PageBuffer& page, std::string_view marker, std::string_view value, size_t& position) {
  const std::string_view text = page.view();
  if (position > text.size()) return kStatusInternalError;
  size_t before = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos && at < position;
       at = text.find(marker, at + marker.size())) {
    ++before;
  }
  if (int status = field_merge(page, marker, value); status != 0) return status;
  position = position - before * marker.size() + before * value.size();
  return 0;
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

  KeptBooks kept;
  open_kept_books(caller.installation->szName, kept);
  const std::shared_ptr<const BookListing> listing = cached_book_listing(kept);
  if (listing == nullptr) return kStatusInternalError;
  const BookListing& books = *listing;
  // The rows are built apart and put into the page last: the merges that
  // follow them touch each small row, not the whole page each time. No
  // marker can reach across a row's edges (rows begin and end with tags),
  // so this gives the page merging everything in place would give. Each
  // row takes its merges in one field_merge_all, in the order they would
  // reach it one by one: its own fields, then the page's COLSPAN and
  // BOOKADMIN.
  struct VisibleRow {
    const char* name;
    BookRow row;
    bool admin_cell;
    PageBuffer built;  // the finished row when it is not kept with the summary
  };
  std::vector<VisibleRow> visible_rows;
  bool admin_column = false;
  const int quota = caller.installation->nBookQuota;
  try {
    visible_rows.reserve(books.size());
  } catch (const std::bad_alloc&) {
    LogAllocFailure("execute_cmd_controlpanel_browser", static_cast<long long>(books.size() * sizeof(VisibleRow)));
    return kStatusInternalError;
  }
  for (size_t index = 0; index < books.size(); ++index) {
    if (quota != -1 && static_cast<int>(index) >= quota) {
      LogEvent("Control panel of installation %s lists only the first %d address books (its book quota)",
               caller.installation->szName, quota);
      break;
    }
    VisibleRow visible{books[index].name, BookRow{}, false, PageBuffer{}};
    if (!read_book_row(caller, kept, visible.name, visible.row)) return kStatusInternalError;
    const BookRow& row = visible.row;
    if (!caller.admin && row.level < kPermView) continue;
    visible.admin_cell =
        caller.admin || row.level >= kPermEdit || row.level >= row.delete_all || row.level >= row.export_level;
    admin_column = admin_column || visible.admin_cell;
    visible_rows.push_back(std::move(visible));  // room reserved above
  }
  const char* colspan = admin_column ? "5" : "4";
  const char* empty_cell = admin_column ? "<td>&nbsp;</td>" : "";
  // The address of every link; each adds its query.
  const std::string base = make_link(request, 0, "%s", "");
  if (base.empty()) return kStatusInternalError;
  const uint64_t context = row_context_number(row_template.view(), base);
  auto key_of = [&](const VisibleRow& visible) {
    return (context << 2) | (visible.admin_cell ? 2u : 0u) | (admin_column ? 1u : 0u);
  };
  // First every row is made (kept rows may move while others are kept),
  // then the page goes out as its pieces: the text before the rows, the
  // rows, the text after them, copied once into the response.
  for (VisibleRow& visible : visible_rows) {
    BookSummary* summary = context != 0 ? visible.row.summary.get() : nullptr;
    if (summary != nullptr && find_finished_row(*summary, key_of(visible)) != nullptr) continue;
    PageBuffer filled;
    if (!fill_book_row(row_template.view(), base, visible.name, visible.row.description_html, visible.admin_cell,
                       colspan, empty_cell, filled)) {
      return kStatusInternalError;
    }
    if (summary != nullptr && keep_finished_row(*summary, key_of(visible), filled.view())) continue;
    visible.built = std::move(filled);
  }
  if (merge_keeping_position(page, "[[COLSPAN]]", colspan, position) != 0 ||
      merge_keeping_position(page, "[[BOOKADMIN]]", empty_cell, position) != 0) {
    return kStatusInternalError;
  }
  if (visible_rows.empty()) {
    // The panel held the place of the rows.
    panel_remove(page, "<!-- AVAILBOOKPANEL -->");
    if (add_anonymous_admin_notice(page, request, caller, nullptr) != 0) return kStatusInternalError;
    return send_page(request, page);
  }
  if (add_anonymous_admin_notice(page, request, caller, &position) != 0) return kStatusInternalError;
  FallibleVector<std::string_view> parts;
  try {
    parts.reserve(visible_rows.size() + 2);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("execute_cmd_controlpanel_browser",
                    static_cast<long long>((visible_rows.size() + 2) * sizeof(std::string_view)));
    return kStatusInternalError;
  }
  const std::string_view text = page.view();
  if (position > text.size()) return kStatusInternalError;
  parts.push_back(text.substr(0, position));  // room reserved above
  for (VisibleRow& visible : visible_rows) {
    const std::string* kept_row = visible.built.empty() && visible.row.summary != nullptr
                                      ? find_finished_row(*visible.row.summary, key_of(visible))
                                      : nullptr;
    if (kept_row != nullptr) {
      parts.push_back(*kept_row);
      continue;
    }
    // Built here, or dropped again by a later row of the same book.
    if (visible.built.empty() &&
        !fill_book_row(row_template.view(), base, visible.name, visible.row.description_html, visible.admin_cell,
                       colspan, empty_cell, visible.built)) {
      return kStatusInternalError;
    }
    parts.push_back(visible.built.view());
  }
  parts.push_back(text.substr(position));
  const int status = SendSuccessBrowserPage(request, std::span<const std::string_view>(parts.data(), parts.size()));
  return status == -1 ? kStatusOk : status;
}

}  // namespace voxal
