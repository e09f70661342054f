/*
 * Serves the installation administrator's browser pages: the menu, creating, renaming and deleting
 * address books, the global category list and the About page. Each handler first resolves the
 * caller with find_page_caller, then checks rights. Most handlers require installation admin;
 * rename and delete also accept an admin of the one book concerned. A handler either shows a form
 * template, merged with the user name and a return link, or acts on the posted parameters and
 * reports through the result template. Book files are "<name>.abk" under the installation folder,
 * and any open copy of a book is released before its file is moved or unlinked. Global categories
 * are edited in place on the shared Installation, which is marked dirty and has the change
 * recorded.
 */
#include "server/web/installation_admin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/client/change_tracking.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/settings.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/book_summaries.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/web/category_rows.h"
#include "server/web/page.h"
#include "server/web/prologue.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

// Page template numbers handed to load_page_template; each handler loads one of them.
constexpr int kInstallationMenuTemplate = 272;
constexpr int kNewBookTemplate = 273;
constexpr int kInstallationResultTemplate = 274;
constexpr int kRenameBookTemplate = 275;
constexpr int kDeleteBookTemplate = 276;
constexpr int kGlobalCategoriesTemplate = 282;
constexpr int kAboutTemplate = 284;

// Loads an installation page and merges the caller's name and the menu
// address; false when either fails.
bool load_installation_page(Request& request, const PageCaller& caller, int template_id, PageBuffer& page) {
  if (!load_page_template(page, caller.installation, nullptr, template_id)) return false;
  // The 32 passed to make_link is the room for the fixed query; an empty result means the link
  // could not be built.
  const std::string menu = make_link(request, 32, "CMD=IADMIN");
  if (menu.empty()) return false;
  return field_merge_text(page, "[[USERNAME]]", caller.display_name()) == 0 &&
         field_merge_text(page, "[[RETURNURL]]", menu) == 0;
}

// The message is merged with field_merge rather than field_merge_text, so the <b> and link markup
// that callers build into it reaches the page as HTML; the user name and book go through
// field_merge_text.
int send_result(Request& request, const PageCaller& caller, const std::string& message, const char* book) {
  PageBuffer page;
  if (!load_page_template(page, caller.installation, nullptr, kInstallationResultTemplate)) {
    return kStatusInternalError;
  }
  if (field_merge_text(page, "[[USERNAME]]", caller.display_name()) != 0 ||
      field_merge(page, "[[MESSAGE]]", message) != 0 ||
      field_merge_text(page, "[[ABOOK]]", book != nullptr ? book : "") != 0) {
    return kStatusInternalError;
  }
  // Book admins who are not installation admins can reach this page from rename and delete, and
  // they lose the installation admin panel.
  if (!caller.admin) panel_remove(page, "<!-- IADMINPANEL -->");
  return send_page(request, page);
}

// Joins the book name and extension, then places the file under the installation folder; false
// whenever build_installation_path refuses.
bool book_path(char (&path)[kPathSize], const char* installation, const char* book, const char* extension) {
  std::string file = std::string(book) + extension;
  return build_installation_path(path, installation, file.c_str());
}

// Whether a file of that book exists, readable or not.
bool book_file_exists(const char* installation, const char* book) {
  char path[kPathSize];
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link with the book's name still counts as
  // existing.
  return book_path(path, installation, book, ".abk") && lstat(path, &info) == 0;
}

// Moves a file without replacing a target that appeared meanwhile; 0 or errno.
int move_no_replace(const char* from, const char* to) {
  // RENAME_NOREPLACE fails with EEXIST when the target exists, and that errno is returned; EINVAL
  // or ENOSYS mean the flag itself is unsupported and fall through to the link approach.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link refuses an existing target.
  if (link(from, to) != 0) return errno;
  // If the source cannot be removed, the new link is undone so the book does not stay under both
  // names; the unlink error of the source is what is reported.
  if (unlink(from) != 0) {
    const int error = errno;
    unlink(to);
    return error;
  }
  return 0;
}

// Book names from the folder listing are shown only when they are valid
// names, so a hostile file name never becomes markup.
bool list_valid_books(const char* installation, FallibleVector<BookName>& books) {
  if (!list_abooks(installation, books)) return false;
  // Erase-remove drops in place every entry whose name fails valid_book_name.
  books.erase(std::remove_if(books.begin(), books.end(), [](const BookName& book) { return !valid_book_name(book.name); }),
              books.end());
  return true;
}

