#include "server/client/notify.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/client/wire.h"
#include "server/core/clock.h"
#include "server/core/connection.h"
#include "server/core/event_log.h"

namespace voxal {

namespace {

constexpr uint32_t kSweepPeriodMs = 1000;

struct PendingKnock {
  int socket;
  uint32_t started;
  char address[64];
  int port;
};

std::vector<PendingKnock> pending;
bool sweeper_started = false;

void close_knock_socket(int socket, const char* address, int port) {
  if (close(socket) != 0) {
    LogWinsockError("closesocket()", errno);
    LogEvent("Failed to close socket for notification: %s, port %d", address, port);
  }
}

void finish_knock(int socket, SocketEvent event) {
  auto it = pending.begin();
  while (it != pending.end() && it->socket != socket) ++it;
  if (it == pending.end()) return;
  PendingKnock knock = *it;
  pending.erase(it);
  server_event_loop().forget(socket);
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0 && event == SocketEvent::kClose) error = ECONNREFUSED;
  if (error != 0) {
    LogWinsockError("connect()", error);
    LogEvent("Failed to connect socket for notification: %s, port %d", knock.address, knock.port);
  } else if (send(socket, kNotificationMessage, sizeof kNotificationMessage, MSG_NOSIGNAL) !=
             static_cast<ssize_t>(sizeof kNotificationMessage)) {
    LogWinsockError("send()", errno);
    LogEvent("Failed to send data for notification: %s, port %d", knock.address, knock.port);
  }
  close_knock_socket(socket, knock.address, knock.port);
}

// Gives up on knocks whose connection has not been made within the time-out.
void sweep_stale_knocks() {
  const uint32_t now = tick_count();
  for (size_t index = 0; index < pending.size();) {
    if (now - pending[index].started < static_cast<uint32_t>(kKnockTimeoutMs)) {
      ++index;
      continue;
    }
    PendingKnock knock = pending[index];
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
    server_event_loop().forget(knock.socket);
    LogWinsockError("connect()", ETIMEDOUT);
    LogEvent("Failed to connect socket for notification: %s, port %d", knock.address, knock.port);
    close_knock_socket(knock.socket, knock.address, knock.port);
  }
}

// A dotted address: a non-blocking connect completed by the event loop.
void knock_from_event_loop(const in_addr& address, const LogonBlock& block) {
  const int port = block.nPort & 0xFFFF;
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    LogWinsockError("socket()", errno);
    LogEvent("Failed to create socket for notification: %s", block.szClientIP);
    return;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = address;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
    LogWinsockError("connect()", errno);
    LogEvent("Failed to connect socket for notification: %s, port %d", block.szClientIP, port);
    close_knock_socket(socket, block.szClientIP, port);
    return;
  }
  PendingKnock knock{socket, tick_count(), "", port};
  std::memcpy(knock.address, block.szClientIP, sizeof knock.address);
  knock.address[sizeof knock.address - 1] = '\0';
  if (!server_event_loop().watch_connection(socket, finish_knock)) {
    LogWinsockError("connect()", errno);
    LogEvent("Failed to connect socket for notification: %s, port %d", knock.address, port);
    close_knock_socket(socket, knock.address, port);
    return;
  }
  server_event_loop().want_read(socket, false);
  server_event_loop().want_write(socket, true);
  pending.push_back(knock);
  if (!sweeper_started) {
    sweeper_started = server_event_loop().add_timer(kSweepPeriodMs, sweep_stale_knocks);
  }
}

// A host name: resolved and knocked on a detached thread with its own copy
// of the block; it touches nothing shared and reports through LogEvent.
void knock_on_thread(LogonBlock block) {
  const int port = block.nPort & 0xFFFF;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(block.szClientIP, nullptr, &hints, &found) != 0 || found == nullptr) {
    LogWinsockError("gethostbyname()", errno != 0 ? errno : EHOSTUNREACH);
    LogEvent("Failed to get client host for notification: %s", block.szClientIP);
    return;
  }
  sockaddr_in target = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  target.sin_port = htons(static_cast<uint16_t>(port));
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    LogWinsockError("socket()", errno);
    LogEvent("Failed to create socket for notification: %s", block.szClientIP);
    return;
  }
  int error = 0;
  if (connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd wait{socket, POLLOUT, 0};
      int ready = poll(&wait, 1, kKnockTimeoutMs);
      socklen_t length = sizeof error;
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
  }
  if (error != 0) {
    LogWinsockError("connect()", error);
    LogEvent("Failed to connect socket for notification: %s, port %d", block.szClientIP, port);
  } else if (send(socket, kNotificationMessage, sizeof kNotificationMessage, MSG_NOSIGNAL) !=
             static_cast<ssize_t>(sizeof kNotificationMessage)) {
    LogWinsockError("send()", errno);
    LogEvent("Failed to send data for notification: %s, port %d", block.szClientIP, port);
  }
  if (close(socket) != 0) {
    LogWinsockError("closesocket()", errno);
    LogEvent("Failed to close socket for notification: %s, port %d", block.szClientIP, port);
  }
}

}  // namespace

void NotifyUser(const LogonBlock& block) {
  if (!server_running() || block.bWantsNotices == 0) return;
  in_addr address{};
  if (inet_pton(AF_INET, block.szClientIP, &address) == 1) {
    knock_from_event_loop(address, block);
    return;
  }
  try {
    std::thread(knock_on_thread, block).detach();
  } catch (const std::exception&) {
    LogEvent("Couldn't start change notification thread");
  }
}

int knocks_in_flight() { return static_cast<int>(pending.size()); }

}  // namespace voxal
