#include "server/core/router.h"

#include "server/client/client_request.h"
#include "server/client/commands.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/status.h"

namespace voxal {

int classify_request(Request& request) { return parse_client_request(request); }

int dispatch_request(Request& request) {
  if (request.client_request) return execute_client_command(request);
  if (ShouldRedirectToHttps(request)) return send_https_redirect(request);
  // The browser pages are not served yet: every parsed browser request to an
  // installation is answered as not implemented.
  return kStatusNotImplemented;
}

}  // namespace voxal