// The form's rows of book options: every book, or only the one named.
int fill_book_rows(PageBuffer& page, const char* installation, const char* only) {
  PageBuffer row_template;
  size_t position = 0;
  if (!panel_remove_and_copy(page, "<!-- ABOOKPANEL -->", row_template, position)) return kStatusInternalError;
  FallibleVector<BookName> books;
  if (!list_valid_books(installation, books)) {
    LogAllocFailure("execute_cmd_iadm_renbook_browser", static_cast<long long>(sizeof(BookName)));
    return kStatusInternalError;
  }
  AppendBuffer rows;
  for (const BookName& book : books) {
    if (only != nullptr && strcasecmp(book.name, only) != 0) continue;
    PageBuffer row;
    if (append_to_buffer(row, row_template.view()) != 0 || field_merge_text(row, "[[ABOOK]]", book.name) != 0 ||
        append_to_buffer(rows, row.view()) != 0) {
      LogAllocFailure("execute_cmd_iadm_renbook_browser", static_cast<long long>(row_template.size()));
      return kStatusInternalError;
    }
  }
  if (!insert_str_with_resize(page, position, rows.view())) return kStatusInternalError;
  return kStatusOk;
}

// Replaces each "%s" in order with a, b, c, d; a fifth "%s" is copied literally, and any other '%'
// is kept as is. For example, "x %s y %s" with "A" and "B" gives "x A y B", and c and d go unused.
std::string format_message(const char* format, const std::string& a, const std::string& b = std::string(),
                           const std::string& c = std::string(), const std::string& d = std::string()) {
  std::string out;
  const std::string* arguments[] = {&a, &b, &c, &d};
  size_t next = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] == 's' && next < 4) {
      out += *arguments[next++];
      ++at;
    } else {
      out += *at;
    }
  }
  return out;
}

// HTML-escaped copy of text; an empty string when the copy fails.
std::string escaped(const std::string& text) {
  PageBuffer copy;
  if (!html_escape_copy(text, copy)) return std::string();
  return std::string(copy.view());
}

}  // namespace

// The plural "s" is added only for counts of 2 or more, so both 0 and 1 stay singular. Quota 5
// with 0 books gives "Installation quota is 5 address books (0 book currently defined)". Output
// longer than 160 bytes is cut by snprintf.
std::string installation_quota_text(int quota, int book_count) {
  char text[160];
  const char* books_plural = book_count >= 2 ? "s" : "";
  if (quota == -1) {
    std::snprintf(text, sizeof text, "Installation quota is unlimited address books (%d book%s currently defined)",
                  book_count, books_plural);
  } else {
    std::snprintf(text, sizeof text, "Installation quota is %d address book%s (%d book%s currently defined)", quota,
                  quota >= 2 ? "s" : "", book_count, books_plural);
  }
  return text;
}

int execute_cmd_iadmin_browser(Request& request) {
  PageCaller caller;
  if (int status = find_page_caller(request, caller); status != 0) return status;
  if (!caller.admin) return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  PageBuffer page;
  if (!load_installation_page(request, caller, kInstallationMenuTemplate, page)) return kStatusInternalError;
  FallibleVector<BookName> books;
  if (!list_abooks(caller.installation->szName, books)) return kStatusInternalError;
  // With no books, the rename and delete panels would offer nothing, so they are removed; the same
  // holds for the delete-user panel when there are no users.
  if (books.empty()) {
    panel_remove(page, "<!-- RENBOOKPANEL -->");
    panel_remove(page, "<!-- DELBOOKPANEL -->");
  }
  if (caller.installation->users.empty()) panel_remove(page, "<!-- DELUSERPANEL -->");
  if (add_anonymous_admin_notice(page, request, caller) != 0) return kStatusInternalError;
  return send_page(request, page);
}

