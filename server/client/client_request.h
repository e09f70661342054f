// Desktop-client requests: recognising them (a POST whose User-Agent begins
// with "KESTO"), validating the message before any handler sees it, building
// the 144-byte success answer, and the request/response dumps of EventLog.txt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/core/fallible.h"
#include "server/core/request.h"

namespace voxal {

// Classifies and validates; browser requests go to ParseBrowserRequest.
// Returns 0 when the client command may run, else a status code.
int parse_client_request(Request& request);

// The message header and payload of a validated client request.
int32_t client_command_code(const Request& request);
int32_t client_message_size(const Request& request);
const char* client_payload(const Request& request);

// Queues the success answer: 0 when queued, -1 when sending failed, 11 on
// memory exhaustion ("SendSuccessResponse 2").
int SendSuccessResponse(Request& request, const void* data, size_t size, int32_t misc);

// A success answer whose result data is written in place (large results are
// not built twice).
class ClientResult {
 public:
  explicit ClientResult(Request& request) : request_(request) {}
  // Allocates the answer for size bytes of result data; false on memory
  // exhaustion (logged with label and size).
  bool allocate(size_t size, const char* label);
  char* data() { return response_.data() + head_length_ + kHeaderSize; }
  size_t size() const { return size_; }
  // Fills the header and queues the answer (as SendSuccessResponse).
  int send(int32_t misc);

 private:
  static constexpr size_t kHeaderSize = 144;
  Request& request_;
  ResponseBytes response_;
  size_t head_length_ = 0;
  size_t size_ = 0;
};

}  // namespace voxal
