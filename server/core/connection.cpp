#include "server/core/connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/core/clock.h"
#include "server/core/event_log.h"
#include "server/core/http.h"
#include "server/core/https.h"
#include "server/core/router.h"
#include "server/core/settings.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/core/version.h"

namespace voxal {

namespace {

struct BannedAddress {
  int octet[4];
  bool any[4];
};

EventLoop* event_loop = nullptr;
bool running = false;
int http_listener = -1;
// Connections in order of acceptance, and by socket for the event handlers.
std::vector<std::unique_ptr<Request>> connections;
std::vector<Request*> by_socket;
// Closed records wait here until the event that closed them has returned.
std::vector<std::unique_ptr<Request>> closed_requests;
std::vector<BannedAddress> banned;

// The connection limit and its episodes: from the first refusal until a
// second passes without one, with one log line at each end.
int max_connections = 1024 - kReservedDescriptors;
bool listeners_paused = false;
bool limit_episode = false;
int turned_away = 0;
uint32_t last_refusal_at = 0;

void free_closed_requests() { closed_requests.clear(); }
void process_waiting_requests();

void index_request(int socket, Request* request) {
  if (socket < 0) return;
  if (static_cast<size_t>(socket) >= by_socket.size()) by_socket.resize(static_cast<size_t>(socket) + 64, nullptr);
  by_socket[static_cast<size_t>(socket)] = request;
}

std::unique_ptr<Request> unlink_request(Request* request) {
  if (request->socket >= 0 && static_cast<size_t>(request->socket) < by_socket.size() &&
      by_socket[static_cast<size_t>(request->socket)] == request) {
    by_socket[static_cast<size_t>(request->socket)] = nullptr;
  }
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->get() == request) {
      std::unique_ptr<Request> owned = std::move(*it);
      connections.erase(it);
      return owned;
    }
  }
  return nullptr;
}

std::string local_host_name() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return name;
}

std::string first_address_of(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// Parses one Deny.txt line into an entry; false when the line is skipped.
bool parse_banned_line(const std::string& raw, BannedAddress& entry) {
  const std::string line = collapse_white_space(raw);
  size_t dots[3];
  size_t from = 0;
  for (size_t& dot : dots) {
    dot = line.find('.', from);
    if (dot == std::string::npos) return false;
    from = dot + 1;
  }
  const std::string parts[4] = {line.substr(0, dots[0]), line.substr(dots[0] + 1, dots[1] - dots[0] - 1),
                                line.substr(dots[1] + 1, dots[2] - dots[1] - 1), line.substr(dots[2] + 1)};
  for (int index = 0; index < 4; ++index) {
    const std::string& part = parts[index];
    if (part.empty()) return false;
    entry.any[index] = part[0] == '*';
    entry.octet[index] = 0;
    if (entry.any[index]) continue;
    long value = atol(part.c_str());
    if (value < 0 || value > 255) return false;
    entry.octet[index] = static_cast<int>(value);
  }
  return true;
}

// Reads whatever the peer still sends after the request is complete.
void discard_incoming(Request& request) {
  char scratch[1023];
  for (;;) {
    ssize_t got = RecvData(request, scratch, sizeof scratch);
    if (got > 0) continue;
    if (got == 0) {
      // The peer has finished sending; stop watching for reads so a
      // half-closed socket does not wake the loop until the response is out.
      request.peer_finished = true;
      server_event_loop().want_read(request.socket, false);
    }
    return;
  }
}

void set_listeners_watched(bool watched) {
  if (event_loop == nullptr) return;
  if (http_listener >= 0) event_loop->want_accept(http_listener, watched);
  if (https_listener_socket() >= 0) event_loop->want_accept(https_listener_socket(), watched);
}

void resume_listeners() {
  if (!listeners_paused) return;
  listeners_paused = false;
  set_listeners_watched(true);
}

void note_refusal() {
  last_refusal_at = tick_count();
  if (limit_episode) return;
  limit_episode = true;
  turned_away = 0;
  LogEvent("Connection limit reached: %d connections", count_connections());
}

// Closes the connection that has waited longest for its headers, when it has
// waited at least kEvictableAfterMs; false when none qualifies.
bool make_room() {
  const uint32_t now = tick_count();
  for (auto& request : connections) {
    if (request->headers_complete || request->request_complete || request->closed) continue;
    if (static_cast<uint32_t>(now - request->created) < kEvictableAfterMs) return false;
    note_refusal();
    ++turned_away;
    CloseRequest(request.get());
    return true;
  }
  return false;
}

// Nothing can be accepted now: stop watching the listeners until a
// connection closes or the next connection tick, instead of spinning on a
// listener that stays readable.
void pause_listeners() {
  note_refusal();
  if (listeners_paused) return;
  listeners_paused = true;
  set_listeners_watched(false);
}

void accept_connections(int listener) {
  const bool https = listener == https_listener_socket() && listener >= 0;
  for (int accepted = 0;; ++accepted) {
    if (count_connections() >= max_connections) {
      // Room is made only for a connection that is really waiting.
      pollfd pending{listener, POLLIN, 0};
      if (poll(&pending, 1, 0) != 1) return;
      if (!make_room()) {
        pause_listeners();
        return;
      }
    }
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int socket = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Every pending connection is taken in one event; only a wake-up with
        // nothing to accept is worth a line.
        if (accepted == 0) LogWinsockError("accept() would block", errno);
      } else if (errno == EMFILE || errno == ENFILE) {
        if (make_room()) continue;
        pause_listeners();
      } else if (errno != EINTR && errno != ECONNABORTED) {
        LogWinsockError("accept() error", errno);
      }
      return;
    }
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    if (IsBanned(peer)) {
      close(socket);
      LogEvent("Closed banned connection from: %s", dotted);
      continue;
    }
    if (!server_event_loop().watch_connection(socket, OnSocketEvent)) {
      LogWinsockError("accept() error 2", errno);
      close(socket);
      continue;
    }
    Request* request = AddRequest(socket);
    if (request == nullptr) {
      server_event_loop().forget(socket);
      close(socket);
      LogAllocFailure("AddRequest", static_cast<long long>(sizeof(Request)));
      continue;
    }
    request->peer_address = peer;
    if (https) {
      request->https = true;
      request->tls = NewTlsSession(socket);
      if (request->tls == nullptr) {
        LogEvent("Could not start HTTPS on socket %d", socket);
        CloseRequest(request);
        continue;
      }
    }
    LogEvent("Connection accepted on socket %d from: %s%s", socket, dotted, https ? " (HTTPS)" : "");
  }
}

}  // namespace

