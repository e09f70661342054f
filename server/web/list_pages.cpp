/*
 * Builds the frame-based contact list of a book. The LIST handler returns the frameset, with one
 * URL for the list frame and one for the details frame. The LISTTOP handler renders the list
 * frame: the filtered contacts, one page of rows, the letter bar, the category choices and the
 * paging links. Both pass run_book_prologue with view permission, read the same list parameters
 * and collect the passing contacts as indexes into book.contacts. Links carry sort, letter,
 * category and row, so each link reproduces the current view.
 */
#include <cstring>
#include <new>
#include <string>

#include "server/core/event_log.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/storage/abook.h"
#include "server/web/book_page.h"
#include "server/web/contact_list.h"
#include "server/web/contact_pages.h"
#include "server/web/page.h"
#include "server/web/prologue.h"

namespace voxal {

namespace {

// make_link's room for the fixed part of a query; the variable texts add
// their own lengths.
constexpr size_t kLinkRoom = 192;
// Room for the list frame's return query, which has more fixed fields than kLinkRoom is sized for.
constexpr size_t kListLinkRoom = 320;

// The contacts passing the filter, in book order; false (logged with the
// label) when memory runs out.
bool collect_passing(const HomeCountry& viewer, const AbookData& book, const ContactFilter& filter,
                     ContactIndexes& indexes, const char* label) {
  try {
    // Reserving the whole book size up front bounds the index list, since the passing contacts
    // cannot outnumber the book. A bad_alloc from either call is logged with the size of four
    // bytes per contact.
    indexes.reserve(book.contacts.size());
    passing_contacts(viewer, book, filter, indexes);
    return true;
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(book.contacts.size() * sizeof(uint32_t)));
    return false;
  }
}

}  // namespace

