/*
 * Serves the details page of one contact. It runs the book prologue with view permission, looks
 * the contact up by NID, refuses private contacts when the book hides them, and fills the details
 * or printable template. Book name, id and delete prompt are merged first; then the edit and
 * delete links when the caller may edit, or that pane is removed; the contact's own texts go in
 * last. An id that is not found still gets the page, with its body pane removed.
 */
#include <new>
#include <string>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/core/status.h"
#include "server/storage/abook.h"
#include "server/web/contact_details.h"
#include "server/web/contact_list.h"
#include "server/web/contact_pages.h"
#include "server/web/page.h"
#include "server/web/prologue.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

// Room for the fixed text of the delete link. It is reserved together with the return address, so
// an allocation failure is caught and logged at the reserve.
constexpr size_t kDeleteLinkRoom = 321;

int64_t find_contact_by_id(const AbookData& book, int id) { return find_contact_position(book, id); }

}  // namespace

int execute_cmd_details_browser(Request& request) {
  PageCaller caller;
  // A status from the prologue means the request is already answered or refused; otherwise
  // caller.book is set.
  if (std::optional<int> status = run_book_prologue(request, caller, kPermView, true)) return *status;
  const AbookData& book = *caller.book;
  const std::string book_name = book.szAbookName;

  // FORMAT=print, in any letter case, picks the printable template.
  const bool printable = strcasecmp(get_param(request, "FORMAT"), "print") == 0;
  int nid = -1;
  // A missing or non-numeric NID becomes -1.
  if (!parse_number(get_param(request, "NID"), nid)) nid = -1;
  int in_popup = 0;
  if (!parse_number(get_param(request, "INPOPUP"), in_popup)) in_popup = 0;

  const int64_t index = find_contact_by_id(book, nid);
  // A private contact gets 401 only while the book hides private ones; an id that is not found
  // passes here and gets the bodiless page below.
  if (index >= 0 && book.contacts[static_cast<size_t>(index)].bPrivate != 0 && book.header.bShowingPrivate == 0) {
    return kStatusUnauthorized;
  }

  PageBuffer page;
  if (!load_page_template(page, caller.installation, &book,
                          printable ? kPrintableDetailsTemplate : kDetailsTemplate)) {
    return kStatusInternalError;
  }
  if (field_merge_text(page, "[[ABOOK]]", book_name) != 0 || field_merge(page, "[[NID]]", std::to_string(nid)) != 0 ||
      field_merge(page, "[[PROMPTFORDELETE]]", book.web.record.bPromptDelete != 0 ? "true" : "false") != 0) {
    return kStatusInternalError;
  }
  // A negative position means no contact has the id: the page goes out with only its head parts
  // merged.
  if (index < 0) {
    panel_remove(page, "<!-- DETAILBODYPANE -->");
    return send_page(request, page);
  }

  // Administrators and callers with edit rights get the links; anyone else loses the pane that
  // holds them.
  if (caller.admin || caller.level >= kPermEdit) {
    const std::string id = std::to_string(nid);
    // bEditNewWindow picks the script call and its INPOPUP value: editcontact with 1, or
    // editcontactinwin with 0.
    const std::string edit = book.web.record.bEditNewWindow != 0
                                 ? "<a href=\"javascript:editcontact('?CMD=EDITOR&BOOK=" + book_name + "&NID=" + id +
                                       "&INPOPUP=1')\">Edit</a>"
                                 : "<a href=\"javascript:editcontactinwin('?CMD=EDITOR&BOOK=" + book_name +
                                       "&NID=" + id + "&INPOPUP=0')\">Edit</a>";
    // The return address passed get_param's URL rules, so it holds no quote
    // or bracket; escaping it keeps character references such as "&#39;"
    // from turning into a quote inside the script call.
    const std::string_view return_address = get_param(request, "CALLURL");
    std::string remove;
    try {
      remove.reserve(kDeleteLinkRoom + return_address.size());
    } catch (const std::bad_alloc&) {
      LogAllocFailure("execute_cmd_details_browser 2", static_cast<long long>(kDeleteLinkRoom + return_address.size()));
      return kStatusInternalError;
    }
    // The caller's INPOPUP number goes back into the delete request unchanged.
    remove = "<a href=\"javascript:delcontact('?CMD=DELCONTACT&BOOK=" + book_name + "&NID=" + id +
             "&INPOPUP=" + std::to_string(in_popup) + "', '";
    append_escaped(remove, return_address);
    remove += "')\">Delete</a>";
    if (field_merge(page, "[[EDIT]]", edit) != 0 || field_merge(page, "[[DELETE]]", remove) != 0) {
      return kStatusInternalError;
    }
  } else {
    panel_remove(page, "<!-- EDITDELETEPANE -->");
  }

  // Contact texts go in last: escaped with "[" as a reference, they can hold
  // no marker of a later merge anyway.
  const HomeCountry viewer = get_home_country(caller.installation, caller.logon);
  DetailsColumns columns;
  std::string name;
  try {
    // Both calls allocate, so an allocation failure in either ends in a logged 500.
    build_details_html(viewer, book, static_cast<size_t>(index), columns);
    append_escaped(name, format_display_name(book.contacts[static_cast<size_t>(index)]));
  } catch (const std::bad_alloc&) {
    LogAllocFailure("execute_cmd_details_browser", static_cast<long long>(sizeof(AbItem)));
    return kStatusInternalError;
  }
  if (field_merge(page, "[[NAME]]", name) != 0 || field_merge(page, "[[LEFTDETAILS]]", columns.left) != 0 ||
      field_merge(page, "[[RIGHTDETAILS]]", columns.right) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

}  // namespace voxal