ZeroedBuffer::~ZeroedBuffer() { std::free(data_); }

bool ZeroedBuffer::grow(size_t new_capacity, size_t used) {
  if (new_capacity <= capacity_) return true;
  char* bigger = static_cast<char*>(std::calloc(new_capacity, 1));
  if (bigger == nullptr) return false;
  if (data_ != nullptr) std::memcpy(bigger, data_, used < capacity_ ? used : capacity_);
  std::free(data_);
  data_ = bigger;
  capacity_ = new_capacity;
  return true;
}

std::string peer_dotted_address(const Request& request) {
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &request.peer_address.sin_addr, dotted, sizeof dotted);
  return dotted;
}

void set_server_event_loop(EventLoop* loop) {
  event_loop = loop;
  if (loop != nullptr) {
    loop->add_idle_hook(process_waiting_requests);
    loop->add_idle_hook(free_closed_requests);
  }
}

EventLoop& server_event_loop() { return *event_loop; }

EventLoop* current_server_event_loop() { return event_loop; }

void restore_server_event_loop(EventLoop* loop) { event_loop = loop; }

bool server_running() { return running; }

void configure_connection_limit() {
  rlimit limit{};
  long long descriptors = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    descriptors = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long long>(limit.rlim_cur);
  }
  long long automatic = descriptors - kReservedDescriptors;
  if (automatic < 1) automatic = 1;
  if (automatic > 1 << 20) automatic = 1 << 20;
  const int configured = settings().max_connections;
  max_connections = configured > 0 ? configured : static_cast<int>(automatic);
  LogEvent("Open file limit: %lld descriptors; max connections: %d", descriptors, max_connections);
}

int open_listener(int port) {
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    LogWinsockError("Could not create listen socket", errno);
    return -1;
  }
  // A restarted server must be able to bind while old connections linger in TIME_WAIT.
  int reuse = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    LogWinsockError("bind() error", errno);
    LogEvent("Could not open port %d", port);
    close(socket);
    return -1;
  }
  if (listen(socket, SOMAXCONN) != 0) {
    LogWinsockError("listen() error", errno);
    close(socket);
    return -1;
  }
  if (!server_event_loop().watch_listener(socket, [](int listener, SocketEvent) { accept_connections(listener); })) {
    LogWinsockError("WSAAsyncSelect() error", errno);
    close(socket);
    return -1;
  }
  return socket;
}

void close_listener(int socket) {
  if (socket < 0) return;
  server_event_loop().forget(socket);
  close(socket);
}

bool StartServer() {
  LoadBannedIPs();
  const int port = settings().http_port;
  if (port < kMinPort || port > kMaxPort) {
    LogEvent("Port out of range (%d - %d): %d", kMinPort, kMaxPort, port);
    return false;
  }
  http_listener = open_listener(port);
  if (http_listener < 0) return false;
  int major = 0, minor = 0, build = 0;
  get_my_version(major, minor, build);
  std::string host = local_host_name();
  std::string address = first_address_of(host);
  LogEvent("Server Started (%d.%d.%d): %s [%s] on port %d", major, minor, build, host.c_str(), address.c_str(), port);
  running = true;
  if (settings().https_enabled) StartHttps();
  return true;
}

