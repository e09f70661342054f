/*
 * Serves the browser pages through which an installation admin edits, adds and deletes users, and
 * lists logons or ends one. Each entry point first passes start_user_page. It then either builds a
 * page from a template or applies the posted form to the installation's user table. A built page
 * has its shared markers merged, and a row panel is cut out and filled once per user or logon.
 * Changes set the installation's bDirty flag and reach live logons and address books through the
 * rename, remove and end-logon calls. Country lists are copied from one cached option text, with
 * the chosen rows marked selected, and levels are posted as 0 to 4 and stored as 1 to 5.
 */
#include "server/web/user_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "server/client/change_tracking.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "server/storage/countries.h"
#include "server/web/form_values.h"
#include "server/web/page.h"
#include "server/web/prologue.h"
#include "server/web/web_request.h"

namespace voxal {

namespace {

// Resource ids of the page templates that these handlers load.
constexpr int kInstallationResultTemplate = 274;
constexpr int kModifyUsersTemplate = 277;
constexpr int kPasswordTemplate = 278;
constexpr int kNewUserTemplate = 279;
constexpr int kDeleteUsersTemplate = 280;
constexpr int kLoggedUsersTemplate = 281;

constexpr char kLastAdminMessage[] = "At least one user must have installation admin rights.";
constexpr char kUserExistsMessage[] = "This username already exists.";
constexpr char kInvalidUserMessage[] =
    "Username is invalid, it must consist of only alphanumeric and underscore characters.";
// Names of the stored levels 1 to 5, indexed by level minus one.
constexpr const char* kLevelNames[] = {"None", "View", "Add", "Edit", "Admin"};

// A stored name field need not end in a NUL, so the copy stops at the first NUL or at the field's
// size, whichever comes first.
std::string name_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Starts every user page: the caller, installation admins only. Returns
// nullopt when the handler goes on.
std::optional<int> start_user_page(Request& request, PageCaller& caller) {
  if (int status = find_page_caller(request, caller); status != 0) return status;
  // Callers without installation admin rights get the not-authorized page and never reach a
  // handler's body.
  if (!caller.admin) return send_not_authorized_page(request, caller.installation, nullptr, caller.logon);
  return std::nullopt;
}

// Loads a template and fills the two markers every user page shares: the caller's name and the
// link back to the installation admin menu. Returns false on any failure, including an empty link.
bool load_user_page(Request& request, const PageCaller& caller, int template_id, PageBuffer& page) {
  if (!load_page_template(page, caller.installation, nullptr, template_id)) return false;
  const std::string menu = make_link(request, 32, "CMD=IADMIN");
  return !menu.empty() && field_merge_text(page, "[[USERNAME]]", caller.display_name()) == 0 &&
         field_merge_text(page, "[[RETURNURL]]", menu) == 0;
}

// Answers with the result page carrying message as given, so callers escape any user name before
// putting it into the message.
int send_result(Request& request, const PageCaller& caller, const std::string& message) {
  PageBuffer page;
  if (!load_page_template(page, caller.installation, nullptr, kInstallationResultTemplate)) {
    return kStatusInternalError;
  }
  if (field_merge_text(page, "[[USERNAME]]", caller.display_name()) != 0 ||
      field_merge(page, "[[MESSAGE]]", message) != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

// The 236 country options with none selected, written once: a list of 1,000
// users repeats it per row, so each row copies it and marks its choice.
struct CountryOptions {
  AppendBuffer text;
  // starts[row] is the byte offset of that row's "<option " in text, and the extra last entry
  // holds the full length.
  size_t starts[kCountryCount + 1] = {};
};

// Built on first use and kept in a function static. The text is built in a local buffer and moved
// in only when complete, so a failed build leaves options.text empty and the next call builds it
// again.
const CountryOptions* plain_country_options() {
  static CountryOptions options;
  if (!options.text.empty()) return &options;
  AppendBuffer text;
  char line[64];
  for (int row = 0; row < kCountryCount; ++row) {
    options.starts[row] = text.size();
    // An option's value is its row in kCountries, not the country id; the save handlers pass the
    // posted row to country_id_of_row.
    std::snprintf(line, sizeof line, "<option value=\"%d\">", row);
    if (append_to_buffer(text, line) != 0 || append_html_text(text, kCountries[row].name, false) != 0 ||
        append_to_buffer(text, "</option>\r\n") != 0) {
      return nullptr;
    }
  }
  options.starts[kCountryCount] = text.size();
  options.text = std::move(text);
  return &options;
}

// The 236 countries with the entries that select() accepts selected.
template <class Selected>
int append_country_options(AppendBuffer& out, Selected selected) {
  const CountryOptions* options = plain_country_options();
  if (options == nullptr) return kStatusInternalError;
  // This is the length of "<option ", so split lands just before "value" and the inserted word
  // yields <option selected value="3"> for row 3.
  constexpr size_t kOptionWord = sizeof "<option " - 1;
  const std::string_view text = options->text.view();
  size_t copied = 0;
  // Rows are walked upward, so copied never passes split. With rows 3 and 7 selected, the output
  // is the text up to row 3's split, "selected ", the text from there to row 7's split, "selected
  // ", then the rest. With no row selected, the whole text is copied once.
  for (int row = 0; row < kCountryCount; ++row) {
    if (!selected(row)) continue;
    const size_t split = options->starts[row] + kOptionWord;
    if (append_to_buffer(out, text.substr(copied, split - copied)) != 0 || append_to_buffer(out, "selected ") != 0) {
      return kStatusInternalError;
    }
    copied = split;
  }
  if (append_to_buffer(out, text.substr(copied)) != 0) return kStatusInternalError;
  return kStatusOk;
}

// Fills order with stored indexes sorted by username. The stable sort keeps duplicate names in
// their stored order, and the comparison is bounded by kUsernameSize because a field may lack a
// NUL. An allocation failure is logged under label and returns false.
bool users_by_name(const Installation& installation, std::vector<size_t>& order, const char* label) {
  try {
    order.resize(installation.users.size());
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(installation.users.size() * sizeof(size_t)));
    return false;
  }
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strncmp(installation.users[a].szUsername, installation.users[b].szUsername, kUsernameSize) < 0;
  });
  return true;
}

// Levels are stored 1 to 5 while the form's options are numbered 0 to 4, so a marker gets
// "selected" when level equals its option plus one. Level 3 selects [[PERM2]] and empties the
// other four markers; a level outside 1 to 5 leaves all five empty.
int merge_level_marks(PageBuffer& page, const char* prefix, int level) {
  char marker[24];
  for (int option = 0; option < 5; ++option) {
    std::snprintf(marker, sizeof marker, "[[%s%d]]", prefix, option);
    if (field_merge(page, marker, level == option + 1 ? "selected" : "") != 0) return kStatusInternalError;
  }
  return kStatusOk;
}

// Builds the edit form: first the anonymous settings, then one row per user in name order, each
// merged from the USERPANEL panel.
int show_modify_users(Request& request, const PageCaller& caller) {
  const Installation& installation = *caller.installation;
  PageBuffer page;
  if (!load_user_page(request, caller, kModifyUsersTemplate, page)) return kStatusInternalError;
  const std::string show = make_link(request, 64, "CMD=IADM_EDITUSERS&OP=SHOWPASSWORD&USERID=");
  char number[32];
  std::snprintf(number, sizeof number, "%zu", installation.users.size());
  if (show.empty() || field_merge_text(page, "[[SHOWPASSURL]]", show) != 0 ||
      field_merge(page, "[[USERCOUNT]]", number) != 0 ||
      merge_level_marks(page, "PERMA", installation.nAnonPermission) != 0 ||
      field_merge(page, "[[ADMINACHECKED]]", installation.bAnonSysAdmin != 0 ? "checked" : "") != 0 ||
      field_merge_text(page, "[[AREAA]]", name_of(installation.szDefaultAreaCode, sizeof installation.szDefaultAreaCode)) !=
          0) {
    return kStatusInternalError;
  }
  AppendBuffer anonymous_countries;
  // The anonymous list preselects the installation's default country.
  if (append_country_options(anonymous_countries,
                             [&](int row) { return kCountries[row].id == installation.nDefaultCountryCode; }) != 0 ||
      field_merge(page, "[[COUNTRYA]]", anonymous_countries.view()) != 0) {
    return kStatusInternalError;
  }
  PageBuffer row_template;
  size_t position = 0;
  // Cuts the row panel out of the page; position is where the finished rows are inserted at the
  // end.
  if (!panel_remove_and_copy(page, "<!-- USERPANEL -->", row_template, position)) return kStatusInternalError;
  std::vector<size_t> order;
  if (!users_by_name(installation, order, "execute_cmd_iadm_editusers_browser 2")) return kStatusInternalError;
  // Each row is merged around its country list, which is written straight
  // into the rows: the list is most of the row's bytes.
  PageBuffer head_template;
  std::string_view tail_template;
  const size_t country_at = row_template.view().find("[[COUNTRY]]");
  // When the panel has no [[COUNTRY]] marker, head is the whole panel and tail is empty, so the
  // row is merged in one part.
  const bool has_countries = country_at != std::string_view::npos;
  tail_template = has_countries ? row_template.view().substr(country_at + sizeof "[[COUNTRY]]" - 1) : std::string_view();
  if (append_to_buffer(head_template, row_template.view().substr(0, has_countries ? country_at : std::string_view::npos)) != 0) {
    return kStatusInternalError;
  }
  AppendBuffer rows;
  for (size_t stored : order) {
    const UserEntry& user = installation.users[stored];
    // Rows appear in name order, but each row's number is the user's stored index, so the fields
    // that the save posts back match installation.users by index.
    std::snprintf(number, sizeof number, "%zu", stored);
    const std::string user_name = name_of(user.szUsername, sizeof user.szUsername);
    const std::string area_code = name_of(user.szAreaCode, sizeof user.szAreaCode);
    // Passwords never travel in the form; an empty field keeps the stored one.
    auto merge_row_part = [&](PageBuffer& part, std::string_view text) {
      return append_to_buffer(part, text) == 0 && field_merge(part, "[[USERNUMBER]]", number) == 0 &&
             field_merge_text(part, "[[USERVAL]]", user_name) == 0 && field_merge(part, "[[PASSVAL]]", "") == 0 &&
             merge_level_marks(part, "PERM", user.nPermission) == 0 &&
             field_merge(part, "[[ADMINCHECKED]]", user.bSysAdmin != 0 ? "checked" : "") == 0 &&
             field_merge_text(part, "[[AREA]]", area_code) == 0 && append_to_buffer(rows, part.view()) == 0;
    };
    PageBuffer head;
    PageBuffer tail;
    // Order matters: the merged head goes into rows first, then the country options straight into
    // rows, then the merged tail. This rebuilds the row around the spot where [[COUNTRY]] stood.
    if (!merge_row_part(head, head_template.view()) ||
        (has_countries &&
         (append_country_options(rows, [&](int r) { return kCountries[r].id == user.nCountryCode; }) != 0 ||
          !merge_row_part(tail, tail_template)))) {
      LogAllocFailure("execute_cmd_iadm_editusers_browser", static_cast<long long>(row_template.size()));
      return kStatusInternalError;
    }
  }
  if (!insert_str_with_resize(page, position, rows.view())) return kStatusInternalError;
  return send_page(request, page);
}

// Every logon of a user follows a change of its installation-admin flag;
// desktop sessions are told.
void carry_admin_flag(Installation& installation, const char* username, bool admin) {
  // Logons are matched by username, so passing "" reaches the anonymous logons; each match sets
  // bDirty.
  for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
       logon = next_logon(installation.szName, logon)) {
    if (std::strncmp(logon->block.szUsername, username, kUsernameSize) != 0) continue;
    logon->bSysAdmin = admin ? 1 : 0;
    installation.bDirty = true;
    if (is_desktop_logon(*logon)) notify_logon(*logon);
  }
}

