// Who calls over CardDAV: HTTP Basic against the installation's users
// (names and passwords compared byte by byte), without a logon record. No
// credentials means no logon: the book's permission for callers without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/core/request.h"
#include "server/storage/installations.h"

namespace voxal {

// At most one "CardDAV logon failed" line per user name and peer this often.
constexpr uint32_t kLogonFailureLogMs = 60000;

enum class DavCredentials {
  kNone,    // no Authorization field
  kValid,   // a user of the installation with the right password
  kFailed,  // anything else: unknown user, wrong password, not Basic, bad Base64
};

struct DavCaller {
  DavCredentials credentials = DavCredentials::kNone;
  std::string user;  // the user name sent (also when it failed)
  bool sys_admin = false;
};

// Decodes "Basic <base64 of user:password>"; false when it is not that form.
bool decode_basic_credentials(std::string_view field, std::string& user, std::string& password);

// Checks the Authorization field of the request against the installation.
// A failure is logged, rate-limited per name and peer.
DavCaller identify_dav_caller(const Request& request, const Installation& installation);

// Plain HTTP is refused unless the loopback exception is on and the peer is
// in 127.0.0.0/8.
bool dav_transport_allowed(const Request& request);

// Forgets the rate-limit memory (tests).
void reset_dav_logon_failure_log();

}  // namespace voxal
