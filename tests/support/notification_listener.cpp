/*
 * Accepts loopback connections on a kernel-chosen port in a background thread and sorts each one
 * into a good or bad knock by its exact bytes. The constructor binds and starts the thread. run()
 * accepts one connection at a time, and serve() reads it, then updates the counters under mutex_
 * and wakes changed_. The query and wait methods read the same counters under that mutex, so tests
 * block on changed_ instead of sleeping.
 */
#include "tests/support/notification_listener.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/client/wire.h"

namespace voxal::testing {

NotificationListener::NotificationListener() {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname below reads back which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 128) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // On any failure socket_ stays -1, no thread is started and listening() reports false.
    close(socket_);
    socket_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, once socket_ and port_ are set, because run() uses them from the new thread.
  thread_ = std::thread([this] { run(); });
}

NotificationListener::~NotificationListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // Closing only after the join means the thread never polls a descriptor that is already closed.
  if (socket_ >= 0) close(socket_);
}

void NotificationListener::run() {
  // Polls with a short period so the destructor's stop flag is seen soon.
  while (!stopping_) {
    pollfd wait{socket_, POLLIN, 0};
    if (poll(&wait, 1, 50) <= 0) continue;
    int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve(connection);
    close(connection);
  }
}

void NotificationListener::serve(int connection) {
  // The server sends its 16 bytes and closes; read until the close (or a
  // bounded while) so a longer message is noticed too.
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buffer[256];
  // Reading stops after more than 1024 bytes, at the 2-second deadline, on a poll timeout, or on
  // end of stream or error.
  while (bytes.size() <= 1024) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{connection, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left)) <= 0) break;
    ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  // Only an exact match counts: 16 matching bytes followed by a close is a knock, while 17 bytes,
  // or 16 different ones, is a bad knock whose bytes are kept.
  const bool good = bytes.size() == sizeof kNotificationMessage &&
                    std::memcmp(bytes.data(), kNotificationMessage, sizeof kNotificationMessage) == 0;
  std::lock_guard lock(mutex_);
  if (good) {
    ++knocks_;
  } else {
    ++bad_knocks_;
    last_bad_bytes_ = bytes;
  }
  changed_.notify_all();
}

int NotificationListener::knocks() const {
  std::lock_guard lock(mutex_);
  return knocks_;
}

int NotificationListener::bad_knocks() const {
  std::lock_guard lock(mutex_);
  return bad_knocks_;
}

std::string NotificationListener::last_bad_bytes() const {
  std::lock_guard lock(mutex_);
  return last_bad_bytes_;
}

bool NotificationListener::wait_for(int count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return knocks_ >= count; });
}

bool NotificationListener::stays_at(int expected, int quiet_ms) const {
  std::unique_lock lock(mutex_);
  // Returns early as soon as the count moves, and any bad knock also makes the result false.
  changed_.wait_for(lock, std::chrono::milliseconds(quiet_ms), [&] { return knocks_ != expected; });
  return knocks_ == expected && bad_knocks_ == 0;
}

}  // namespace voxal::testing
