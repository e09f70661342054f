/*
 * Serves browsers the book administration menu, the permissions page and the categories page. Each
 * handler starts with start_book_admin_page, which checks the caller's level and loads the page. A
 * plain request then fills the template. A save changes the book or the installation in memory,
 * sets their bDirty flags, updates matching logon records and desktop sessions, and answers with a
 * redirect to the book's menu. Permission form fields are numbered 0 for the anonymous user and a
 * user's stored position plus one otherwise; category fields use the category's position.
 */
#include "server/web/book_admin_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "server/client/change_tracking.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/web/book_admin.h"
#include "server/web/category_rows.h"
#include "server/web/form_values.h"
#include "server/web/page.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

// Page template ids handed to start_book_admin_page and load_page_template.
constexpr int kBookMenuTemplate = 257;
constexpr int kPermissionsTemplate = 258;
constexpr int kCategoriesTemplate = 259;
constexpr int kBookResultTemplate = 271;

// Shown when a save would leave the installation without an administrator.
constexpr char kLastAdminMessage[] = "At least one user must have installation admin rights.";

// Fixed-size name fields may fill their size with no NUL, so strnlen bounds the copy.
std::string name_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Levels are stored 1 to 5 and the form options are 0 to 4: level 3 marks option PERM2 "selected".
const char* level_selection(int level, int option) { return level == option + 1 ? "selected" : ""; }

int merge_levels(PageBuffer& row, int level) {
  char marker[16];
  // Each of the five markers gets "selected" or an empty string, so a level from 1 to 5 selects
  // exactly one option.
  for (int option = 0; option < 5; ++option) {
    std::snprintf(marker, sizeof marker, "[[PERM%d]]", option);
    if (field_merge(row, marker, level_selection(level, option)) != 0) return kStatusInternalError;
  }
  return kStatusOk;
}

int merge_admin_cell(PageBuffer& row, bool caller_admin, int number, bool flag) {
  char cell[128];
  // Installation admins get a checkbox named IADM<number>, with number 0 for the anonymous row;
  // other callers see a plain Yes or No.
  if (caller_admin) {
    std::snprintf(cell, sizeof cell, "<input type=\"checkbox\" name=\"IADM%d\" value=\"ON\" %s>", number,
                  flag ? "checked" : "");
  } else {
    std::snprintf(cell, sizeof cell, "%s", flag ? "Yes" : "No");
  }
  return field_merge(row, "[[IADMIN]]", cell);
}

// Positions of the users sorted by name (byte order, stable).
bool users_by_name(const Installation& installation, std::vector<size_t>& order, const char* label) {
  // On allocation failure the size is logged and false returned, with order left as it was.
  try {
    order.resize(installation.users.size());
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(installation.users.size() * sizeof(size_t)));
    return false;
  }
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable, so users with equal names keep their stored order. order holds stored
  // positions, so each row keeps its storage index.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strncmp(installation.users[a].szUsername, installation.users[b].szUsername, kUsernameSize) < 0;
  });
  return true;
}