void StopServer() {
  close_listener(http_listener);
  http_listener = -1;
  // Connections end without TLS shutdown and without statistics.
  for (auto& request : connections) {
    server_event_loop().forget_before_close(request->socket);
    close(request->socket);
    FreeTlsSession(request->tls);
    request->tls = nullptr;
    request->socket = -1;
    request->closed = true;
    closed_requests.push_back(std::move(request));
  }
  connections.clear();
  by_socket.clear();
  StopHttps();
  free_banned_ips();
  listeners_paused = false;
  limit_episode = false;
  running = false;
  LogEvent("Server Stopped");
}

Request* AddRequest(int socket) {
  try {
    auto request = std::make_unique<Request>();
    request->socket = socket;
    request->created = tick_count();
    request->last_activity = request->created;
    Request* raw = request.get();
    connections.push_back(std::move(request));
    index_request(socket, raw);
    return raw;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Request* FindRequest(int socket) {
  if (socket < 0 || static_cast<size_t>(socket) >= by_socket.size()) return nullptr;
  return by_socket[static_cast<size_t>(socket)];
}

int count_connections() { return static_cast<int>(connections.size()); }

void CloseRequest(Request* request) {
  if (request == nullptr || request->closed) return;
  LogEvent("Closing socket: %d", request->socket);
  if (request->tls != nullptr && request->handshake_done) TlsShutdown(request->tls);
  server_event_loop().forget_before_close(request->socket);
  if (close(request->socket) != 0) LogWinsockError("closesocket()", errno);
  FreeTlsSession(request->tls);
  request->tls = nullptr;
  report_connection_statistics(tick_count() - request->created, request->earlier_bytes_received + request->bytes_received,
                               request->earlier_bytes_sent + request->bytes_sent);
  request->closed = true;
  std::unique_ptr<Request> owned = unlink_request(request);
  if (owned != nullptr) closed_requests.push_back(std::move(owned));
  resume_listeners();
}

void OnSocketEvent(int socket, SocketEvent event) {
  Request* request = FindRequest(socket);
  if (request == nullptr) return;
  switch (event) {
    case SocketEvent::kRead:
      request->last_activity = tick_count();
      if (!request->first_byte_seen) {
        request->first_byte_seen = true;
        request->first_byte_at = request->last_activity;
      }
      if (request->tls == nullptr) {
        ProcessRequest(*request);
        return;
      }
      if (!request->handshake_done) {
        if (TlsHandshakeStep(*request) != HandshakeResult::kDone) return;
      }
      if (!request->send_buffer.empty() && request->bytes_sent < request->send_length) {
        SendBuffer(request);
      } else {
        ProcessRequest(*request);
      }
      return;
    case SocketEvent::kWrite:
      request->last_activity = tick_count();
      if (request->tls != nullptr && !request->handshake_done) {
        HandshakeResult result = TlsHandshakeStep(*request);
        if (result == HandshakeResult::kDone) ProcessRequest(*request);
        return;
      }
      if (!request->send_buffer.empty() || request->producer != nullptr) {
        SendBuffer(request);
      } else {
        server_event_loop().want_write(socket, false);
      }
      return;
    case SocketEvent::kClose:
      if (request->tls != nullptr && !request->handshake_done) {
        LogEvent(
            "HTTPS handshake not completed on socket %d: the client closed the connection (it may have rejected the "
            "certificate)",
            socket);
      }
      CloseRequest(request);
      return;
    case SocketEvent::kAccept:
      return;
  }
}

namespace {

enum class Frame { kNeedMore, kComplete, kFailed, kRefused };

// RecvRequest's answers besides 0 (failure) and 1 (keep going).
constexpr int kReceiveRefused = 2;
constexpr int kReceiveFinished = 3;
// refused_status for a chunked body that grew over its limit.
constexpr int kRefusedTooLarge = -3;

constexpr long long kMaxChunkLine = 1024;
constexpr long long kMaxTrailerBytes = 8192;
// Content-Length digits stop counting here; anything larger is over every limit.
constexpr long long kContentLengthCap = 1LL << 50;

// Sockets whose next request may already be in the buffer: looked at once the
// current round of events is over, so a long pipeline never nests calls.
std::vector<int> waiting_next_request;

bool equals_no_case(std::string_view text, const char* word) {
  return text.size() == std::strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

// The chunked body decoded in place as its bytes arrive: data moves down over
// the size lines, so [header, chunk_write) is always the body decoded so far.
Frame decode_chunks(Request& request) {
  char* buffer = request.receive_buffer.data();
  const long long end = request.bytes_received;
  while (request.chunk_read < end) {
    char* at = buffer + request.chunk_read;
    const long long available = end - request.chunk_read;
    switch (request.chunk_phase) {
      case 0: {  // the size line: hex digits, optional extensions
        const char* line_feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(available)));
        if (line_feed == nullptr) {
          if (available > kMaxChunkLine) {
            LogEvent("Error: Invalid chunk size on socket %d", request.socket);
            return Frame::kFailed;
          }
          return Frame::kNeedMore;
        }
        const char* stop = line_feed;
        if (stop > at && stop[-1] == '\r') --stop;
        long long size = 0;
        const char* digit = at;
        for (; digit < stop && hex_digit_value(*digit) >= 0; ++digit) {
          size = size * 16 + hex_digit_value(*digit);
          if (size > request.body_limit) {
            LogEvent("Error: Chunked body above the limit on socket %d", request.socket);
            request.refused_status = kRefusedTooLarge;
            return Frame::kRefused;
          }
        }
        const char* rest = digit;
        while (rest < stop && (*rest == ' ' || *rest == '\t')) ++rest;
        if (digit == at || (rest < stop && *rest != ';') || line_feed - at > kMaxChunkLine) {
          LogEvent("Error: Invalid chunk size on socket %d", request.socket);
          return Frame::kFailed;
        }
        if (request.chunk_write - request.header_length + size > request.body_limit) {
          LogEvent("Error: Chunked body above the limit on socket %d", request.socket);
          request.refused_status = kRefusedTooLarge;
          return Frame::kRefused;
        }
        request.chunk_read = line_feed + 1 - buffer;
        request.chunk_left = size;
        request.chunk_phase = size == 0 ? 3 : 1;
        if (size == 0) request.chunk_left = 0;  // now counts trailer bytes
        break;
      }
      case 1: {  // chunk data
        const long long take = request.chunk_left < available ? request.chunk_left : available;
        if (request.chunk_write != request.chunk_read) {
          std::memmove(buffer + request.chunk_write, at, static_cast<size_t>(take));
        }
        request.chunk_write += take;
        request.chunk_read += take;
        request.chunk_left -= take;
        if (request.chunk_left == 0) request.chunk_phase = 2;
        break;
      }
      case 2: {  // the line end after the data
        if (at[0] == '\n') {
          request.chunk_read += 1;
        } else if (at[0] == '\r') {
          if (available < 2) return Frame::kNeedMore;
          if (at[1] != '\n') {
            LogEvent("Error: Invalid chunk size on socket %d", request.socket);
            return Frame::kFailed;
          }
          request.chunk_read += 2;
        } else {
          LogEvent("Error: Invalid chunk size on socket %d", request.socket);
          return Frame::kFailed;
        }
        request.chunk_phase = 0;
        break;
      }
      default: {  // trailer lines up to a blank one
        const char* line_feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(available)));
        const long long line_length = line_feed == nullptr ? available : line_feed + 1 - at;
        if (request.chunk_left + line_length > kMaxTrailerBytes) {
          LogEvent("Error: Invalid chunk size on socket %d", request.socket);
          return Frame::kFailed;
        }
        if (line_feed == nullptr) return Frame::kNeedMore;
        request.chunk_left += line_length;
        request.chunk_read += line_length;
        if (line_feed == at || (line_feed == at + 1 && at[0] == '\r')) {
          // Done: what follows the body moves down behind the decoded body.
          const long long leftover = end - request.chunk_read;
          std::memmove(buffer + request.chunk_write, buffer + request.chunk_read, static_cast<size_t>(leftover));
          std::memset(buffer + request.chunk_write + leftover, 0,
                      static_cast<size_t>(request.chunk_read - request.chunk_write));
          request.bytes_received = static_cast<uint32_t>(request.chunk_write + leftover);
          request.content_length = request.chunk_write - request.header_length;
          request.body_bytes_received = request.content_length;
          request.request_end = request.chunk_write;
          return Frame::kComplete;
        }
        break;
      }
    }
  }
  return Frame::kNeedMore;
}

