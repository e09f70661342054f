/*
 * Builds the browser search results page. After the book prologue (view level, recorded in the
 * logon), it reads the search, sort and paging parameters, finds the matching contacts, orders
 * them only as far as the last row shown and renders the header and contact rows into strings. It
 * then loads the search template, merges the book frame, the results and the initial search
 * fields, and sends the page. Each allocation failure is logged and ends the handler with the
 * internal error status.
 */
#include <algorithm>
#include <new>
#include <string>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/storage/abook.h"
#include "server/web/book_page.h"
#include "server/web/contact_list.h"
#include "server/web/contact_pages.h"
#include "server/web/contact_search.h"
#include "server/web/page.h"
#include "server/web/prologue.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

constexpr size_t kLinkRoom = 192;
constexpr size_t kShowHeadersLimit = 3;

// SHOWHEADERS: at most three letters, digits or underscores, else empty.
std::string read_show_headers(std::string_view text) {
  // The text is cut to three bytes before the check, so "offx" reads as "off" while "o-f" gives an
  // empty value.
  text = text.substr(0, kShowHeadersLimit);
  // An explicit ASCII range test, so the result does not depend on the locale.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
  return plain ? std::string(text) : std::string();
}

std::string without_quotes(std::string_view text) {
  std::string result(text);
  // The quote-stripped text is both shown back in the form and used to decide whether the
  // empty-result message appears.
  result.erase(std::remove(result.begin(), result.end(), '"'), result.end());
  return result;
}

}  // namespace