int execute_cmd_iadm_addbook_browser(Request& request) {
  PageCaller caller;
  if (int status = find_page_caller(request, caller); status != 0) return status;
  if (!caller.admin) return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  // Without the Create button the request only asks for the empty form.
  if (get_param(request, "Create")[0] == '\0') {
    PageBuffer page;
    if (!load_installation_page(request, caller, kNewBookTemplate, page)) return kStatusInternalError;
    return send_page(request, page);
  }
  Installation& installation = *caller.installation;
  const std::string name = get_param(request, "BOOKNAME");
  const std::string description = get_param(request, "BOOKDESC");
  std::string message;
  // Checks run in order: name, then quota, then an open book or an existing file of that name.
  // Only the first failure is reported, and the success message places the name in its links as
  // is.
  if (!valid_book_name(name.c_str())) {
    message = "Invalid address book name.";
  } else if (!check_book_quota(installation.szName)) {
    message = "The address book quota of this installation is reached; no further book can be created.";
  } else if (find_open_abook(installation.szName, name.c_str()) != nullptr ||
             book_file_exists(installation.szName, name.c_str())) {
    message = "Address book already exists";
  } else {
    LogCommand("New Address Book: %s", request.installation_path);
    AbookProperties properties{};
    copy_field(properties.szAbookName, name.c_str());
    // New books take the installation's anonymous permission and start web-enabled and showing
    // private entries.
    properties.nNoLogPerms = installation.nAnonPermission;
    properties.bWebEnabled = 1;
    properties.bShowingPrivate = 1;
    // Fills label slots with their defaults: 3 email and address labels, 12 phone labels, and 8
    // custom labels split over two arrays of 4. Slot 0 of the second array gets default 4.
    for (int slot = 0; slot < 3; ++slot) {
      default_email_label(slot, properties.szEmailLabel[slot]);
      default_address_label(slot, properties.szAddressLabel[slot]);
    }
    for (int slot = 0; slot < 12; ++slot) default_phone_label(slot, properties.szPhoneLabel[slot]);
    for (int slot = 0; slot < 4; ++slot) {
      default_custom_label(slot, properties.szCustomLabel1to4[slot]);
      default_custom_label(slot + 4, properties.szCustomLabel5to8[slot]);
    }
    // Here AddAbook gets true and the prepared properties; the rename and delete handlers call it
    // with false and null to open an existing book.
    AbookData* book = AddAbook(installation.szName, name.c_str(), true, &properties);
    if (book == nullptr) {
      message = "Failed to add address book.";
    } else {
      copy_field(book->web.record.szDescription, description.c_str());
      // The description is written into the open book, which is flagged dirty before the handler
      // releases its hold on it.
      book->bDirty = true;
      release_abook(book);
      message = format_message(
          "<b>Created new address book: %s</b><p><a href=\"?CMD=LIST&BOOK=%s\">List</a>, <a "
          "href=\"?CMD=BOOKADMIN&BOOK=%s\">Admin</a>, or <a href=\"?CMD=BADM_PERM&BOOK=%s\">Set Permissions</a> for "
          "this new address book.",
          name, name, name, name);
    }
  }
  return send_result(request, caller, message, name.c_str());
}