// Content-Length or chunked, never both; a POST needs one of them.
Frame read_framing_headers(Request& request) {
  const char* buffer = request.receive_buffer.data();
  const size_t length = static_cast<size_t>(request.header_length);
  std::string_view coding;
  std::string_view declared;
  const int codings = find_header_field(buffer, length, "Transfer-Encoding", &coding);
  const int lengths = find_header_field(buffer, length, "Content-Length", &declared);
  if (codings > 0 && lengths > 0) {
    LogEvent("Error: Both Content-Length and Transfer-Encoding on socket %d", request.socket);
    return Frame::kFailed;
  }
  if (codings > 1 || (codings == 1 && !equals_no_case(coding, "chunked"))) {
    LogEvent("Error: Unsupported Transfer-Encoding on socket %d", request.socket);
    return Frame::kFailed;
  }
  if (lengths > 1) {
    LogEvent("Error: More than one Content-Length on socket %d", request.socket);
    return Frame::kFailed;
  }
  request.content_length = 0;
  if (codings == 1) {
    request.chunked = true;
    request.chunk_read = request.header_length;
    request.chunk_write = request.header_length;
    return Frame::kComplete;
  }
  if (lengths == 0) {
    if (request.method != kMethodPost) return Frame::kComplete;
    LogEvent("Error: Failed to find Content-Length");
    return Frame::kFailed;
  }
  if (declared.empty() || declared.find_first_not_of("0123456789") != std::string_view::npos) {
    LogEvent("Error: Invalid Content-Length on socket %d", request.socket);
    return Frame::kFailed;
  }
  long long value = 0;
  for (char digit : declared) {
    value = value * 10 + (digit - '0');
    if (value > kContentLengthCap) break;
  }
  request.content_length = value;
  return Frame::kComplete;
}

