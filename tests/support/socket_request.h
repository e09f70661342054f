// A Request whose connection is one end of a socket pair, for unit tests of
// code that builds and sends responses: the test reads what the server sent
// from the other end.
#pragma once

#include <string>

#include "server/core/event_loop.h"
#include "server/core/request.h"

namespace voxal::testing {

class SocketRequest {
 public:
  SocketRequest();
  ~SocketRequest();
  SocketRequest(const SocketRequest&) = delete;
  SocketRequest& operator=(const SocketRequest&) = delete;

  Request& request() { return *request_; }
  // Sends bytes as the peer (the request is not read until process()).
  void peer_send(const std::string& bytes);
  // The peer stops sending (the server then reads the end of the stream).
  void peer_finish();
  // Runs the server's request path for what the peer has sent.
  void process();
  // Everything the server sent, once it has closed its end.
  std::string answer();
  bool closed() const;

 private:
  EventLoop loop_;
  EventLoop* previous_loop_ = nullptr;
  Request* request_ = nullptr;
  int peer_ = -1;
  int socket_ = -1;
};

}  // namespace voxal::testing
