// Where a framed request goes next: the classifier decides between a
// desktop-client command and a browser request and parses it; the dispatcher
// runs the handler. Both return a status code (0: a response is queued).
#pragma once

#include "server/core/request.h"

namespace voxal {

int classify_request(Request& request);
int dispatch_request(Request& request);

}  // namespace voxal