// Looks at the bytes received so far: method, headers, body.
Frame frame_request(Request& request) {
  char* buffer = request.receive_buffer.data();
  if (request.method == kMethodUnknown) {
    char start[32] = "";
    std::memcpy(start, buffer, request.bytes_received < 31 ? request.bytes_received : 31);
    const char* token = start + std::strspn(start, " \r\n");
    const size_t token_length = std::strcspn(token, " \r\n");
    const bool token_ended = token[token_length] != '\0' || request.bytes_received >= 31;
    if (token_ended) request.method = method_from_token(token, token_length);
    if (request.method == kMethodUnknown) {
      const bool tls_record = request.bytes_received >= 2 && static_cast<unsigned char>(buffer[0]) == 0x16 &&
                              static_cast<unsigned char>(buffer[1]) == 0x03;
      bool enough = request.bytes_received >= 16;
      if (!enough) {
        size_t position = std::strspn(buffer, " \r\n");
        if (position < request.bytes_received) ++position;
        for (; position < 16 && position < request.bytes_received; ++position) {
          char c = buffer[position];
          if (c == ' ' || c == '\r' || c == '\n') {
            enough = true;
            break;
          }
        }
      }
      if (tls_record && request.tls == nullptr) {
        LogEvent("HTTPS request received on the HTTP port (socket %d): the client should use the HTTPS port",
                 request.socket);
        return Frame::kFailed;
      }
      if (tls_record || enough) {
        LogEvent("Unsupported request on socket %d (not GET or POST)", request.socket);
        return Frame::kFailed;
      }
      return Frame::kNeedMore;
    }
  }

  if (!request.headers_complete) {
    const uint32_t from = request.header_scan_from;
    const char* end = find_bytes(buffer + from, request.bytes_received - from, "\r\n\r\n", 4);
    if (end == nullptr) {
      if (request.bytes_received > kMaxHeaderBytes) {
        LogEvent("Request header larger than %lld bytes on socket %d", kMaxHeaderBytes, request.socket);
        return Frame::kFailed;
      }
      // Only the new bytes (and the three before them) can complete "\r\n\r\n".
      request.header_scan_from = request.bytes_received > 3 ? request.bytes_received - 3 : 0;
      return Frame::kNeedMore;
    }
    request.headers_complete = true;
    request.header_length = static_cast<int>(end - buffer) + 4;
    if (request.header_length > kMaxHeaderBytes) {
      LogEvent("Request header larger than %lld bytes on socket %d", kMaxHeaderBytes, request.socket);
      return Frame::kFailed;
    }
    if (read_framing_headers(request) != Frame::kComplete) return Frame::kFailed;
    const long long max_body = static_cast<long long>(settings().max_request_mb) * 1024 * 1024;
    request.body_limit = max_body;
    const int checked = check_request_headers(request);
    if (checked != 0) {
      request.refused_status = checked;
      return Frame::kRefused;
    }
    if (!request.dav && request.method != kMethodGet && request.method != kMethodPost) {
      LogEvent("Unsupported request on socket %d (not GET or POST)", request.socket);
      return Frame::kFailed;
    }
    if (request.content_length > request.body_limit) {
      if (request.dav) {
        request.refused_status = kRefusedTooLarge;
        return Frame::kRefused;
      }
      LogEvent("Error: Content-Length above the limit of %d MB on socket %d", settings().max_request_mb,
               request.socket);
      return Frame::kFailed;
    }
  }

  if (request.chunked) return decode_chunks(request);
  request.body_bytes_received = static_cast<long long>(request.bytes_received) - request.header_length;
  if (request.body_bytes_received >= request.content_length) {
    request.request_end = request.header_length + request.content_length;
    return Frame::kComplete;
  }
  return Frame::kNeedMore;
}

