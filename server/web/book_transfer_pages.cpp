#include "server/web/book_transfer_pages.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>

#include "server/client/change_tracking.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/status.h"
#include "server/exchange/export.h"
#include "server/exchange/import.h"
#include "server/storage/abook.h"
#include "server/web/book_admin.h"
#include "server/web/book_settings.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

constexpr int kImportTemplate = 268;
constexpr int kExportTemplate = 270;
constexpr int kBookResultTemplate = 271;
constexpr int kSourceCount = 6;
constexpr int kDuplicateRules = 3;
constexpr int kFormatCount = 5;

// The instructions panel of each import source, by source number.
constexpr const char* kInstructionPanels[kSourceCount] = {
    "<!-- OUTLOOKINSTPANEL -->", "<!-- WABINSTPANEL -->",   "<!-- PALMINSTPANEL -->",
    "<!-- KESTOCSVINSTPANEL -->", "<!-- VCARDINSTPANEL -->", "<!-- YAHOOINSTPANEL -->",
};

// The download headers of each export format, by format number.
constexpr const char* kExportHeaders[kFormatCount] = {
    "Content-Disposition: attachment; filename=Outlook.csv\r\nContent-Type: text/csv\r\n",
    "Content-Disposition: attachment; filename=WAB.csv\r\nContent-Type: text/csv\r\n",
    "Content-Disposition: attachment; filename=Palm.csv\r\nContent-Type: text/csv\r\n",
    "Content-Disposition: attachment; filename=Kesto.csv\r\nContent-Type: text/csv\r\n",
    "Content-Disposition: attachment; filename=KestoExport.vcf\r\nContent-Type: text/vcf\r\n",
};

bool pressed(const Request& request, const char* button) { return get_param(request, button)[0] != '\0'; }

int merge_selected(PageBuffer& page, int chosen, int count) {
  for (int value = 0; value < count; ++value) {
    char marker[16];
    std::snprintf(marker, sizeof marker, "[[SSRC_%d]]", value);
    if (field_merge(page, marker, value == chosen ? "selected" : "") != 0) return kStatusInternalError;
  }
  return kStatusOk;
}

