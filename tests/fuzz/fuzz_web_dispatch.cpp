// Browser requests through ParseBrowserRequest and the page dispatcher on a
// throw-away installation that has an editor, an installation administrator,
// a book and browser logons for both: the fuzzer chooses method, caller
// (either logon or none), cross-site headers, the page command and the query
// or form text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/core/clock.h"
#include "server/core/text.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "tests/fuzz/environment.h"

namespace {

struct Person {
  const char* name;
  int permission;
  bool installation_admin;
  std::string handle;
};

// An editor and an installation administrator; the fuzzer may rename,
// delete or demote them, so each input puts back what is missing.
Person people[] = {{"alice", voxal::kPermEdit, false, {}}, {"root", voxal::kPermAdmin, true, {}}};

// The page commands reached with a prepared CMD and BOOK, so inputs spend
// their bytes on the handlers' own fields.
const char* const kCommands[] = {
    "EDITOR",         "EDITCONTACT",    "DELCONTACT",     "BOOKADMIN",    "BADM_PERM",     "BADM_CAT",
    "IADMIN",         "IADM_ADDBOOK",   "IADM_RENBOOK",   "IADM_DELBOOK", "IADM_GCAT",     "IADM_ABOUT",
    "IADM_EDITUSERS", "IADM_ADDUSER",   "IADM_DELUSERS",  "IADM_LOGUSERS",
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

void ensure_people() {
  voxal::fuzzing::ensure_server_environment();
  voxal::Installation* installation = voxal::find_installation("/");
  if (installation == nullptr) abort();
  for (Person& person : people) {
    if (voxal::find_user(*installation, person.name) < 0) {
      voxal::UserEntry user{};
      voxal::copy_field(user.szUsername, person.name);
      voxal::copy_field(user.szPassword, "pw");
      user.nPermission = person.permission;
      user.bSysAdmin = person.installation_admin ? 1 : 0;
      voxal::add_user(*installation, user, "fuzz");
    }
    if (!person.handle.empty() && voxal::find_logon("/", person.handle.c_str()) != nullptr) continue;
    voxal::LogonHandle* logon = voxal::new_logon();
    if (logon == nullptr || !voxal::make_logon_handle(logon)) abort();
    voxal::copy_field(logon->szInstallation, "/");
    voxal::copy_field(logon->block.szUsername, person.name);
    logon->stLogonTime = logon->stLastAccess = voxal::utc_system_time();
    person.handle = logon->szLogonHandle;
  }
  // The book comes back after a fuzzed delete or rename.
  if (voxal::find_open_abook("/", "Sales") == nullptr) {
    voxal::AbookProperties properties{};
    voxal::copy_field(properties.szAbookName, "Sales");
    properties.nNoLogPerms = voxal::kPermView;
    voxal::AddAbook("/", "Sales", true, &properties);
  }
}

}  // namespace

// The first byte chooses the caller (bits 0-1: anonymous, the editor, the
// installation administrator), a cross-site header (bit 2) and POST (bit 3);
// the second the command (past the table: the text is sent as it is).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return 0;
  ensure_people();
  const uint8_t choice = data[0];
  const size_t command = data[1] % (kCommandCount + 2);
  std::string text;
  if (command < kCommandCount) text = std::string("CMD=") + kCommands[command] + "&BOOK=Sales&";
  text.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string headers = "Host: localhost\r\n";
  const int caller = choice & 3;
  if (caller != 0) {
    headers += "Cookie: theme=x; VOXALLogonHandle=" + people[caller == 1 ? 0 : 1].handle + "\r\n";
  }
  if (choice & 4) headers += (choice & 16) ? "Origin: http://elsewhere\r\n" : "Sec-Fetch-Site: cross-site\r\n";
  std::string request;
  if (choice & 8) {
    request = "POST / HTTP/1.1\r\n" + headers + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(text.size()) + "\r\n\r\n" + text;
  } else {
    std::string query;
    for (char c : text) query += (c == ' ' || c == '\r' || c == '\n' || c == '\0') ? '+' : c;
    request = "GET /?" + query + " HTTP/1.1\r\n" + headers + "\r\n";
  }
  voxal::fuzzing::run_raw_request(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  return 0;
}