// The answer is out and the connection stays: the bytes after the request
// (already received) become the start of the next one.
void start_next_request(Request& request) {
  char* buffer = request.receive_buffer.data();
  const long long used = request.bytes_received;
  const long long leftover = used > request.request_end ? used - request.request_end : 0;
  if (leftover > 0) std::memmove(buffer, buffer + request.request_end, static_cast<size_t>(leftover));
  if (buffer != nullptr && used > leftover) std::memset(buffer + leftover, 0, static_cast<size_t>(used - leftover));
  request.earlier_bytes_received += static_cast<uint32_t>(used - leftover);
  request.earlier_bytes_sent += request.bytes_sent;
  request.bytes_received = static_cast<uint32_t>(leftover);
  request.bytes_sent = 0;
  request.method = kMethodUnknown;
  request.installation_path[0] = '\0';
  request.header_length = 0;
  request.content_length = 0;
  request.request_complete = false;
  request.headers_complete = false;
  request.body_bytes_received = 0;
  request.client_request = false;
  request.client_header = nullptr;
  request.client_command = nullptr;
  ResponseBytes().swap(request.send_buffer);
  request.send_length = 0;
  request.producer.reset();
  request.stream_done = false;
  request.stream_chunked = true;
  request.pairs.clear();
  request.extra_headers.clear();
  request.logon_handle[0] = '\0';
  request.host[0] = '\0';
  request.first_byte_seen = leftover > 0;
  request.first_byte_at = tick_count();
  request.request_end = 0;
  request.header_scan_from = 0;
  request.chunked = false;
  request.chunk_phase = 0;
  request.chunk_read = 0;
  request.chunk_write = 0;
  request.chunk_left = 0;
  request.body_limit = 0;
  request.refused_status = 0;
  request.dav = false;
  request.keep_alive = false;
  request.last_activity = tick_count();
  ++request.requests_served;
  server_event_loop().want_read(request.socket, true);
  waiting_next_request.push_back(request.socket);
}

// Runs until no connection has a next request waiting: the loop may block
// after this, and bytes already received raise no event. Each round answers
// at least one request, and a connection carries a bounded number of them.
void process_waiting_requests() {
  while (!waiting_next_request.empty()) {
    std::vector<int> sockets;
    sockets.swap(waiting_next_request);
    for (int socket : sockets) {
      Request* request = FindRequest(socket);
      if (request != nullptr && !request->closed && !request->request_complete) ProcessRequest(*request);
    }
  }
}

}  // namespace

int method_from_token(const char* token, size_t length) {
  if (length == 3 && strncasecmp(token, "GET", 3) == 0) return kMethodGet;
  if (length == 4 && strncasecmp(token, "POST", 4) == 0) return kMethodPost;
  for (int method = kMethodHead; method <= kMethodAcl; ++method) {
    const char* name = method_name(method);
    if (std::strlen(name) == length && std::memcmp(name, token, length) == 0) return method;
  }
  return kMethodUnknown;
}

const char* method_name(int method) {
  static const char* const kNames[] = {"GET",      "POST",   "HEAD",  "PUT",  "DELETE", "OPTIONS", "PROPFIND", "PROPPATCH",
                                       "REPORT",   "MKCOL",  "COPY",  "MOVE", "LOCK",   "UNLOCK",  "ACL"};
  if (method < 0 || method > kMethodAcl) return "";
  return kNames[method];
}

int RecvRequest(Request& request) {
  if (request.receive_buffer.empty()) {
    if (!request.receive_buffer.grow(kInitialReceiveCapacity, 0)) {
      LogAllocFailure("RecvRequest", kInitialReceiveCapacity);
      return 0;
    }
    request.receive_capacity = kInitialReceiveCapacity;
    request.bytes_received = 0;
  }
  for (;;) {
    switch (frame_request(request)) {
      case Frame::kComplete:
        request.request_complete = true;
        return 1;
      case Frame::kFailed:
        return 0;
      case Frame::kRefused:
        return kReceiveRefused;
      case Frame::kNeedMore:
        break;
    }

    // Room for the next read and the terminating NUL: double the buffer, or
    // go straight to the announced body, whichever is more.
    const long long needed = static_cast<long long>(request.bytes_received) + kReadChunk + 1;
    if (needed > request.receive_capacity) {
      long long capacity = request.receive_capacity * 2;
      if (request.headers_complete && !request.chunked) {
        const long long whole = request.header_length + request.content_length + 1;
        if (whole > capacity) capacity = whole;
      }
      if (capacity < needed) capacity = needed;
      if (!request.receive_buffer.grow(static_cast<size_t>(capacity), request.bytes_received)) {
        LogAllocFailure("RecvRequest2", capacity);
        return 0;
      }
      request.receive_capacity = capacity;
    }

    char* buffer = request.receive_buffer.data();
    ssize_t got = RecvData(request, buffer + request.bytes_received, kReadChunk);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
      if (errno == EINTR) continue;
      LogWinsockError("recv", errno);
      return 0;
    }
    if (got == 0) {
      // A kept-alive connection that ends between requests ends normally.
      if (request.requests_served > 0 && request.bytes_received == 0) return kReceiveFinished;
      LogEvent("Client closed connection before completing send.");
      return 0;
    }
    request.bytes_received += static_cast<uint32_t>(got);
  }
}