// A row's field name ("PERM12"): a save of 1,000 rows makes 6,000 of them,
// so without snprintf's format parsing.
const char* row_field(char (&name)[32], std::string_view prefix, size_t row) {
  // The prefix must leave room for the digits. The longest prefix used, "USERNAME", plus the 20
  // digits of the largest size_t fit within the 31 bytes before the last byte, which is kept for
  // the NUL.
  std::memcpy(name, prefix.data(), prefix.size());
  char* end = std::to_chars(name + prefix.size(), name + sizeof name - 1, row).ptr;
  *end = '\0';
  return name;
}

int save_modify_users(Request& request, PageCaller& caller) {
  Installation& installation = *caller.installation;
  // The anonymous level is posted 0 to 4 and stored 1 to 5; an out-of-range value redirects before
  // anything changes.
  const int64_t anonymous = form_number(get_param(request, "PERMA"));
  if (anonymous < 0 || anonymous > 4) return send_redirect(request, nullptr);
  char name[32];
  // Nothing changes when the form would leave the installation without an admin.
  bool keeps_admin = std::strcmp(get_param(request, "ADMINA"), "ON") == 0;
  // Stops at the first row posting ADMIN as ON; rows are read by stored index, the numbering the
  // form was built with.
  for (size_t i = 0; i < installation.users.size() && !keeps_admin; ++i) {
    row_field(name, "ADMIN", i);
    keeps_admin = std::strcmp(get_param(request, name), "ON") == 0;
  }
  if (!keeps_admin) return send_result(request, caller, kLastAdminMessage);

  // Assigns only on a change, so bDirty is set only when a value really differs.
  auto set = [&](int32_t& field, int32_t value) {
    if (field != value) {
      field = value;
      installation.bDirty = true;
    }
  };
  set(installation.nAnonPermission, static_cast<int32_t>(anonymous) + 1);
  const bool anonymous_admin = std::strcmp(get_param(request, "ADMINA"), "ON") == 0;
  if ((installation.bAnonSysAdmin != 0) != anonymous_admin) {
    installation.bAnonSysAdmin = anonymous_admin ? 1 : 0;
    installation.bDirty = true;
    // Anonymous logons carry an empty username, so "" carries the flag to them.
    carry_admin_flag(installation, "", anonymous_admin);
  }
  set(installation.nDefaultCountryCode, country_id_of_row(get_param(request, "COUNTRYA")));
  char area[16];
  // The posted area is copied into a field-sized buffer first, so the comparison sees what would
  // be stored.
  copy_field(area, get_param(request, "AREAA"));
  if (std::strncmp(area, installation.szDefaultAreaCode, sizeof area) != 0) {
    copy_field(installation.szDefaultAreaCode, area);
    installation.bDirty = true;
  }

  // Name uniqueness is checked against a set of the current names.
  std::unordered_set<std::string> names;
  for (const UserEntry& user : installation.users) names.insert(name_of(user.szUsername, sizeof user.szUsername));
  for (size_t i = 0; i < installation.users.size(); ++i) {
    UserEntry& user = installation.users[i];
    row_field(name, "USERNAME", i);
    const char* new_name = get_param(request, name);
    const std::string old_name = name_of(user.szUsername, sizeof user.szUsername);
    // The set is updated as each rename happens, so a name still held by any row is refused.
    // Swapping two users' names in one save leaves both unchanged. An invalid or unchanged name is
    // skipped without an error message.
    if (valid_user_name(new_name) && old_name != new_name && names.count(new_name) == 0) {
      names.erase(old_name);
      names.insert(new_name);
      copy_field(user.szUsername, new_name);
      // Live logons under the old name follow the rename, and so do the address books on the next
      // call.
      for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
           logon = next_logon(installation.szName, logon)) {
        if (std::strncmp(logon->block.szUsername, old_name.c_str(), kUsernameSize) == 0) {
          copy_field(logon->block.szUsername, new_name);
        }
      }
      rename_user_in_books(&installation, old_name.c_str(), new_name);
      installation.bDirty = true;
    }
    row_field(name, "PASSWORD", i);
    const char* password = get_param(request, name);
    if (password[0] != '\0') {
      // The post is cut to a password-sized buffer before comparing, so the comparison sees
      // exactly what would be stored.
      char cut[kPasswordSize];
      copy_field(cut, password);
      if (std::strncmp(cut, user.szPassword, sizeof cut) != 0) {
        copy_field(user.szPassword, cut);
        installation.bDirty = true;
      }
    }
    row_field(name, "PERM", i);
    const int64_t level = form_number(get_param(request, name)) + 1;
    // A row's level outside 0 to 4 as posted ends the save with a redirect.
    if (level < 1 || level > 5) return send_redirect(request, nullptr);
    set(user.nPermission, static_cast<int32_t>(level));
    row_field(name, "ADMIN", i);
    const bool admin = std::strcmp(get_param(request, name), "ON") == 0;
    if ((user.bSysAdmin != 0) != admin) {
      user.bSysAdmin = admin ? 1 : 0;
      installation.bDirty = true;
      // This runs after any rename above, so szUsername already matches the renamed logons.
      carry_admin_flag(installation, user.szUsername, admin);
    }
    row_field(name, "COUNTRY", i);
    set(user.nCountryCode, country_id_of_row(get_param(request, name)));
    row_field(name, "AREA", i);
    copy_field(area, get_param(request, name));
    if (std::strncmp(area, user.szAreaCode, sizeof area) != 0) {
      copy_field(user.szAreaCode, area);
      installation.bDirty = true;
    }
  }
  return send_redirect(request, "CMD=IADMIN");
}

}  // namespace