int execute_cmd_search_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> status = run_book_prologue(request, caller, kPermView, true)) return *status;
  const AbookData& book = *caller.book;
  const std::string book_name = book.szAbookName;
  // SORTIDX and SORTASC as on the list page.
  const ListParameters sort = read_list_parameters(book, RequestParameters(request));
  const std::string sort_position = std::to_string(sort.sort_position);
  const char* ascending = sort.ascending ? "1" : "0";

  const std::string_view search_text = std::string_view(get_param(request, "SEARCHTEXT")).substr(0, kSearchTextLimit);
  const int group = parse_search_group(get_param(request, "SEARCHIN"));
  // A negative group shows as 0 in links and in INITSEARCHIN, while the search itself receives the
  // group as parsed.
  const std::string group_shown = std::to_string(group < 0 ? 0 : group);
  const int row = parse_row(get_param(request, "ROW"));
  const std::string show_headers = read_show_headers(get_param(request, "SHOWHEADERS"));
  const std::string encoded_text = percent_encode(search_text);
  const HomeCountry viewer = get_home_country(caller.installation, caller.logon);

  ContactIndexes matches;
  try {
    search_contacts(viewer, book, group, search_text, matches);
  } catch (const std::bad_alloc&) {
    // The logged size estimates one uint32_t per contact in the book.
    LogAllocFailure("execute_cmd_search_browser", static_cast<long long>(book.contacts.size() * sizeof(uint32_t)));
    return kStatusInternalError;
  }
  const PageSpan span = compute_page(static_cast<int64_t>(matches.size()),
                                     rows_per_page(book.web.record.nSearchCount, kDefaultSearchRows), row);

  std::string header_row, contact_rows;
  // With no rows on this page, ordering and rendering are skipped and both row strings stay empty.
  if (span.shown > 0) {
    try {
      // Only the entries up to the last one shown need their final order: row 21 with 20 shown
      // orders through entry 40.
      order_contacts(viewer, book, column_at_position(book.web.record, sort.sort_position), sort.ascending,
                     static_cast<size_t>(span.row + span.shown - 1), matches);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("execute_cmd_search_browser", static_cast<long long>(matches.size() * sizeof(ContactSortKey)));
      return kStatusInternalError;
    }
    const std::string return_address =
        make_link(request, kLinkRoom + book_name.size() + encoded_text.size() + show_headers.size(),
                  "CMD=SEARCH&BOOK=%s&SEARCHTEXT=%s&SEARCHIN=%s&SORTIDX=%d&SORTASC=%d&ROW=%d&SHOWHEADERS=%s",
                  book_name.c_str(), encoded_text.c_str(), group_shown.c_str(), sort.sort_position,
                  sort.ascending ? 1 : 0, row, show_headers.c_str());
    // make_link returning empty is treated as an allocation failure.
    if (return_address.empty()) {
      LogAllocFailure("execute_cmd_search_browser 1", static_cast<long long>(kLinkRoom + encoded_text.size()));
      return kStatusInternalError;
    }
    const std::string query_start = "?CMD=SEARCH&BOOK=" + book_name + "&SEARCHTEXT=" + encoded_text +
                                    "&SEARCHIN=" + group_shown + "&";
    const HeaderLinks header_links{query_start, "&ROW=" + std::to_string(row) + "&SHOWHEADERS=" + show_headers, false};
    // With the book's new-window setting, details open in a script popup; otherwise in place, with
    // CALLURL carrying this result page's encoded address.
    const DetailsLink details =
        book.web.record.bSearchNewWindow != 0
            ? DetailsLink{"<td><a href=\"javascript:open_detail_win('?CMD=DETAILS&BOOK=" + book_name + "&NID=",
                          "&INPOPUP=1')\">"}
            : DetailsLink{"<td><a href=\"?CMD=DETAILS&BOOK=" + book_name + "&NID=",
                          "&INPOPUP=0&CALLURL=" + percent_encode(return_address) + "\">"};
    const std::vector<ShownColumn> columns = shown_columns(book.web.record);
    append_header_row(header_row, book, columns, sort.sort_position, sort.ascending, header_links);
    const int details_column = name_column(book.web.record);
    // span.row counts from 1, so matches is indexed from span.row - 1.
    for (int64_t at = span.row - 1; at < span.row - 1 + span.shown; ++at) {
      append_contact_row(contact_rows, viewer, book, matches[static_cast<size_t>(at)], columns, details_column,
                         details);
    }
  }

  PageBuffer page;
  if (!load_page_template(page, caller.installation, &book, kSearchTemplate)) return kStatusInternalError;
  // SHOWHEADERS "off", in any case, removes the headers panel and blanks the onload handler; any
  // other value runs initSelect on load.
  if (strcasecmp(show_headers.c_str(), "off") == 0) {
    panel_remove(page, "<!-- HEADERSPANEL -->");
    if (field_merge(page, "[[ONLOADCMD]]", "") != 0) return kStatusInternalError;
  } else if (field_merge(page, "[[ONLOADCMD]]", "onload=\"initSelect()\"") != 0) {
    return kStatusInternalError;
  }
  if (int status = merge_book_page_frame(page, caller, sort.sort_position, sort.ascending, "CMD%3DSEARCH%26BOOK%3D");
      status != 0) {
    return status;
  }
  const std::string shown_text = without_quotes(search_text);
  std::string initial_text;
  append_escaped(initial_text, shown_text);
  if (field_merge(page, "[[INITSEARCHIN]]", group_shown) != 0) return kStatusInternalError;
  // The base stops at ROW=, left open for a row number.
  const std::string paging_base = "?CMD=SEARCH&BOOK=" + book_name + "&SEARCHTEXT=" + encoded_text + "&SEARCHIN=" +
                                  group_shown + "&SORTIDX=" + sort_position + "&SORTASC=" + ascending + "&ROW=";
  if (int status = merge_results(page, span, header_row, contact_rows, paging_base,
                                 shown_text.empty() ? "" : "No contacts to display");
      status != 0) {
    return status;
  }
  // Merged last, so no later merge scans the user's text for markers.
  if (field_merge(page, "[[INITSEARCHTEXT]]", initial_text) != 0) return kStatusInternalError;
  return send_page(request, page);
}

}  // namespace voxal