void ProcessRequest(Request& request) {
  if (request.request_complete) {
    // Bytes of a kept-alive connection's next request wait in the socket
    // until the current answer is out.
    if (request.keep_alive) {
      server_event_loop().want_read(request.socket, false);
      return;
    }
    discard_incoming(request);
    return;
  }
  const int received = RecvRequest(request);
  if (received == 0) {
    request.request_complete = true;
    SendError(request, kStatusBadRequest);
    return;
  }
  if (received == kReceiveFinished) {
    CloseRequest(&request);
    return;
  }
  if (received == kReceiveRefused) {
    // The body was not read: the connection cannot carry another request.
    request.request_complete = true;
    request.keep_alive = false;
    if (request.refused_status == kHeadersAnswered) return;
    if (request.refused_status == kRefusedTooLarge) {
      answer_body_too_large(request);
      return;
    }
    SendError(request, request.refused_status);
    return;
  }
  if (!request.request_complete) return;
  int result = classify_request(request);
  switch (result) {
    case kStatusOk:
      result = dispatch_request(request);
      if (result != kStatusOk) SendError(request, result);
      return;
    case kStatusSendFavicon:
      SendFavicon(request);
      return;
    case kStatusSendHtml:
      SendHtmlTxt(request);
      return;
    case kStatusSentImage:
      return;
    default:
      SendError(request, result);
      return;
  }
}

namespace {

// The answer is out: the connection waits for its next request or closes.
int finish_answer(Request* request) {
  if (request->keep_alive && !request->peer_finished && request->requests_served + 1 < kMaxRequestsPerConnection) {
    server_event_loop().want_write(request->socket, false);
    start_next_request(*request);
    return 1;
  }
  CloseRequest(request);
  return 1;
}

// One copy; insert() of a character range constructs byte by byte.
void append_response_bytes(ResponseBytes& buffer, std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t old_size = buffer.size();
  buffer.resize(old_size + bytes.size());
  std::memcpy(buffer.data() + old_size, bytes.data(), bytes.size());
}

// Drops the bytes already sent and appends the producer's next slice as one
// chunk (the last chunk too once it is done). False when the answer cannot
// go on.
bool produce_slice(Request& request) {
  ResponseBytes& buffer = request.send_buffer;
  try {
    if (request.bytes_sent > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + request.bytes_sent);
      request.earlier_bytes_sent += request.bytes_sent;
      request.bytes_sent = 0;
    }
    std::string slice;
    slice.reserve(kStreamSliceBytes + kStreamSliceBytes / 4);
    const ResponseProducer::Result result = request.producer->produce(slice);
    if (result == ResponseProducer::Result::kFailed) return false;
    if (!slice.empty() && !request.stream_chunked) {
      append_response_bytes(buffer, slice);
    } else if (!slice.empty()) {
      char size_line[32];
      const int length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", slice.size());
      append_response_bytes(buffer, std::string_view(size_line, static_cast<size_t>(length)));
      append_response_bytes(buffer, slice);
      append_response_bytes(buffer, "\r\n");
    }
    if (result == ResponseProducer::Result::kDone) {
      if (request.stream_chunked) append_response_bytes(buffer, "0\r\n\r\n");
      request.stream_done = true;
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("produce_slice", static_cast<long long>(buffer.size() + kStreamSliceBytes));
    return false;
  }
  request.send_length = static_cast<long long>(buffer.size());
  return true;
}

// One turn of a streamed answer: at most one new slice, then as much as the
// socket takes. The next slice waits for the next writable event.
int send_stream(Request* request) {
  if (!request->stream_done && request->send_length - request->bytes_sent < kStreamLowWaterBytes) {
    if (!produce_slice(*request)) {
      LogEvent("Streamed answer on socket %d ended before it was complete", request->socket);
      CloseRequest(request);
      return 0;
    }
  }
  while (request->bytes_sent < request->send_length) {
    const long long remaining = request->send_length - request->bytes_sent;
    ssize_t sent = SendData(*request, request->send_buffer.data() + request->bytes_sent, static_cast<size_t>(remaining));
    const int error = errno;
    if (sent < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (error == EINTR) continue;
      LogWinsockError("send", error);
      CloseRequest(request);
      return 0;
    }
    request->bytes_sent += static_cast<uint32_t>(sent);
  }
  if (request->stream_done && request->bytes_sent >= request->send_length) {
    request->producer.reset();
    return finish_answer(request);
  }
  server_event_loop().want_write(request->socket, true);
  return 1;
}

}  // namespace

