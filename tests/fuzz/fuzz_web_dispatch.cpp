// Browser requests through ParseBrowserRequest and the page dispatcher on a
// throw-away installation that has a user, a book and a browser logon: the
// fuzzer chooses method, cookie and the query or form text.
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

std::string logon_handle;
bool people_made = false;

void ensure_people() {
  if (!logon_handle.empty()) return;
  voxal::fuzzing::ensure_server_environment();
  if (people_made) {
    voxal::LogonHandle* logon = voxal::new_logon();
    if (logon == nullptr || !voxal::make_logon_handle(logon)) abort();
    voxal::copy_field(logon->szInstallation, "/");
    voxal::copy_field(logon->block.szUsername, "alice");
    logon_handle = logon->szLogonHandle;
    return;
  }
  people_made = true;
  voxal::Installation* installation = voxal::find_installation("/");
  if (installation == nullptr) abort();
  voxal::UserEntry user{};
  voxal::copy_field(user.szUsername, "alice");
  voxal::copy_field(user.szPassword, "pw");
  user.nPermission = voxal::kPermEdit;
  voxal::add_user(*installation, user, "fuzz");
  voxal::AbookProperties properties{};
  voxal::copy_field(properties.szAbookName, "Sales");
  properties.nNoLogPerms = voxal::kPermView;
  voxal::AddAbook("/", "Sales", true, &properties);
  voxal::LogonHandle* logon = voxal::new_logon();
  if (logon == nullptr || !voxal::make_logon_handle(logon)) abort();
  voxal::copy_field(logon->szInstallation, "/");
  voxal::copy_field(logon->block.szUsername, "alice");
  logon->stLogonTime = logon->stLastAccess = voxal::utc_system_time();
  logon_handle = logon->szLogonHandle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  ensure_people();
  const uint8_t choice = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string headers = "Host: localhost\r\n";
  if (choice & 1) headers += "Cookie: theme=x; VOXALLogonHandle=" + logon_handle + "\r\n";
  if (choice & 2) headers += "Sec-Fetch-Site: cross-site\r\n";
  if (choice & 4) headers += "Origin: http://localhost:80\r\n";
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
  // A logon from the input may have replaced the fixed one.
  if (voxal::find_logon("/", logon_handle.c_str()) == nullptr) logon_handle.clear();
  return 0;
}
