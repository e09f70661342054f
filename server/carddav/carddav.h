// CardDAV beside the desktop client and the browser: contacts apps find the
// books under "<installation>/~dav/" with the installation's users and their
// levels. This layer routes those addresses, checks who calls and what they
// may do, and answers OPTIONS, PROPFIND and PROPPATCH.
#pragma once

#include "server/core/request.h"

namespace voxal {

// Largest XML body of a CardDAV request.
constexpr long long kMaxDavBodyBytes = 1024 * 1024;
// Seconds a client is asked to wait when a book cannot be opened now.
constexpr int kDavRetryAfterSeconds = 60;

// Called once the headers are complete. Not a CardDAV address: 0 and nothing
// changes. Otherwise marks the request, sets its body limit and answers at
// once (kHeadersAnswered) a body over the limit, or, for Expect:
// 100-continue, a caller that may not go on; a caller that may gets the
// interim 100 answer.
int check_dav_headers(Request& request);

// Answers a complete CardDAV request; 0 when an answer is queued.
int dispatch_dav(Request& request);

// "413" for a body that grew over its limit while arriving.
void answer_dav_body_too_large(Request& request);

}  // namespace voxal
