/*
 * Routes each request by its kind: CardDAV first, then desktop client commands, then browser
 * pages.
 */
#include "server/core/router.h"

#include "server/carddav/carddav.h"
#include "server/client/client_request.h"
#include "server/client/commands.h"
#include "server/core/http.h"
#include "server/core/status.h"
#include "server/web/dispatch.h"

namespace voxal {

// CardDAV addresses are routed before the desktop protocol, the pages and
// the static files.
int classify_request(Request& request) {
  // DAV requests skip client parsing and count as classified.
  if (request.dav) return 0;
  return parse_client_request(request);
}

int dispatch_request(Request& request) {
  if (request.dav) return dispatch_dav(request);
  if (request.client_request) return execute_client_command(request);
  return dispatch_browser_request(request);
}

int check_request_headers(Request& request) { return check_dav_headers(request); }

void answer_body_too_large(Request& request) {
  if (request.dav) {
    answer_dav_body_too_large(request);
    return;
  }
  // Oversized bodies outside DAV get a plain bad-request error.
  SendError(request, kStatusBadRequest);
}

}  // namespace voxal