// OP chooses the action: MODUSERS saves the form, and SHOWPASSWORD answers with one user's
// password. Any other value, including none, shows the form.
int execute_cmd_iadm_editusers_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> answered = start_user_page(request, caller)) return *answered;
  const char* operation = get_param(request, "OP");
  if (std::strcmp(operation, "MODUSERS") == 0) return save_modify_users(request, caller);
  if (std::strcmp(operation, "SHOWPASSWORD") != 0) return show_modify_users(request, caller);

  const Installation& installation = *caller.installation;
  // This stays the answer when USERID is missing, not a number or out of range.
  std::string message = "Error showing password";
  const char* user_id = find_param(request, "USERID");
  // Only a plain decimal number names a row.
  if (user_id != nullptr && user_id[0] >= '0' && user_id[0] <= '9') {
    const int64_t index = form_number(user_id);
    if (index >= 0 && static_cast<uint64_t>(index) < installation.users.size()) {
      const UserEntry& user = installation.users[static_cast<size_t>(index)];
      PageBuffer user_name;
      PageBuffer password;
      // The name and the password are escaped one by one, so the message's own <b> tags stay
      // markup.
      if (!html_escape_copy(name_of(user.szUsername, sizeof user.szUsername), user_name) ||
          !html_escape_copy(name_of(user.szPassword, sizeof user.szPassword), password)) {
        return kStatusInternalError;
      }
      message = "Password for " + std::string(user_name.view()) + " is: <b>" + std::string(password.view()) + "</b>";
    }
  }
  PageBuffer page;
  if (!load_page_template(page, caller.installation, nullptr, kPasswordTemplate) ||
      field_merge(page, "[[MESSAGE]]", message) != 0 || add_response_header(request, "Cache-Control: no-store\r\n") != 0) {
    return kStatusInternalError;
  }
  return send_page(request, page);
}

