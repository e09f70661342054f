#include "server/core/router.h"

#include "server/client/client_request.h"
#include "server/client/commands.h"
#include "server/core/http.h"
#include "server/core/status.h"
#include "server/web/dispatch.h"

namespace voxal {

int classify_request(Request& request) { return parse_client_request(request); }

int dispatch_request(Request& request) {
  if (request.client_request) return execute_client_command(request);
  return dispatch_browser_request(request);
}

int check_request_headers(Request&) { return 0; }

void answer_body_too_large(Request& request) { SendError(request, kStatusBadRequest); }

}  // namespace voxal
