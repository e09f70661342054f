// What every client command handler shares: the caller (installation, logon,
// administrator flag), the payload copied out of the message, and the change
// tracking applied to the other desktop sessions of an installation.
#pragma once

#include <cstring>
#include <strings.h>
#include <type_traits>

#include "server/client/client_request.h"
#include "server/storage/logons.h"
#include "server/core/request.h"
#include "server/storage/installations.h"

namespace voxal {

struct Caller {
  Installation* installation = nullptr;
  LogonHandle* logon = nullptr;
  bool admin = false;
};

// Finds the installation (34) and the logon named by handle (32), touches the
// logon and takes its administrator flag.
int identify_caller(Request& request, const char* handle, Caller& caller);

// The payload as a struct; the message was validated to hold it whole.
template <class Payload>
Payload read_payload(const Request& request) {
  static_assert(std::is_trivially_copyable_v<Payload>);
  Payload payload;
  std::memcpy(&payload, client_payload(request), sizeof payload);
  return payload;
}

// Calls visit(logon) for every desktop logon of the installation other than
// except; with a book name, only for those whose open book it is (letter case
// ignored). Each visited logon is knocked and the installation marked dirty.
template <class Visit>
void track_change(Installation& installation, const LogonHandle* except, const char* book, Visit visit);

// Adds an ID to a pending list unless it is there; false on memory exhaustion.
bool add_pending_id(FallibleVector<int32_t>& list, int32_t id);
void remove_pending_id(FallibleVector<int32_t>& list, int32_t id);

void notify_logon(const LogonHandle& logon);

template <class Visit>
void track_change(Installation& installation, const LogonHandle* except, const char* book, Visit visit) {
  for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
       logon = next_logon(installation.szName, logon)) {
    if (logon == except || !is_desktop_logon(*logon)) continue;
    if (book != nullptr && strncasecmp(logon->szAbookName, book, sizeof logon->szAbookName) != 0) continue;
    visit(*logon);
    notify_logon(*logon);
    installation.bDirty = true;
  }
}

}  // namespace voxal
