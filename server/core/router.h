// Where a framed request goes next: the classifier decides between a
// desktop-client command and a browser request and parses it; the dispatcher
// runs the handler. Both return a status code (0: a response is queued).
#pragma once

#include "server/core/request.h"

namespace voxal {

int classify_request(Request& request);
int dispatch_request(Request& request);

// Runs once the headers of a request are complete, before its body is read:
// the request's owner may set its body limit, refuse it or let it go on
// (and, for Expect: 100-continue, send the interim answer). Returns 0 to read
// the body, a status code for SendError, or kHeadersAnswered when an answer
// has been queued already; either way the connection closes after the answer.
constexpr int kHeadersAnswered = -2;
int check_request_headers(Request& request);

// Answers a body that grew over request.body_limit while it arrived (chunked).
void answer_body_too_large(Request& request);

}  // namespace voxal
