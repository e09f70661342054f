// What every client command handler shares: the caller (installation, logon,
// administrator flag), the payload copied out of the message, and the change
// tracking applied to the other desktop sessions of an installation.
#pragma once

#include <cstring>
#include <strings.h>
#include <type_traits>

#include "server/client/change_tracking.h"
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

}  // namespace voxal
