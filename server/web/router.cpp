#include "server/core/router.h"

#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/status.h"

namespace voxal {

int classify_request(Request& request) { return ParseBrowserRequest(request); }

int dispatch_request(Request& request) {
  if (ShouldRedirectToHttps(request)) return send_https_redirect(request);
  // The browser pages are not served yet: every parsed browser request to an
  // installation is answered as not implemented.
  return kStatusNotImplemented;
}

}  // namespace voxal