// Linear search. -1 means the user has no entry of their own in this book, and callers then use
// the user's installation-wide nPermission.
int find_perm_entry(const AbookData& book, const char* username) {
  for (size_t i = 0; i < book.perms.size(); ++i) {
    if (std::strncmp(book.perms[i].szUsername, username, kUsernameSize) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Sessions of one user (or anonymous, with an empty name) follow a changed
// level or admin flag; desktop sessions other than the caller's are knocked.
void update_sessions(Installation& installation, const LogonHandle* caller, const char* username, const char* book,
                     bool admin, bool admin_changed, bool level_changed, int level) {
  // An empty username matches the anonymous logons, whose szUsername is empty.
  for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
       logon = next_logon(installation.szName, logon)) {
    if (std::strncmp(logon->block.szUsername, username, kUsernameSize) != 0) continue;
    bool told = false;
    // The admin flag applies to the user's logons in every book; the level only to logons on this
    // book, matched without case.
    if (admin_changed) {
      logon->bSysAdmin = admin ? 1 : 0;
      told = true;
    }
    if (level_changed && strncasecmp(logon->szAbookName, book, sizeof logon->szAbookName) == 0) {
      logon->nPermission = level;
      told = true;
    }
    if (!told) continue;
    // Logon records are kept in the installation's data file, so changing one marks the
    // installation dirty.
    installation.bDirty = true;
    // Browser logons and the caller's own logon are updated but not notified.
    if (logon != caller && is_desktop_logon(*logon)) notify_logon(*logon);
  }
}

int send_book_result(Request& request, BookAdminPage& admin, const char* message) {
  PageBuffer page;
  if (!load_page_template(page, admin.caller.installation, admin.caller.book, kBookResultTemplate)) {
    return kStatusInternalError;
  }
  // The book and user names go through field_merge_text, while the message is merged as it stands.
  if (field_merge_text(page, "[[ABOOK]]", admin.caller.book->szAbookName) != 0 ||
      field_merge_text(page, "[[USERNAME]]", admin.caller.display_name()) != 0 ||
      field_merge(page, "[[MESSAGE]]", message) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

}  // namespace

int execute_cmd_bookadmin_browser(Request& request) {
  BookAdminPage admin;
  // Any caller at kPermView or above may see the menu.
  if (std::optional<int> answered = start_book_admin_page(request, admin, kPermView, kBookMenuTemplate)) {
    return *answered;
  }
  PageBuffer& page = admin.page;
  const PageCaller& caller = admin.caller;
  const char* book = caller.book->szAbookName;
  // Merges a book_link for query into marker; an empty link is answered with kStatusInternalError.
  auto merge_link = [&](const char* marker, const char* query) -> int {
    const std::string link = book_link(request, query, book);
    if (link.empty()) return kStatusInternalError;
    return field_merge_text(page, marker, link);
  };
  // Installation admins and book admins get every link. Other callers lose the admin panels and
  // get the import link only from kPermEdit up.
  if (caller.admin || caller.level >= kPermAdmin) {
    static const char* const kLinks[][2] = {
        {"[[BADM_PERM]]", "CMD=BADM_PERM&BOOK=%s"},       {"[[BADM_CAT]]", "CMD=BADM_CAT&BOOK=%s"},
        {"[[BADM_PREF]]", "CMD=BADM_PREF&BOOK=%s"},       {"[[BADM_EDITOR]]", "CMD=BADM_EDITOR&BOOK=%s"},
        {"[[BADM_LIST]]", "CMD=BADM_LIST&BOOK=%s"},       {"[[BADM_LABELS]]", "CMD=BADM_LABELS&BOOK=%s"},
        {"[[BADM_COLOR]]", "CMD=BADM_COLOR&BOOK=%s"},     {"[[BADM_FONT]]", "CMD=BADM_FONT&BOOK=%s"},
        {"[[IADM_DELBOOK]]", "CMD=IADM_DELBOOK&BOOK=%s"}, {"[[IADM_RENBOOK]]", "CMD=IADM_RENBOOK&BOOK=%s"},
        {"[[BADM_IMPORT]]", "CMD=BADM_IMPORT&BOOK=%s"},
    };
    for (const auto& link : kLinks) {
      if (merge_link(link[0], link[1]) != 0) return kStatusInternalError;
    }
  } else {
    for (const char* panel : {"<!-- PERMPANEL -->", "<!-- CATPANEL -->", "<!-- PREFPANEL -->", "<!-- EDITORPANEL -->",
                              "<!-- LISTCOLPANEL -->", "<!-- LABELSPANEL -->", "<!-- COLORPANEL -->",
                              "<!-- FONTPANEL -->", "<!-- DELETEBOOKPANEL -->", "<!-- RENAMEBOOKPANEL -->"}) {
      panel_remove(page, panel);
    }
    if (caller.level >= kPermEdit) {
      if (merge_link("[[BADM_IMPORT]]", "CMD=BADM_IMPORT&BOOK=%s") != 0) return kStatusInternalError;
    } else {
      panel_remove(page, "<!-- IMPORTPANEL -->");
    }
  }
  const WebSettings& settings = caller.book->web.record;
  // Delete-all and export follow the book's own thresholds in its web settings; installation
  // admins always get both.
  if (caller.admin || caller.level >= settings.wDelAllPerm) {
    if (merge_link("[[BADM_DELETE]]", "CMD=BADM_DELETE&BOOK=%s") != 0) return kStatusInternalError;
  } else {
    panel_remove(page, "<!-- DELETEPANEL -->");
  }
  if (caller.admin || caller.level >= settings.wExportPerm) {
    if (merge_link("[[BADM_EXPORT]]", "CMD=BADM_EXPORT&BOOK=%s") != 0) return kStatusInternalError;
  } else {
    panel_remove(page, "<!-- EXPORTPANEL -->");
  }
  if (add_anonymous_admin_notice(page, request, caller) != 0) return kStatusInternalError;
  return send_page(request, page);
}

namespace {

int show_permissions(Request& request, BookAdminPage& admin) {
  PageBuffer& page = admin.page;
  const PageCaller& caller = admin.caller;
  const Installation& installation = *caller.installation;
  const AbookData& book = *caller.book;
  char number[32];
  // One more than the user count, for the anonymous row.
  std::snprintf(number, sizeof number, "%zu", installation.users.size() + 1);
  if (field_merge(page, "[[USERCOUNT]]", number) != 0) return kStatusInternalError;
  PageBuffer row_template;
  size_t position = 0;
  // The row template is cut out of the page, and position records where it stood; the finished
  // rows go back in there at the end.
  if (!panel_remove_and_copy(page, "<!-- USERROW -->", row_template, position)) return kStatusInternalError;
  std::vector<size_t> order;
  if (!users_by_name(installation, order, "execute_cmd_badm_perm_browser 3")) return kStatusInternalError;

  AppendBuffer rows;
  auto add_row = [&](const std::string& user, bool escape, int row_number, int level, bool flag) -> int {
    PageBuffer row;
    if (append_to_buffer(row, row_template.view()) != 0) return kStatusInternalError;
    std::snprintf(number, sizeof number, "%d", row_number);
    if ((escape ? field_merge_text(row, "[[USER]]", user) : field_merge(row, "[[USER]]", user)) != 0 ||
        field_merge(row, "[[PERMNUMB]]", number) != 0 || merge_levels(row, level) != 0 ||
        merge_admin_cell(row, caller.admin, row_number, flag) != 0 || append_to_buffer(rows, row.view()) != 0) {
      LogAllocFailure("execute_cmd_badm_perm_browser 2", static_cast<long long>(row_template.size()));
      return kStatusInternalError;
    }
    return kStatusOk;
  };
  // The anonymous row is number 0 and shows the book's nNoLogPerms level. Its label is already
  // written with HTML entities, so it is merged without escaping.
  if (add_row("&lt;Anonymous&gt;", false, 0, book.header.nNoLogPerms, installation.bAnonSysAdmin != 0) != 0) {
    return kStatusInternalError;
  }
  for (size_t stored : order) {
    const UserEntry& user = installation.users[stored];
    const int entry = find_perm_entry(book, user.szUsername);
    // A book entry for the user wins; without one the row shows the user's installation-wide
    // level.
    const int level = entry >= 0 ? book.perms[static_cast<size_t>(entry)].nPermission : user.nPermission;
    // The row number is the stored position plus one, not the sorted position, so a saved PERM<n>
    // maps back to users[n-1].
    if (add_row(name_of(user.szUsername, sizeof user.szUsername), true, static_cast<int>(stored) + 1, level,
                user.bSysAdmin != 0) != 0) {
      return kStatusInternalError;
    }
  }
  if (!insert_str_with_resize(page, position, rows.view())) return kStatusInternalError;
  return send_page(request, page);
}

// What an installation admin's save would leave: true when some user or the
// anonymous user keeps the installation-admin flag.
bool save_keeps_an_admin(const Request& request, const Installation& installation) {
  char name[32];
  // A checkbox that is not ticked is absent from the form, so only "ON" counts as set.
  if (strcasecmp(get_param(request, "IADM0"), "ON") == 0) return true;
  for (size_t i = 0; i < installation.users.size(); ++i) {
    std::snprintf(name, sizeof name, "PERM%zu", i + 1);
    // A user without a PERM field had no row on the submitted page and keeps their current flag.
    // With IADM0 off and no ticked box, a user absent from the form who is already an admin still
    // makes this true.
    if (find_param(request, name) == nullptr) {
      if (installation.users[i].bSysAdmin != 0) return true;  // row left untouched
      continue;
    }
    std::snprintf(name, sizeof name, "IADM%zu", i + 1);
    if (strcasecmp(get_param(request, name), "ON") == 0) return true;
  }
  return false;
}

}  // namespace

int execute_cmd_badm_perm_browser(Request& request) {
  BookAdminPage admin;
  if (std::optional<int> answered = start_book_admin_page(request, admin, kPermAdmin, kPermissionsTemplate)) {
    return *answered;
  }
  // Without Save, Cancel returns to the menu and anything else shows the page.
  const bool save = get_param(request, "Save")[0] != '\0';
  if (!save) {
    if (get_param(request, "Cancel")[0] != '\0') return redirect_to_book_menu(request, admin.caller.book->szAbookName);
    return show_permissions(request, admin);
  }
  PageCaller& caller = admin.caller;
  Installation& installation = *caller.installation;
  AbookData& book = *caller.book;

  const int64_t anonymous = form_number(get_param(request, "PERM0"));
  // A level outside 0..4 is answered by send_redirect with no next command, before anything is
  // changed.
  if (anonymous < 0 || anonymous > 4) return send_redirect(request, nullptr);
  // The last-admin check covers the whole form and runs before any change, so a refused save
  // leaves everything as it was. Only installation admins can change admin flags, so only their
  // saves are checked.
  if (caller.admin && !save_keeps_an_admin(request, installation)) {
    return send_book_result(request, admin, kLastAdminMessage);
  }

  // Form value 0..4 becomes stored level 1..5: PERM0=2 stores 3.
  const int anonymous_level = static_cast<int>(anonymous) + 1;
  const bool level_changed = book.header.nNoLogPerms != anonymous_level;
  if (level_changed) {
    book.header.nNoLogPerms = anonymous_level;
    book.bDirty = true;
  }
  bool admin_changed = false;
  if (caller.admin) {
    const bool flag = strcasecmp(get_param(request, "IADM0"), "ON") == 0;
    if ((installation.bAnonSysAdmin != 0) != flag) {
      installation.bAnonSysAdmin = flag ? 1 : 0;
      installation.bDirty = true;
      admin_changed = true;
    }
  }
  if (level_changed || admin_changed) {
    // Anonymous sessions are found by the empty user name.
    update_sessions(installation, caller.logon, "", book.szAbookName, installation.bAnonSysAdmin != 0, admin_changed,
                    level_changed, anonymous_level);
  }

  char name[32];
  for (size_t i = 0; i < installation.users.size(); ++i) {
    std::snprintf(name, sizeof name, "PERM%zu", i + 1);
    const char* value = find_param(request, name);
    // A user added after the page was shown has no row: left as it is.
    if (value == nullptr) continue;
    const int64_t level_value = form_number(value);
    if (level_value < 0 || level_value > 4) return send_redirect(request, nullptr);
    UserEntry& user = installation.users[i];
    int entry = find_perm_entry(book, user.szUsername);
    // A user without a book entry gets one seeded with their installation-wide level, and the form
    // level then overwrites it. Sessions are updated only when the new level differs from that
    // seed. With level 3 and PERM=2, the stored level stays 3 and no session is touched, though
    // the book still becomes dirty for the added entry.
    if (entry < 0) {
      PermEntry added{};
      copy_field(added.szUsername, user.szUsername);
      added.nPermission = user.nPermission;
      try {
        book.perms.push_back(added);
      } catch (const std::bad_alloc&) {
        LogAllocFailure("execute_cmd_badm_perm_browser 1", static_cast<long long>(sizeof(PermEntry)));
        return kStatusInternalError;
      }
      book.bDirty = true;
      entry = static_cast<int>(book.perms.size()) - 1;
    }
    PermEntry& perm = book.perms[static_cast<size_t>(entry)];
    const int level = static_cast<int>(level_value) + 1;
    const bool user_level_changed = perm.nPermission != level;
    if (user_level_changed) {
      perm.nPermission = level;
      book.bDirty = true;
    }
    bool user_admin_changed = false;
    if (caller.admin) {
      std::snprintf(name, sizeof name, "IADM%zu", i + 1);
      const bool flag = strcasecmp(get_param(request, name), "ON") == 0;
      if ((user.bSysAdmin != 0) != flag) {
        user.bSysAdmin = flag ? 1 : 0;
        installation.bDirty = true;
        user_admin_changed = true;
      }
    }
    if (user_level_changed || user_admin_changed) {
      update_sessions(installation, caller.logon, user.szUsername, book.szAbookName, user.bSysAdmin != 0,
                      user_admin_changed, user_level_changed, level);
    }
    // One log line is written for each user row present in the form.
    LogCommand("Set Permissions: %s", installation.szName);
  }
  return redirect_to_book_menu(request, book.szAbookName);
}

namespace {

int show_categories(Request& request, BookAdminPage& admin) {
  PageBuffer& page = admin.page;
  const AbookData& book = *admin.caller.book;
  char text[32];
  // CATCOUNT is the category count. An empty book keeps only the empty-list panel; otherwise
  // fill_category_rows adds one row per category.
  std::snprintf(text, sizeof text, "%zu", book.categories.size());
  if (field_merge(page, "[[CATCOUNT]]", text) != 0) return kStatusInternalError;
  if (book.categories.empty()) {
    panel_remove(page, "<!-- LISTCATSPANEL -->");
    return send_page(request, page);
  }
  panel_remove(page, "<!-- EMPTYCATSPANEL -->");
  if (int status = fill_category_rows(page, book.categories, "execute_cmd_badm_cat_browser 2"); status != 0) {
    return status;
  }
  return send_page(request, page);
}

}  // namespace

int execute_cmd_badm_cat_browser(Request& request) {
  BookAdminPage admin;
  // A save is answered with a redirect: its page is never loaded.
  const bool adding = get_param(request, "Add")[0] != '\0';
  // Add is checked first, so a form carrying both Add and Save is handled as an add.
  const bool saving = !adding && get_param(request, "Save")[0] != '\0';
  if (std::optional<int> answered =
          start_book_admin_page(request, admin, kPermAdmin, saving ? 0 : kCategoriesTemplate)) {
    return *answered;
  }
  PageCaller& caller = admin.caller;
  Installation& installation = *caller.installation;
  AbookData& book = *caller.book;

  if (adding) {
    const char* name = get_param(request, "ADDCATNAME");
    // An invalid name, or one find_category already finds, adds nothing and just shows the page
    // again.
    if (valid_category_name(name) && find_category(book.categories, name) < 0) {
      LogCommand("Add Category: %s : %s", installation.szName, book.szAbookName);
      CategoryEntry entry{};
      copy_field(entry.szName, name);
      entry.bDisplayed = 1;
      try {
        book.categories.push_back(entry);
      } catch (const std::bad_alloc&) {
        LogAllocFailure("execute_cmd_badm_cat_browser 3", static_cast<long long>(sizeof(CategoryEntry)));
        return kStatusInternalError;
      }
      book.bDirty = true;
      // Sessions are told the categories changed with no contact ids, since an added category
      // changes no contact.
      record_book_categories_changed(installation, caller.logon, book.szAbookName, {});
    }
    return show_categories(request, admin);
  }
  if (!saving) return show_categories(request, admin);

  bool changed = false;
  std::vector<int32_t> changed_ids;
  std::unordered_set<int32_t> noted;
  char field[32];
  try {
    // Indexes go down from the end, so erasing index i never shifts a category whose DEL or CAT
    // field is still to be read. With three categories and DEL1, index 1 is erased and CAT0 still
    // names index 0.
    for (size_t i = book.categories.size(); i-- > 0;) {
      std::snprintf(field, sizeof field, "DEL%zu", i);
      if (std::strcmp(get_param(request, field), "DEL") == 0) {
        LogCommand("Delete Category: %s : %s", installation.szName, book.szAbookName);
        book.categories.erase(book.categories.begin() + static_cast<std::ptrdiff_t>(i));
        book.bDirty = true;
        changed = true;
        continue;
      }
      std::snprintf(field, sizeof field, "CAT%zu", i);
      const char* value = get_param(request, field);
      // An invalid new name, or one find_category reports as used, leaves the category as it was.
      if (!valid_category_name(value) || find_category(book.categories, value, static_cast<int>(i)) >= 0) continue;
      CategoryEntry& category = book.categories[i];
      if (std::strncmp(category.szName, value, kCategoryNameSize) != 0) {
        const std::string old_name = name_of(category.szName, kCategoryNameSize);
        book.bDirty = true;
        changed = true;
        // Each contact whose category text changes is noted once, in the order first met, even
        // when several categories are renamed.
        for (AbItem& contact : book.contacts) {
          if (!rename_category_in_text(contact.szCategories, old_name.c_str(), value)) continue;
          if (noted.insert(contact.nID).second) changed_ids.push_back(contact.nID);
        }
        copy_field(category.szName, value);
      }
      // Logged for every kept row with a usable name, renamed or not.
      LogCommand("Edit Category: %s : %s", installation.szName, book.szAbookName);
    }
  } catch (const std::bad_alloc&) {
    // Allocation failures while noting ids or erasing are caught here; changes already made to the
    // book stay in memory.
    LogAllocFailure("execute_cmd_badm_cat_browser 4", static_cast<long long>(changed_ids.size() * sizeof(int32_t)));
    return kStatusInternalError;
  }
  // Sessions are told only when something changed, and a failed notice is logged as an allocation
  // failure.
  if (changed && !record_book_categories_changed(installation, caller.logon, book.szAbookName, changed_ids)) {
    LogAllocFailure("execute_cmd_badm_cat_browser 4", static_cast<long long>(changed_ids.size() * sizeof(int32_t)));
    return kStatusInternalError;
  }
  return redirect_to_book_menu(request, book.szAbookName);
}

}  // namespace voxal