// Without Create=Create the new-user form is shown; with it, the posted user is checked and added.
int execute_cmd_iadm_adduser_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> answered = start_user_page(request, caller)) return *answered;
  Installation& installation = *caller.installation;
  if (std::strcmp(get_param(request, "Create"), "Create") != 0) {
    PageBuffer page;
    if (!load_user_page(request, caller, kNewUserTemplate, page)) return kStatusInternalError;
    const HomeCountry home = get_home_country(caller.installation, caller.logon);
    // A home name that is_usa_name accepts becomes "United States" and is matched to kCountries
    // without regard to case. If nothing matches, no option is selected.
    const std::string home_name = is_usa_name(home.name) ? "United States" : home.name;
    AppendBuffer countries;
    if (append_country_options(countries, [&](int row) { return same_text_no_case(kCountries[row].name, home_name); }) !=
            0 ||
        field_merge(page, "[[COUNTRY]]", countries.view()) != 0) {
      return kStatusInternalError;
    }
    return send_page(request, page);
  }
  UserEntry entry{};
  copy_field(entry.szUsername, get_param(request, "USERNAME"));
  copy_field(entry.szPassword, get_param(request, "PASSWORD"));
  const int64_t level = form_number(get_param(request, "PERM"));
  // Levels posted 0 to 4 are stored as 1 to 5; anything else redirects without adding a user.
  if (level < 0 || level > 4) return send_redirect(request, nullptr);
  entry.nPermission = static_cast<int32_t>(level) + 1;
  entry.bSysAdmin = std::strcmp(get_param(request, "ADMIN"), "ON") == 0 ? 1 : 0;
  entry.nCountryCode = country_id_of_row(get_param(request, "COUNTRY"));
  copy_field(entry.szAreaCode, get_param(request, "AREA"));
  std::string message;
  if (find_user(installation, entry.szUsername) >= 0) message = kUserExistsMessage;
  // Checked after the duplicate test, so an invalid name reports the invalid message even when it
  // also exists.
  if (!valid_user_name(entry.szUsername)) message = kInvalidUserMessage;
  if (message.empty()) {
    LogCommand("Add User: %s", request.installation_path);
    // A failed add is answered as an internal error; bDirty is set only after add_user succeeds.
    if (!add_user(installation, entry, "execute_cmd_iadm_adduser_browser")) return kStatusInternalError;
    installation.bDirty = true;
    PageBuffer user_name;
    if (!html_escape_copy(name_of(entry.szUsername, sizeof entry.szUsername), user_name)) return kStatusInternalError;
    message = "<b>Created new user: " + std::string(user_name.view()) + "</b>";
  }
  return send_result(request, caller, message);
}