int SendBuffer(Request* request) {
  if (request != nullptr && !request->closed && request->producer != nullptr) return send_stream(request);
  if (request == nullptr || request->closed || request->send_buffer.empty()) {
    LogEvent("SendBuffer ERROR 1");
    if (request != nullptr) CloseRequest(request);
    return 0;
  }
  while (request->bytes_sent < request->send_length) {
    const long long remaining = request->send_length - request->bytes_sent;
    ssize_t sent = SendData(*request, request->send_buffer.data() + request->bytes_sent, static_cast<size_t>(remaining));
    const int error = errno;
    if (logging_on()) {
      LogEvent("SendBuffer sent %d bytes on socket %d, address %d, total attempted %d bytes.", static_cast<int>(sent),
               request->socket, static_cast<int>(request->bytes_sent), static_cast<int>(remaining));
    }
    if (sent < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        server_event_loop().want_write(request->socket, true);
        return 1;
      }
      if (error == EINTR) continue;
      LogWinsockError("send", error);
      CloseRequest(request);
      return 0;
    }
    request->bytes_sent += static_cast<uint32_t>(sent);
  }
  if (logging_on()) {
    LogEvent("Send Completed %d : %d", static_cast<int>(request->bytes_sent), static_cast<int>(request->send_length));
  }
  return finish_answer(request);
}

int queue_response(Request& request, ResponseBytes&& response) {
  request.send_buffer = std::move(response);
  request.send_length = static_cast<long long>(request.send_buffer.size());
  request.bytes_sent = 0;
  return SendBuffer(&request);
}

int queue_streamed_response(Request& request, ResponseBytes&& head, std::unique_ptr<ResponseProducer> producer,
                            bool chunked) {
  request.stream_chunked = chunked;
  if (!chunked) request.keep_alive = false;
  request.send_buffer = std::move(head);
  request.send_length = static_cast<long long>(request.send_buffer.size());
  request.bytes_sent = 0;
  request.stream_done = false;
  request.producer = std::move(producer);
  return SendBuffer(&request);
}

void Housekeeping() {
  const uint32_t now = tick_count();
  std::vector<Request*> idle;
  for (auto& request : connections) {
    if (static_cast<uint32_t>(now - request->last_activity) > kIdleConnectionMs) idle.push_back(request.get());
  }
  for (Request* request : idle) {
    LogEvent("Closing idle connection on socket %d", request->socket);
    CloseRequest(request);
  }
  if (https_listener_socket() >= 0) {
    CheckCertificateExpiry(false);
    ReloadCertificateIfChanged();
  }
}

void connection_tick() {
  const uint32_t now = tick_count();
  const uint32_t deadline_ms = static_cast<uint32_t>(settings().header_timeout_s) * 1000u;
  std::vector<Request*> late;
  for (auto& request : connections) {
    if (!request->first_byte_seen || request->headers_complete || request->request_complete) continue;
    if (static_cast<uint32_t>(now - request->first_byte_at) >= deadline_ms) late.push_back(request.get());
  }
  for (Request* request : late) {
    LogEvent("Closing connection on socket %d: request headers not complete within %d seconds", request->socket,
             settings().header_timeout_s);
    CloseRequest(request);
  }
  // Kept-alive connections waiting for their next request.
  const uint32_t keep_alive_ms = static_cast<uint32_t>(settings().carddav_keep_alive_s) * 1000u;
  std::vector<Request*> idle;
  for (auto& request : connections) {
    if (request->requests_served == 0 || request->bytes_received != 0 || request->request_complete) continue;
    if (static_cast<uint32_t>(now - request->last_activity) >= keep_alive_ms) idle.push_back(request.get());
  }
  for (Request* request : idle) CloseRequest(request);
  resume_listeners();
  if (limit_episode && static_cast<uint32_t>(now - last_refusal_at) >= kConnectionTickMs) {
    limit_episode = false;
    LogEvent("Connection limit no longer reached: %d connections turned away", turned_away);
  }
}

void LoadBannedIPs() {
  banned.clear();
  std::string path = std::string(settings().data_folder) + "/Deny.txt";
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return;
  std::string line;
  int c;
  bool reading = true;
  while (reading) {
    line.clear();
    while ((c = fgetc(file)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF && line.empty()) break;
    if (c == EOF) reading = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 250) break;
    if (!line.empty() && line[0] == '#') continue;
    BannedAddress entry{};
    if (!parse_banned_line(line, entry)) continue;
    if (banned.size() == banned.capacity()) banned.reserve(banned.size() + 5);
    banned.push_back(entry);
  }
  fclose(file);
  if (!banned.empty()) LogEvent("%d IP address(es) are banned", static_cast<int>(banned.size()));
}

bool IsBanned(const sockaddr_in& peer) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
  for (const BannedAddress& entry : banned) {
    bool match = true;
    for (int index = 0; index < 4 && match; ++index) {
      match = entry.any[index] || entry.octet[index] == octets[index];
    }
    if (match) return true;
  }
  return false;
}

void free_banned_ips() {
  banned.clear();
  banned.shrink_to_fit();
}

}  // namespace voxal