// A BOOK parameter opens that book, failing with not-found when it cannot be opened, and shows a
// form limited to it with a return link to its admin page. Without BOOK, a post with Rename
// performs the move from CURRENTBOOK to NEWBOOKNAME.
int execute_cmd_iadm_renbook_browser(Request& request) {
  PageCaller caller;
  if (int status = find_page_caller(request, caller); status != 0) return status;
  Installation& installation = *caller.installation;
  const char* book_param = get_param(request, "BOOK");
  const bool has_book = book_param[0] != '\0';
  AbookData* book = nullptr;
  if (has_book) {
    book = AddAbook(installation.szName, book_param, false, nullptr);
    if (book == nullptr) return kStatusNotFound;
  }
  // Non-admins need admin permission on the opened book, or on the posted CURRENTBOOK; an empty
  // target is refused outright.
  if (!caller.admin) {
    const char* target = has_book ? book->szAbookName : get_param(request, "CURRENTBOOK");
    if (target[0] == '\0' || get_book_permission(&installation, caller.logon, target) < kPermAdmin) {
      return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
    }
  }
  // The form is shown whenever BOOK is given, so the rename itself always comes from a post
  // without BOOK.
  if (has_book || get_param(request, "Rename")[0] == '\0') {
    PageBuffer page;
    if (!load_page_template(page, caller.installation, nullptr, kRenameBookTemplate)) return kStatusInternalError;
    // Three bytes per name byte plus the terminator covers percent_encode_all turning each byte
    // into "%XX".
    char encoded[kBookNameSize * 3 + 1];
    copy_field(encoded, sizeof encoded, has_book ? book->szAbookName : "");
    percent_encode_all(encoded);
    // The link room grows by 3 * kBookNameSize to fit the encoded name.
    const std::string back = has_book ? make_link(request, 192 + 3 * kBookNameSize, "CMD=BOOKADMIN&BOOK=%s", encoded)
                                      : make_link(request, 32, "CMD=IADMIN");
    if (back.empty() || field_merge_text(page, "[[USERNAME]]", caller.display_name()) != 0 ||
        field_merge_text(page, "[[RETURNURL]]", back) != 0) {
      return kStatusInternalError;
    }
    if (!caller.admin) panel_remove(page, "<!-- IADMINPANEL -->");
    if (fill_book_rows(page, installation.szName, has_book ? book->szAbookName : nullptr) != 0) {
      return kStatusInternalError;
    }
    return send_page(request, page);
  }

  const std::string current = get_param(request, "CURRENTBOOK");
  const std::string wanted = get_param(request, "NEWBOOKNAME");
  char from[kPathSize];
  char to[kPathSize];
  std::string message;
  // The new name is checked first, so its specific message wins when both names are bad.
  if (!valid_book_name(wanted.c_str())) {
    message = "Address book names must consist of alphanumerics or underscores.";
  } else if (!valid_book_name(current.c_str())) {
    message = "Invalid address book name.";
  } else if (!book_path(from, installation.szName, current.c_str(), ".abk") ||
             !book_path(to, installation.szName, wanted.c_str(), ".abk")) {
    message = "Rename failed.";
  } else if (book_file_exists(installation.szName, wanted.c_str()) ||
             find_open_abook(installation.szName, wanted.c_str()) != nullptr) {
    message = "Rename failed, the new name already exists.";
  } else {
    LogCommand("Edit Address Book: %s", request.installation_path);
    // The open copy of the book is released before its file moves.
    if (AbookData* open = find_open_abook(installation.szName, current.c_str())) release_abook(open);
    // The target's letter case is the one asked for, not a resolved one.
    char folder[kPathSize];
    if (!build_installation_path(folder, installation.szName, "")) {
      message = "Rename failed.";
    } else {
      // Overwrites the target path built earlier with folder + wanted + ".abk"; a result that
      // would not fit becomes ENAMETOOLONG instead of a move.
      const int written = std::snprintf(to, sizeof to, "%s%s.abk", folder, wanted.c_str());
      const int error = written < 0 || static_cast<size_t>(written) >= sizeof to ? ENAMETOOLONG : move_no_replace(from, to);
      if (error != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Move failed, error: %d", error);
        message = text;
      } else {
        // After the main file moves, the side files follow, and desktop logons still bound to the
        // old name are ended.
        move_book_side_files(installation.szName, current.c_str(), wanted.c_str());
        end_desktop_logons_of_book(installation.szName, current.c_str(), nullptr);
        message = format_message(
            "<b>Renamed address book '%s' to '%s'</b><p><a href=\"?CMD=LIST&BOOK=%s\">List</a> or <a "
            "href=\"?CMD=BOOKADMIN&BOOK=%s\">Admin</a> this address book.",
            current, wanted, wanted, wanted);
      }
    }
  }
  // The result page carries the new name even when the rename failed.
  return send_result(request, caller, message, wanted.c_str());
}

int execute_cmd_iadm_delbook_browser(Request& request) {
  PageCaller caller;
  if (int status = find_page_caller(request, caller); status != 0) return status;
  Installation& installation = *caller.installation;
  const char* book_param = get_param(request, "BOOK");
  // Unlike rename, a BOOK parameter skips the form, and that book is deleted at once under its
  // name as stored in the opened book.
  const bool has_book = book_param[0] != '\0';
  std::string name;
  if (has_book) {
    AbookData* book = AddAbook(installation.szName, book_param, false, nullptr);
    if (book == nullptr) return kStatusNotFound;
    name = book->szAbookName;
  }
  // Non-admins may only delete through BOOK, and only with admin permission on that book.
  if (!caller.admin && (!has_book || get_book_permission(&installation, caller.logon, name.c_str()) < kPermAdmin)) {
    return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  }
  if (!has_book && get_param(request, "Delete")[0] == '\0') {
    PageBuffer page;
    if (!load_installation_page(request, caller, kDeleteBookTemplate, page)) return kStatusInternalError;
    if (fill_book_rows(page, installation.szName, nullptr) != 0) return kStatusInternalError;
    return send_page(request, page);
  }
  if (!has_book) name = get_param(request, "CURRENTBOOK");
  std::string message;
  if (valid_book_name(name.c_str())) {
    // Any open copy is released before the file is unlinked.
    if (AbookData* open = find_open_abook(installation.szName, name.c_str())) release_abook(open);
    char path[kPathSize];
    if (!book_path(path, installation.szName, name.c_str(), ".abk")) {
      LogEvent("Failed to validate address book file for deleting: %s : %s.abk", installation.szName, name.c_str());
      message = format_message("<b>Failed to delete address book '%s'</b>", escaped(name));
    } else if (unlink(path) != 0) {
      LogEvent("Unable to delete address book file: %s", path);
      message = format_message("<b>Failed to delete address book '%s'</b>", escaped(name));
    } else {
      // Side files and desktop logons are dealt with only after the main file is gone.
      delete_book_side_files(installation.szName, name.c_str());
      end_desktop_logons_of_book(installation.szName, name.c_str(), nullptr);
      message = format_message("<b>Deleted address book '%s'</b>", name);
    }
  } else {
    LogEvent("Refused to delete address book with an invalid name: %s", request.installation_path);
    message = "<b>Invalid address book name.</b>";
  }
  return send_result(request, caller, message, nullptr);
}