// Without Delete=Delete, lists one row per user. With it, deletes the users whose names are posted
// in DELETE0, DELETE1 and so on.
int execute_cmd_iadm_delusers_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> answered = start_user_page(request, caller)) return *answered;
  Installation& installation = *caller.installation;
  if (std::strcmp(get_param(request, "Delete"), "Delete") != 0) {
    PageBuffer page;
    if (!load_user_page(request, caller, kDeleteUsersTemplate, page)) return kStatusInternalError;
    char number[32];
    std::snprintf(number, sizeof number, "%zu", installation.users.size());
    if (field_merge(page, "[[USERCOUNT]]", number) != 0) return kStatusInternalError;
    PageBuffer row_template;
    size_t position = 0;
    if (!panel_remove_and_copy(page, "<!-- USERPANEL -->", row_template, position)) return kStatusInternalError;
    std::vector<size_t> order;
    if (!users_by_name(installation, order, "execute_cmd_iadm_delusers_browser 2")) return kStatusInternalError;
    AppendBuffer rows;
    for (size_t row_number = 0; row_number < order.size(); ++row_number) {
      const UserEntry& user = installation.users[order[row_number]];
      PageBuffer row;
      // Here the number is the sorted position. The save reads DELETE0 up to the user count minus
      // one and finds users by the posted name, so these numbers only have to stay in that range.
      std::snprintf(number, sizeof number, "%zu", row_number);
      if (append_to_buffer(row, row_template.view()) != 0 || field_merge(row, "[[USERNUMBER]]", number) != 0 ||
          field_merge_text(row, "[[USERVAL]]", name_of(user.szUsername, sizeof user.szUsername)) != 0 ||
          append_to_buffer(rows, row.view()) != 0) {
        LogAllocFailure("execute_cmd_iadm_delusers_browser", static_cast<long long>(row_template.size()));
        return kStatusInternalError;
      }
    }
    if (!insert_str_with_resize(page, position, rows.view())) return kStatusInternalError;
    return send_page(request, page);
  }
  // count is fixed before any deletion, so both loops below read the same set of fields.
  const size_t count = installation.users.size();
  std::unordered_set<std::string> doomed;
  char name[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "DELETE%zu", i);
    const char* value = get_param(request, name);
    // Only names of existing users enter doomed, and a name posted twice is kept once.
    if (value[0] != '\0' && find_user(installation, value) >= 0) doomed.insert(value);
  }
  // Nothing is deleted when it would leave the installation without an admin.
  bool keeps_admin = installation.bAnonSysAdmin != 0;
  for (const UserEntry& user : installation.users) {
    if (user.bSysAdmin != 0 && doomed.count(name_of(user.szUsername, sizeof user.szUsername)) == 0) keeps_admin = true;
  }
  if (!keeps_admin) return send_result(request, caller, kLastAdminMessage);
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "DELETE%zu", i);
    const std::string value = get_param(request, name);
    if (value.empty()) continue;
    // The name is looked up again each time because every deletion shifts the stored indexes. A
    // name posted twice is found the first time and skipped the second.
    const int index = find_user(installation, value.c_str());
    if (index < 0) continue;
    LogCommand("Delete User: %s", request.installation_path);
    delete_user(installation, static_cast<size_t>(index));
    installation.bDirty = true;
    end_logons_of_user(installation.szName, value.c_str());
    remove_user_from_books(&installation, value.c_str());
  }
  return send_redirect(request, "CMD=IADMIN");
}

