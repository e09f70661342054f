// One accepted connection and its single request: the connection fields, the
// receive and send buffers, the fields the parsers fill in (installation path,
// name/value pairs, extra response headers, logon cookie, Host) and the TLS
// session. A Request belongs to its connection and dies with it.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>

#include "server/core/fallible.h"
#include "server/core/name_value_pairs.h"

typedef struct ssl_st SSL;

namespace voxal {

// GET and POST serve browsers and desktop clients; the others are known only
// to the CardDAV layer and refused everywhere else.
enum RequestMethod : int {
  kMethodUnknown = -1,
  kMethodGet = 0,
  kMethodPost = 1,
  kMethodHead,
  kMethodPut,
  kMethodDelete,
  kMethodOptions,
  kMethodPropfind,
  kMethodProppatch,
  kMethodReport,
  kMethodMkcol,
  kMethodCopy,
  kMethodMove,
  kMethodLock,
  kMethodUnlock,
  kMethodAcl,
};

// The method of a request-line token (GET and POST in any letter case, the
// others as written), or kMethodUnknown.
int method_from_token(const char* token, size_t length);
const char* method_name(int method);

// The body of a streamed answer, made slice by slice while the connection
// can take more (see queue_streamed_response). Runs on the server's thread
// between socket events, so whatever it reads may have changed since the
// previous slice.
class ResponseProducer {
 public:
  enum class Result { kMore, kDone, kFailed };
  virtual ~ResponseProducer() = default;
  // Appends the next part of the body (about kStreamSliceBytes) to out.
  // kFailed closes the connection mid-answer.
  virtual Result produce(std::string& out) = 0;
};

constexpr size_t kInstallationPathSize = 128;
constexpr size_t kLogonCookieSize = 32;
constexpr size_t kHostSize = 128;

// A growable byte buffer whose unused part is always zero. Large blocks come
// from calloc, so memory announced by a Content-Length costs nothing until
// the bytes really arrive.
class ZeroedBuffer {
 public:
  ZeroedBuffer() = default;
  ~ZeroedBuffer();
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
  // Grows to new_capacity keeping the first used bytes; false when memory runs out.
  bool grow(size_t new_capacity, size_t used);
  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return data_ == nullptr; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

struct Request {
  int socket = -1;
  int method = kMethodUnknown;
  char installation_path[kInstallationPathSize] = "";
  uint32_t created = 0;  // tick count when accepted
  uint32_t bytes_received = 0;
  uint32_t bytes_sent = 0;
  // Always NUL-terminated: one byte more than the bytes received is kept zero.
  ZeroedBuffer receive_buffer;
  int header_length = 0;
  long long content_length = 0;
  bool request_complete = false;
  bool headers_complete = false;
  long long body_bytes_received = 0;
  long long receive_capacity = 0;

  // Desktop-client commands: the 16-byte message header and the payload, both
  // inside the receive buffer.
  bool client_request = false;
  const char* client_header = nullptr;
  const char* client_command = nullptr;

  sockaddr_in peer_address{};
  ResponseBytes send_buffer;
  long long send_length = 0;

  NameValuePairs pairs;
  FallibleString extra_headers;
  char logon_handle[kLogonCookieSize] = "";
  char host[kHostSize] = "";

  bool https = false;
  SSL* tls = nullptr;
  bool handshake_done = false;

  uint32_t last_activity = 0;
  // The first read event of the connection starts the deadline for its headers.
  bool first_byte_seen = false;
  uint32_t first_byte_at = 0;
  // Set once CloseRequest has run; the record is freed after the current event.
  bool closed = false;
  // The peer shut down its side while the response was being sent.
  bool peer_finished = false;

  // Framing. A request ends at request_end; bytes after it belong to the next
  // request of a kept-alive connection. Chunked bodies are decoded in place
  // as they arrive, so the buffer always holds the header and the body so far.
  long long request_end = 0;
  uint32_t header_scan_from = 0;
  bool chunked = false;
  int chunk_phase = 0;
  long long chunk_read = 0;
  long long chunk_write = 0;
  long long chunk_left = 0;
  // Largest body accepted; set when the headers are complete.
  long long body_limit = 0;
  // Why the request was refused before its body was read (see connection.cpp).
  int refused_status = 0;
  // Answered by the CardDAV layer; only such answers may keep the connection.
  bool dav = false;
  // After the answer, wait for the connection's next request instead of closing.
  bool keep_alive = false;
  // A streamed answer: the producer makes the body, sent chunked; stream_done
  // once its last chunk is queued.
  std::unique_ptr<ResponseProducer> producer;
  bool stream_done = false;
  // HTTP/1.0 clients get the body as it is, ended by closing the connection.
  bool stream_chunked = true;
  // Requests answered on this connection before the current one.
  int requests_served = 0;
  // Totals of the requests answered before the current one (statistics).
  uint32_t earlier_bytes_received = 0;
  uint32_t earlier_bytes_sent = 0;
};

// The dotted IPv4 form of the peer address.
std::string peer_dotted_address(const Request& request);

}  // namespace voxal