namespace {

// Shows either the list panel or the empty panel, never both, with the count merged as text.
int show_global_categories(Request& request, const PageCaller& caller) {
  PageBuffer page;
  if (!load_installation_page(request, caller, kGlobalCategoriesTemplate, page)) return kStatusInternalError;
  const Installation& installation = *caller.installation;
  char text[32];
  std::snprintf(text, sizeof text, "%zu", installation.global_cats.size());
  if (field_merge(page, "[[CATCOUNT]]", text) != 0) return kStatusInternalError;
  if (installation.global_cats.empty()) {
    panel_remove(page, "<!-- LISTGCATSPANEL -->");
    return send_page(request, page);
  }
  panel_remove(page, "<!-- EMPTYGCATSPANEL -->");
  if (int status = fill_category_rows(page, installation.global_cats, "execute_cmd_iadm_gcat_browser 2"); status != 0) {
    return status;
  }
  return send_page(request, page);
}

}  // namespace

int execute_cmd_iadm_gcat_browser(Request& request) {
  PageCaller caller;
  if (int status = find_page_caller(request, caller); status != 0) return status;
  if (!caller.admin) return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  Installation& installation = *caller.installation;
  // Add silently ignores an invalid name or one find_category already reports, and redisplays the
  // list either way.
  if (get_param(request, "Add")[0] != '\0') {
    const char* name = get_param(request, "ADDCATNAME");
    if (valid_category_name(name) && find_category(installation.global_cats, name) < 0) {
      LogCommand("Add Global Category: %s", installation.szName);
      CategoryEntry entry{};
      copy_field(entry.szName, name);
      entry.bDisplayed = 1;
      if (!add_global_category(installation, entry, "execute_cmd_iadm_gcat_browser 3")) return kStatusInternalError;
      installation.bDirty = true;
      record_global_categories_changed(installation, caller.logon);
    }
    return show_global_categories(request, caller);
  }
  if (get_param(request, "Save")[0] == '\0') return show_global_categories(request, caller);
  bool changed = false;
  char field[32];
  // The loop runs from the last index down, so deleting entry i only shifts entries already
  // visited. For example, with 3 categories, deleting index 1 moves old index 2, which was already
  // handled, into slot 1.
  for (size_t i = installation.global_cats.size(); i-- > 0;) {
    // Form fields are named by index: DEL<i> holding "DEL" deletes the entry, and CAT<i> carries
    // its edited name.
    std::snprintf(field, sizeof field, "DEL%zu", i);
    if (std::strcmp(get_param(request, field), "DEL") == 0) {
      LogCommand("Delete Global Category: %s", installation.szName);
      delete_global_category(installation, i);
      installation.bDirty = true;
      changed = true;
      continue;
    }
    std::snprintf(field, sizeof field, "CAT%zu", i);
    const char* value = get_param(request, field);
    // An invalid name, or a match that find_category reports with i as its third argument, leaves
    // the entry unchanged.
    if (!valid_category_name(value) || find_category(installation.global_cats, value, static_cast<int>(i)) >= 0) {
      continue;
    }
    CategoryEntry& category = installation.global_cats[i];
    // Comparing within kCategoryNameSize means an unchanged resubmitted name neither logs nor
    // marks anything dirty.
    if (std::strncmp(category.szName, value, kCategoryNameSize) != 0) {
      copy_field(category.szName, value);
      LogCommand("Edit Global Category: %s", installation.szName);
      installation.bDirty = true;
      changed = true;
    }
  }
  // The change is recorded once per save, not once per edited entry.
  if (changed) record_global_categories_changed(installation, caller.logon);
  return send_redirect(request, "CMD=IADMIN");
}

int execute_cmd_iadm_about_browser(Request& request) {
  PageCaller caller;
  if (int status = find_page_caller(request, caller); status != 0) return status;
  if (!caller.admin) return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  PageBuffer page;
  if (!load_installation_page(request, caller, kAboutTemplate, page)) return kStatusInternalError;
  int count = count_installation_abooks(caller.installation->szName);
  // A negative count from count_installation_abooks is shown as INT_MAX books.
  if (count < 0) count = INT_MAX;
  if (field_merge_text(page, "[[INSTQUOTAINFO]]", installation_quota_text(caller.installation->nBookQuota, count)) !=
      0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

}  // namespace voxal
