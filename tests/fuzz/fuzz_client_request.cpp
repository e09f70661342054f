// Desktop-client messages through the real request path: framing, the
// client parser and the command dispatcher, on a throw-away installation
// with one book and one logged-on administrator.
//
// Input: one flag byte, one length byte, then the message (the POST body).
//   bit 0  write the known logon handle at the payload start (offset 16)
//   bit 1  write the book name "Sales" at payload offset 32
//   bit 2  set nSize to the real message size
//   bit 3  set the magic "KESTO\0"
//   bit 4  announce a Content-Length off by the signed length byte
//   bit 5  use the User-Agent "kesto" (a browser request)
// The server is not "running" here, so no knock leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/storage/logons.h"
#include "server/client/wire.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"
#include "server/storage/installations.h"
#include "tests/fuzz/environment.h"

namespace {

using namespace voxal;

constexpr char kInstallation[] = "/";
constexpr char kBook[] = "Sales";
char known_handle[kLogonHandleSize] = "";

// An administrator logon of a desktop client; made again whenever the
// input ended it (LOGOFF, DELETEUSER, DELETEABOOK do).
void ensure_logon() {
  if (known_handle[0] != '\0' && find_logon(kInstallation, known_handle) != nullptr) return;
  LogonHandle* logon = new_logon();
  if (logon == nullptr || !make_logon_handle(logon)) abort();
  logon->block.dwKestoVersion = 9u << 16;
  logon->block.nProtocolVers = 3;
  logon->nPermission = kPermAdmin;
  logon->bSysAdmin = 1;
  copy_field(logon->szInstallation, sizeof logon->szInstallation, kInstallation);
  std::memcpy(known_handle, logon->szLogonHandle, sizeof known_handle);
}

// A small book with a few contacts, so edits, deletes and reads find data.
void ensure_book() {
  if (find_open_abook(kInstallation, kBook) != nullptr) return;
  AbookProperties properties{};
  copy_field(properties.szAbookName, sizeof properties.szAbookName, kBook);
  properties.nNoLogPerms = kPermAdmin;
  AbookData* book = AddAbook(kInstallation, kBook, true, &properties);
  if (book == nullptr) return;  // the input may have filled the quota or the disk; go on without
  if (!book->contacts.empty()) return;
  for (int i = 0; i < 3; ++i) {
    AbItem item{};
    ContactTexts texts;
    if (!initialize_new_abitem(item, texts)) abort();
    std::snprintf(item.szFirstName, sizeof item.szFirstName, "First%d", i);
    copy_field(item.szCategories, sizeof item.szCategories, "Personal, Business");
    item.nID = ++book->header.nLastID;
    const char note[] = "a note";
    if (!append_contact(*book, item, note, sizeof note, "xy", i == 1 ? 2 : 0, "fuzz")) abort();
  }
  book->bDirty = true;
}

// Keeps the logon table from growing without end when many inputs log on.
void trim_logons() {
  if (count_logons(kInstallation) < 256) return;
  for (LogonHandle* logon = first_logon(kInstallation); logon != nullptr;) {
    LogonHandle* next = next_logon(kInstallation, logon);
    if (std::strncmp(logon->szLogonHandle, known_handle, sizeof known_handle) != 0) end_logon(logon);
    logon = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  voxal::fuzzing::ensure_server_environment();
  ensure_logon();
  ensure_book();
  trim_logons();

  const uint8_t flags = data[0];
  const int8_t delta = static_cast<int8_t>(data[1]);
  std::string message(reinterpret_cast<const char*>(data + 2), size - 2);
  if ((flags & 0x01) != 0 && message.size() >= 16 + 31) std::memcpy(&message[16], known_handle, 31);
  if ((flags & 0x02) != 0 && message.size() >= 16 + 32 + sizeof kBook)
    std::memcpy(&message[16 + 32], kBook, sizeof kBook);
  if ((flags & 0x04) != 0 && message.size() >= 16) write_le32(&message[12], static_cast<int32_t>(message.size()));
  if ((flags & 0x08) != 0 && message.size() >= 6) std::memcpy(&message[0], kKestoMagic, sizeof kKestoMagic);

  long long content_length = static_cast<long long>(message.size());
  if ((flags & 0x10) != 0) content_length += delta;
  std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ";
  request += (flags & 0x20) != 0 ? "kesto" : "KESTOClient/9.0";
  request += "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
  request += message;
  voxal::fuzzing::run_raw_request(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  return 0;
}