int execute_cmd_list_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> status = run_book_prologue(request, caller, kPermView, true)) return *status;
  const AbookData& book = *caller.book;
  const ListParameters parameters = read_list_parameters(book, RequestParameters(request));
  const HomeCountry viewer = get_home_country(caller.installation, caller.logon);
  const std::string book_name = book.szAbookName;

  ContactIndexes indexes;
  if (!collect_passing(viewer, book, make_contact_filter(book, parameters.letter, parameters.category), indexes,
                       "execute_cmd_list_browser")) {
    return kStatusInternalError;
  }
  // The contact shown below the list: the one asked for when it is listed,
  // else the first of the list.
  int64_t details_contact = -1;
  // The requested NID is kept only if that contact passes the current filter.
  for (uint32_t index : indexes) {
    if (book.contacts[index].nID == parameters.nid) {
      details_contact = parameters.nid;
      break;
    }
  }
  // Otherwise the details frame shows the contact that comes first in the current sort order; with
  // nothing listed it stays -1.
  if (details_contact == -1 && !indexes.empty()) {
    const int sort_column = column_at_position(book.web.record, parameters.sort_position);
    try {
      details_contact = book.contacts[first_in_order(viewer, book, sort_column, parameters.ascending, indexes)].nID;
    } catch (const std::bad_alloc&) {
      LogAllocFailure("execute_cmd_list_browser", static_cast<long long>(indexes.size()));
      return kStatusInternalError;
    }
  }

  PageBuffer page;
  if (!load_page_template(page, caller.installation, &book, kListFramesTemplate)) return kStatusInternalError;

  const std::string list_url = "?CMD=LISTTOP&BOOK=" + book_name + "&TFRAME=Details&SORTIDX=" +
                               std::to_string(parameters.sort_position) + "&SORTASC=" +
                               (parameters.ascending ? "1" : "0") + "&ALPHAFILTER=" +
                               std::to_string(parameters.letter) + "&CATFILTER=" + parameters.category_encoded;
  // The return address names the contact chosen for details, so coming back from the details page
  // shows the same one; its room grows with the category and book name.
  const std::string return_address =
      make_link(request, kLinkRoom + parameters.category_encoded.size() + book_name.size(),
                "CMD=LIST&BOOK=%s&NID=%lld&SORTIDX=%d&SORTASC=%d&ALPHAFILTER=%d&CATFILTER=%s", book_name.c_str(),
                static_cast<long long>(details_contact), parameters.sort_position, parameters.ascending ? 1 : 0,
                parameters.letter, parameters.category_encoded.c_str());
  if (return_address.empty()) {
    LogAllocFailure("execute_cmd_list_browser 5", static_cast<long long>(kLinkRoom + parameters.category_encoded.size()));
    return kStatusInternalError;
  }
  // CALLURL is percent-encoded so the '&' characters of the return address do not split the
  // details query.
  const std::string details_url = "?CMD=DETAILS&BOOK=" + book_name + "&NID=" + std::to_string(details_contact) +
                                  "&INPOPUP=0&CALLURL=" + percent_encode(return_address);

  if (field_merge_text(page, "[[ABOOK]]", book_name) != 0 || field_merge_text(page, "[[LISTURL]]", list_url) != 0 ||
      field_merge_text(page, "[[DETAILSURL]]", details_url) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

int execute_cmd_listtop_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> status = run_book_prologue(request, caller, kPermView, true)) return *status;
  const AbookData& book = *caller.book;
  const ListParameters parameters = read_list_parameters(book, RequestParameters(request));
  const HomeCountry viewer = get_home_country(caller.installation, caller.logon);
  const std::string book_name = book.szAbookName;
  const std::string sort_position = std::to_string(parameters.sort_position);
  const char* ascending = parameters.ascending ? "1" : "0";
  const std::string letter = std::to_string(parameters.letter);
  const std::string& category = parameters.category_encoded;
  const char* target = parameters.details_target ? "Details" : "_top";

  ContactIndexes indexes;
  if (!collect_passing(viewer, book, make_contact_filter(book, parameters.letter, parameters.category), indexes,
                       "execute_cmd_listtop_browser")) {
    return kStatusInternalError;
  }
  // span.row is the 1-based first row of the page, and span.shown is how many rows it holds.
  const PageSpan span = compute_page(static_cast<int64_t>(indexes.size()),
                                     rows_per_page(book.web.record.nListCount, kDefaultListRows), parameters.row);

  std::string header_row, contact_rows;
  if (span.shown > 0) {
    const int sort_column = column_at_position(book.web.record, parameters.sort_position);
    try {
      // Ordering is asked only up to the last shown position: row 21 with 20 shown passes 40, the
      // highest position the row loop reads.
      order_contacts(viewer, book, sort_column, parameters.ascending, static_cast<size_t>(span.row + span.shown - 1),
                     indexes);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("execute_cmd_listtop_browser", static_cast<long long>(indexes.size() * sizeof(ContactSortKey)));
      return kStatusInternalError;
    }
    const std::string return_address =
        make_link(request, kListLinkRoom + letter.size() + std::strlen(target) + category.size() + book_name.size(),
                  "CMD=LIST&BOOK=%s&ALPHAFILTER=%s&CATFILTER=%s&SORTIDX=%d&SORTASC=%d&TFRAME=%s&ROW=%d",
                  book_name.c_str(), letter.c_str(), category.c_str(), parameters.sort_position,
                  parameters.ascending ? 1 : 0, target, parameters.row);
    if (return_address.empty()) {
      LogAllocFailure("execute_cmd_listtop_browser 5", static_cast<long long>(kListLinkRoom + category.size()));
      return kStatusInternalError;
    }
    const std::vector<ShownColumn> columns = shown_columns(book.web.record);
    // Header links are split around the sort fields that append_header_row inserts for each
    // column.
    const HeaderLinks header_links{
        std::string("?CMD=") + (parameters.details_target ? "LIST" : "LISTTOP") + "&BOOK=" + book_name +
            "&ALPHAFILTER=" + letter + "&CATFILTER=" + category + "&",
        std::string("&TFRAME=") + target + "&ROW=" + std::to_string(parameters.row), parameters.details_target};
    // The details link is split around the contact's NID, which append_contact_row places between
    // the two parts.
    const DetailsLink details{std::string("<td><a target=\"") + target + "\" href=\"?CMD=DETAILS&BOOK=" + book_name +
                                  "&NID=",
                              "&INPOPUP=0&CALLURL=" + percent_encode(return_address) + "\">"};
    append_header_row(header_row, book, columns, parameters.sort_position, parameters.ascending, header_links);
    // The details link goes on the name column.
    const int details_column = name_column(book.web.record);
    // Converts the 1-based row to indexes: row 21 with 20 shown reads indexes 20 through 39.
    for (int64_t at = span.row - 1; at < span.row - 1 + span.shown; ++at) {
      append_contact_row(contact_rows, viewer, book, indexes[static_cast<size_t>(at)], columns, details_column,
                         details);
    }
  }

  PageBuffer page;
  if (!load_page_template(page, caller.installation, &book, kListTemplate)) return kStatusInternalError;
  if (int status = merge_book_page_frame(page, caller, parameters.sort_position, parameters.ascending,
                                         "CMD%3DLIST%26BOOK%3D");
      status != 0) {
    return status;
  }

  // Ends with "CATFILTER=" so the page can append the category picked from the options; with the
  // LISTTOP form, it also returns to row 1.
  const std::string current_without_category =
      parameters.details_target
          ? "?CMD=LIST&BOOK=" + book_name + "&SORTIDX=" + sort_position + "&SORTASC=" + ascending +
                "&ALPHAFILTER=" + letter + "&CATFILTER="
          : "?CMD=LISTTOP&BOOK=" + book_name + "&SORTIDX=" + sort_position + "&SORTASC=" + ascending +
                "&ALPHAFILTER=" + letter + "&TFRAME=" + target + "&ROW=1&CATFILTER=";
  std::string category_options;
  // The option list is merged last and its index is reported as the initial selection.
  const int initial_category =
      append_category_options(category_options, book, caller.installation, parameters.category);
  std::string letter_bar;
  // In the frameset the letter links reload the whole LIST page; otherwise they reload only the
  // list frame at row 1.
  if (parameters.details_target) {
    append_letter_bar(letter_bar, parameters.letter,
                      "?CMD=LIST&BOOK=" + book_name + "&SORTIDX=" + sort_position + "&SORTASC=" + ascending +
                          "&ALPHAFILTER=",
                      "&CATFILTER=" + category, true);
  } else {
    append_letter_bar(letter_bar, parameters.letter,
                      "?CMD=LISTTOP&BOOK=" + book_name + "&SORTIDX=" + sort_position + "&SORTASC=" + ascending +
                          "&ALPHAFILTER=",
                      "&CATFILTER=" + category + "&TFRAME=" + target + "&ROW=1", false);
  }
  if (field_merge_text(page, "[[CURRENTURLNOCAT]]", current_without_category) != 0 ||
      field_merge(page, "[[INITCATFILTER]]", std::to_string(initial_category)) != 0 ||
      field_merge(page, "[[FILTER]]", letter_bar) != 0) {
    return kStatusInternalError;
  }
  // Ends with "ROW=" so merge_results can append each page's first row.
  const std::string paging_base = "?CMD=LISTTOP&BOOK=" + book_name + "&SORTIDX=" + sort_position + "&SORTASC=" +
                                  ascending + "&ALPHAFILTER=" + letter + "&CATFILTER=" + category +
                                  "&TFRAME=" + target + "&ROW=";
  if (int status = merge_results(page, span, header_row, contact_rows, paging_base, "No contacts to display");
      status != 0) {
    return status;
  }
  // Category names come from users: merged last, so they never meet a marker.
  if (field_merge(page, "[[CATOPTIONS]]", category_options) != 0) return kStatusInternalError;
  return send_page(request, page);
}

}  // namespace voxal