// Fills a tm from the UTC fields, turns it into seconds with timegm and back with localtime_r, so
// 14:05 UTC in a zone two hours ahead prints 16:05. The month is checked first because timegm
// would otherwise normalize an out-of-range month instead of failing.
std::string logon_time_text(const SystemTime& utc) {
  std::tm parts{};
  parts.tm_year = utc.wYear - 1900;
  parts.tm_mon = utc.wMonth - 1;
  parts.tm_mday = utc.wDay;
  parts.tm_hour = utc.wHour;
  parts.tm_min = utc.wMinute;
  parts.tm_sec = utc.wSecond;
  const time_t seconds = timegm(&parts);
  std::tm local{};
  char time_text[64] = "n/a";
  char date_text[128] = "n/a";
  if (utc.wMonth >= 1 && utc.wMonth <= 12 && seconds != static_cast<time_t>(-1) && localtime_r(&seconds, &local)) {
    if (std::strftime(time_text, sizeof time_text, "%H:%M", &local) == 0) std::strcpy(time_text, "n/a");
    if (std::strftime(date_text, sizeof date_text, "%A, %B %d, %Y", &local) == 0) std::strcpy(date_text, "n/a");
  }
  return std::string(time_text) + " : " + date_text;
}

// OP=LOGOFF with a known HANDLE ends that logon before the list is built, so the list no longer
// shows it. An unknown handle is ignored and the list is shown as usual.
int execute_cmd_iadm_logusers_browser(Request& request) {
  PageCaller caller;
  if (std::optional<int> answered = start_user_page(request, caller)) return *answered;
  Installation& installation = *caller.installation;
  if (std::strcmp(get_param(request, "OP"), "LOGOFF") == 0) {
    LogonHandle* target = find_logon(installation.szName, get_param(request, "HANDLE"));
    if (target != nullptr) {
      LogCommand("Logoff: %s", request.installation_path);
      if (target->block.szUsername[0] != '\0') {
        LogEvent("Web manually logged off user: %s", target->block.szUsername);
      } else {
        char anonymous[64];
        std::snprintf(anonymous, sizeof anonymous, "<Anonymous> : %s", target->szLogonHandle);
        LogEvent("Web manually logged off user: %s", anonymous);
      }
      // Compared before end_logon. When callers end their own logon, caller.logon is cleared so
      // the page built below does not refer to it.
      const bool self = target == caller.logon;
      end_logon(target);
      if (self) caller.logon = nullptr;
    }
  }
  PageBuffer page;
  if (!load_user_page(request, caller, kLoggedUsersTemplate, page)) return kStatusInternalError;
  PageBuffer row_template;
  size_t position = 0;
  if (!panel_remove_and_copy(page, "<!-- LOGUSERPANEL -->", row_template, position)) return kStatusInternalError;
  AppendBuffer rows;
  char text[96];
  // Walks every logon of the installation, anonymous ones included, one row each.
  for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
       logon = next_logon(installation.szName, logon)) {
    PageBuffer row;
    const std::string handle = name_of(logon->szLogonHandle, sizeof logon->szLogonHandle);
    std::string user;
    if (logon->block.szUsername[0] != '\0') {
      PageBuffer escaped;
      if (!html_escape_copy(name_of(logon->block.szUsername, kUsernameSize), escaped)) return kStatusInternalError;
      user = escaped.view();
    } else {
      PageBuffer escaped;
      if (!html_escape_copy(handle, escaped)) return kStatusInternalError;
      user = "&lt;Anonymous&gt; : " + std::string(escaped.view());
    }
    // Address and port are shown only for logons that asked for notices; the others show the
    // placeholder in both columns.
    std::string address = "&lt;Live Update Off&gt;";
    std::string port = address;
    if (logon->block.bWantsNotices != 0) {
      PageBuffer escaped;
      if (!html_escape_copy(name_of(logon->block.szClientIP, sizeof logon->block.szClientIP), escaped)) {
        return kStatusInternalError;
      }
      address = escaped.view();
      port = std::to_string(logon->block.nPort);
    }
    std::string permissions = "&nbsp;";
    // Permissions show only while a book is open. The admin flag wins over the level, and a level
    // outside 1 to 5 leaves a non-breaking space.
    if (logon->szAbookName[0] != '\0') {
      if (logon->bSysAdmin != 0) {
        permissions = "Installation Admin";
      } else if (logon->nPermission >= 1 && logon->nPermission <= 5) {
        permissions = kLevelNames[logon->nPermission - 1];
      }
    }
    if (is_desktop_logon(*logon)) {
      // The version word prints as its high and low 16-bit halves, so 0x00030002 shows 3.2.
      std::snprintf(text, sizeof text, "Kesto %u.%u", logon->block.dwKestoVersion >> 16,
                    logon->block.dwKestoVersion & 0xFFFFu);
    } else {
      std::snprintf(text, sizeof text, "Web Browser");
    }
    // user, address and port were escaped above and so go through field_merge, while the plain
    // names and times use field_merge_text.
    if (append_to_buffer(row, row_template.view()) != 0 || field_merge(row, "[[USERVAL]]", user) != 0 ||
        field_merge_text(row, "[[LOGONTIME]]", logon_time_text(logon->stLogonTime)) != 0 ||
        field_merge_text(row, "[[LASTACCESS]]", logon_time_text(logon->stLastAccess)) != 0 ||
        field_merge_text(row, "[[HANDLE]]", handle) != 0 || field_merge(row, "[[NOTIP]]", address) != 0 ||
        field_merge(row, "[[NOPORT]]", port) != 0 ||
        field_merge_text(row, "[[OPENBOOK]]", name_of(logon->szAbookName, sizeof logon->szAbookName)) != 0 ||
        field_merge(row, "[[PERMISSIONS]]", permissions) != 0 || field_merge(row, "[[CLIENT]]", text) != 0 ||
        append_to_buffer(rows, row.view()) != 0) {
      LogAllocFailure("execute_cmd_iadm_logusers_browser", static_cast<long long>(row_template.size()));
      return kStatusInternalError;
    }
  }
  if (!insert_str_with_resize(page, position, rows.view())) return kStatusInternalError;
  return send_page(request, page);
}

}  // namespace voxal
