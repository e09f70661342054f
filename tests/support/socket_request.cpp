/*
 * Wraps one end of a Unix socket pair in a server Request and installs a private EventLoop as the
 * current server loop while the object lives. The test writes and reads at the other end. Both
 * ends are non-blocking, so answer() returns what is buffered once recv has nothing more, instead
 * of waiting.
 */
#include "tests/support/socket_request.h"

#include <sys/socket.h>
#include <unistd.h>

#include "server/core/connection.h"

namespace voxal::testing {

SocketRequest::SocketRequest() {
  loop_.init();
  previous_loop_ = current_server_event_loop();
  set_server_event_loop(&loop_);
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
  peer_ = pair[1];
  socket_ = pair[0];
  // If socketpair fails, request_ stays null and closed() reports true.
  request_ = AddRequest(pair[0]);
}

SocketRequest::~SocketRequest() {
  // The record may be gone already: closed records are freed by any loop.
  if (Request* open = FindRequest(socket_); open != nullptr && open == request_) CloseRequest(open);
  // Lets loop_ handle whatever is ready before the loop is uninstalled.
  loop_.dispatch_ready();
  if (peer_ >= 0) close(peer_);
  // The earlier loop is restored only if nothing else has replaced loop_ in the meantime.
  if (current_server_event_loop() == &loop_) restore_server_event_loop(previous_loop_);
}

void SocketRequest::peer_send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<size_t>(sent);
  }
}

void SocketRequest::peer_finish() { shutdown(peer_, SHUT_WR); }

void SocketRequest::process() { ProcessRequest(*request_); }

// The request counts as closed once the record found for socket_ is no longer the one this object
// created.
bool SocketRequest::closed() const { return request_ == nullptr || FindRequest(socket_) != request_; }

std::string SocketRequest::answer() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = recv(peer_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

}  // namespace voxal::testing