// The result page of these commands; message is HTML as given.
int send_result(Request& request, const PageCaller& caller, std::string_view message) {
  PageBuffer page;
  if (!load_page_template(page, caller.installation, caller.book, kBookResultTemplate)) return kStatusInternalError;
  if (field_merge_text(page, "[[ABOOK]]", caller.book->szAbookName) != 0 ||
      field_merge_text(page, "[[USERNAME]]", caller.display_name()) != 0 ||
      field_merge(page, "[[MESSAGE]]", message) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

bool append_escaped(std::string& out, std::string_view text) {
  PageBuffer escaped;
  if (!html_escape_copy(text, escaped)) return false;
  out += escaped.c_str();
  return true;
}

// The uploaded file exactly as the multipart part carried it, NUL bytes
// included; empty when it was not sent.
std::string_view uploaded_file(const Request& request, const char* name) {
  const NameValuePair* pair = request.pairs.find_first(name);
  if (pair == nullptr) return {};
  return std::string_view(pair->value.c_str(), pair->value.size());
}

// Levels the book sets for itself (export, delete-all): everyone passes the
// common start, and the level is checked once the book is open.
constexpr int kCheckedLater = 0;

}  // namespace

// --- Import ---

int execute_cmd_badm_import_browser(Request& request) {
  const bool import = pressed(request, "Import");
  BookAdminPage admin;
  if (auto answered = start_book_admin_page(request, admin, kPermEdit, import ? 0 : kImportTemplate)) {
    return *answered;
  }
  PageCaller& caller = admin.caller;
  AbookData& book = *caller.book;
  int source = decimal_value(get_param(request, "SOURCE"));
  if (source < 0 || source >= kSourceCount) source = kImportOutlook;

  if (!import) {
    PageBuffer& page = admin.page;
    const std::string import_link = book_link(request, "CMD=BADM_IMPORT&BOOK=%s", book.szAbookName);
    if (import_link.empty()) return kStatusInternalError;
    if (field_merge_text(page, "[[IMPORTURL]]", import_link) != 0) return kStatusInternalError;
    if (int status = merge_selected(page, source, kSourceCount); status != 0) return status;
    for (int panel = 0; panel < kSourceCount; ++panel) {
      if (panel != source) panel_remove(page, kInstructionPanels[panel]);
    }
    return send_page(request, page);
  }

  int duplicates = decimal_value(get_param(request, "DUPS"));
  if (duplicates < 0 || duplicates >= kDuplicateRules) duplicates = kDuplicatesAllow;
  const std::string_view file = uploaded_file(request, "IMPFILE");
  std::string message;
  if (file.find('\0') != std::string_view::npos) {
    // A UTF-16 or binary file: nothing of it is read.
    message = "An error occured during the import.<br>The file holds NUL bytes: it is no text file in a character "
              "set this server reads (save it as CSV or vCard in UTF-8 or Windows-1252).";
    return send_result(request, caller, message);
  }
  ImportResult result = import_abook(caller.installation, caller.logon, book, source, duplicates, file);
  if (result.count < 0) {
    message = "An error occured during the import.";
    if (result.message[0] != '\0') {
      message += "<br>";
      if (!append_escaped(message, result.message)) return kStatusInternalError;
    }
    return send_result(request, caller, message);
  }
  // One knock per kind of change, and none when nothing changed.
  bool tracked = true;
  if (!result.removed_ids.empty()) {
    tracked &= record_contacts_deleted(*caller.installation, caller.logon, book.szAbookName,
                                       std::span<const int32_t>(result.removed_ids.data(), result.removed_ids.size()));
  }
  if (!result.added_ids.empty()) {
    tracked &= record_contacts_changed(*caller.installation, caller.logon, book.szAbookName,
                                       std::span<const int32_t>(result.added_ids.data(), result.added_ids.size()));
  }
  if (!tracked) {
    LogAllocFailure("execute_cmd_badm_import_browser",
                    static_cast<long long>((result.added_ids.size() + result.removed_ids.size()) * sizeof(int32_t)));
  }
  char line[160];
  std::snprintf(line, sizeof line, "<b>Imported %d contact(s).</b>", result.count);
  message = line;
  if (result.lossy_values > 0) {
    std::snprintf(line, sizeof line,
                  "<br>%d value(s) held characters the book's character set cannot hold; they became \"?\".",
                  result.lossy_values);
    message += line;
  }
  if (result.skipped_cards > 0) {
    std::snprintf(line, sizeof line, "<br>%d card(s) without a name were skipped.", result.skipped_cards);
    message += line;
  }
  return send_result(request, caller, message);
}

// --- Export ---

int execute_cmd_badm_export_browser(Request& request) {
  BookAdminPage admin;
  if (auto answered = start_book_admin_page(request, admin, kCheckedLater, 0)) return *answered;
  PageCaller& caller = admin.caller;
  AbookData& book = *caller.book;
  if (!caller.admin && caller.level < book.web.record.wExportPerm) {
    return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  }
  const char* format_text = get_param(request, "FORMAT");
  int format = decimal_value(format_text);
  if (format_text[0] == '\0' || format < 0 || format >= kFormatCount) format = kExportOwn;

  if (!pressed(request, "Export")) {
    PageBuffer page;
    if (!load_page_template(page, caller.installation, &book, kExportTemplate)) return kStatusInternalError;
    if (field_merge_text(page, "[[ABOOK]]", book.szAbookName) != 0 ||
        field_merge_text(page, "[[USERNAME]]", caller.display_name()) != 0 ||
        field_merge_text(page, "[[RETURNURL]]", admin.menu_link) != 0) {
      return kStatusInternalError;
    }
    if (int status = merge_selected(page, format, kSourceCount); status != 0) return status;
    return send_page(request, page);
  }

  ExportBytes output;
  char message[kExportMessageSize] = "";
  const int written = export_abook(caller.installation, caller.logon, book, format,
                                   server_export_clocks(request.created), output, message, sizeof message);
  if (written < 0) {
    std::string text = "<b>";
    if (!append_escaped(text, message)) return kStatusInternalError;
    text += "</b>";
    return send_result(request, caller, text);
  }
  // Sent by its length: a terminating NUL would cost a copy of the whole
  // file whenever the buffer is full.
  if (int status = add_response_header(request, kExportHeaders[format]); status != 0) return status;
  const int status = SendSuccessBrowserPage(request, std::string_view(output.data(), output.size()));
  return status == -1 ? kStatusOk : status;
}

// --- Delete all contacts ---

int execute_cmd_badm_delete_browser(Request& request) {
  BookAdminPage admin;
  if (auto answered = start_book_admin_page(request, admin, kCheckedLater, 0)) return *answered;
  PageCaller& caller = admin.caller;
  AbookData& book = *caller.book;
  if (!caller.admin && caller.level < book.web.record.wDelAllPerm) {
    return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  }

  if (request.method != kMethodPost) {
    // Addresses are remembered, completed and previewed by browsers: only a
    // posted form deletes.
    std::string form = "<b>Delete all ";
    form += std::to_string(book.contacts.size());
    form += " contact(s) of this address book?</b><p>This cannot be undone.</p>"
            "<form method=\"post\" action=\"?\"><input type=\"hidden\" name=\"CMD\" value=\"BADM_DELETE\">"
            "<input type=\"hidden\" name=\"BOOK\" value=\"";
    if (!append_escaped(form, book.szAbookName)) return kStatusInternalError;
    form += "\"><div class=\"actions\"><button type=\"submit\" class=\"danger\" name=\"Delete\" value=\"Delete\">"
            "Delete all contacts</button> <a class=\"button secondary\" href=\"";
    if (!append_escaped(form, admin.menu_link)) return kStatusInternalError;
    form += "\">Cancel</a></div></form>";
    return send_result(request, caller, form);
  }

  FallibleVector<int32_t> ids;
  try {
    ids.reserve(book.contacts.size());
  } catch (const std::bad_alloc&) {
    LogAllocFailure("execute_cmd_badm_delete_browser", static_cast<long long>(book.contacts.size() * sizeof(int32_t)));
    return kStatusInternalError;
  }
  for (const AbItem& item : book.contacts) ids.push_back(item.nID);
  const size_t deleted = book.contacts.size();
  decltype(book.contacts)().swap(book.contacts);
  decltype(book.texts)().swap(book.texts);
  book.bDirty = true;

  if (!record_contacts_deleted(*caller.installation, caller.logon, book.szAbookName,
                               std::span<const int32_t>(ids.data(), ids.size()))) {
    LogAllocFailure("execute_cmd_badm_delete_browser 2", static_cast<long long>(ids.size() * sizeof(int32_t)));
    return kStatusInternalError;
  }
  char message[64];
  std::snprintf(message, sizeof message, "<b>Deleted All (%zu) Contacts.</b>", deleted);
  return send_result(request, caller, message);
}

}  // namespace voxal
