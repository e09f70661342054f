/*
 * Sends change knocks without holding up the server thread, with at most one knock per destination
 * in flight and one queued behind it. NotifyUser either marks an existing slot as queued or opens
 * a slot and calls start_knock. start_knock connects a dotted IPv4 address through a non-blocking
 * socket watched by the event loop, or hands a host name to a detached thread. Every end of a
 * knock (finish_knock, the time-out sweep, a failed start or a finished thread) passes through
 * knock_finished, which frees the slot or starts the queued knock. Threads touch none of pending,
 * slots or the sweeper flag; they report back only through an atomic flag that the sweep polls.
 */
#include "server/client/notify.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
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

// Period of the event-loop timer that runs sweep_stale_knocks, which both times out pending
// connects and notices finished knock threads.
constexpr uint32_t kSweepPeriodMs = 1000;

// A connect in progress on the event loop; started is the tick_count() when it began, and address
// is a NUL-terminated copy of the client address kept for log lines.
struct PendingKnock {
  int socket;
  uint32_t started;
  char address[64];
  int port;
  // The slots key, used to release or advance the slot when this knock ends.
  std::string destination;
};

// Knocks carry no data, so one in flight per destination (a logon's address
// and port) and one queued behind it say all there is to say: a burst of
// changes knocks a client twice, not once per change.
struct KnockSlot {
  // Set by NotifyUser while a knock is already running; several changes in that time set it only
  // once, and block keeps only the newest LogonBlock.
  bool queued = false;
  LogonBlock block{};  // the latest block, for the queued knock
  // Set by a knock thread when it ends (host names); read on the loop.
  std::shared_ptr<std::atomic<bool>> thread_done;
};

// Event-loop knocks whose connect has not completed yet; knocks_in_flight reports its size.
std::vector<PendingKnock> pending;
// One entry per destination with a knock in flight or queued; the presence of the slot, not
// queued, is what tells NotifyUser that a knock is running.
std::map<std::string, KnockSlot> slots;
// Set once add_timer succeeds; if add_timer fails, the next knock tries again.
bool sweeper_started = false;

// Declared ahead because knock_finished and start_knock call each other.
void start_knock(const std::string& destination, const LogonBlock& block);

std::string destination_of(const LogonBlock& block) {
  char address[sizeof block.szClientIP + 1] = "";
  std::memcpy(address, block.szClientIP, sizeof block.szClientIP);
  return std::string(address) + ":" + std::to_string(block.nPort & 0xFFFF);
}

// The knock to destination is over; the queued one, if any, starts now.
void knock_finished(const std::string& destination) {
  auto found = slots.find(destination);
  if (found == slots.end()) return;
  // A slot with nothing queued is erased, which frees the destination for the next NotifyUser;
  // once the server stops, a queued knock is dropped the same way.
  if (!found->second.queued || !server_running()) {
    slots.erase(found);
    return;
  }
  found->second.queued = false;
  // Drops the finished thread's flag so the sweep does not treat the next knock as already done.
  found->second.thread_done.reset();
  // Copied out of the slot, which knock_finished can erase from inside start_knock when the queued
  // knock fails to start; queued is already false by then, so that failure erases the slot instead
  // of looping.
  const LogonBlock block = found->second.block;
  start_knock(destination, block);
}

void close_knock_socket(int socket, const char* address, int port) {
  if (close(socket) != 0) {
    LogWinsockError("closesocket()", errno);
    LogEvent("Failed to close socket for notification: %s, port %d", address, port);
  }
}

// Event-loop callback for a watched knock socket that became writable or closed; a socket no
// longer in pending, because the sweep already handled it, is ignored.
void finish_knock(int socket, SocketEvent event) {
  auto it = pending.begin();
  while (it != pending.end() && it->socket != socket) ++it;
  if (it == pending.end()) return;
  PendingKnock knock = *it;
  pending.erase(it);
  // Taken out of pending and off the event loop first, so the sweep cannot also time this socket
  // out.
  server_event_loop().forget(socket);
  // Its destructor runs knock_finished on every exit from this function, after the socket is
  // closed below, so a queued knock starts only once this one is fully over.
  struct Finish {
    std::string destination;
    ~Finish() { knock_finished(destination); }
  } finish{knock.destination};
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the result of the non-blocking connect; if getsockopt itself fails, its errno
  // is used instead.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  // A close event with no pending error still means the client never took the knock, so it is
  // logged as refused.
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

// Gives up on knocks whose connection has not been made within the time-out,
// and lets the knocks queued behind finished knock threads go.
void sweep_stale_knocks() {
  const uint32_t now = tick_count();
  // Indexed rather than iterated because entries are erased in place; knock_finished may also
  // append a newly started knock, whose age is near zero, so it is passed over.
  for (size_t index = 0; index < pending.size();) {
    // The subtraction is unsigned, so it stays right when the tick counter wraps: started
    // 0xFFFFFF00 and now 0x00000100 give 512 ms.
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
    knock_finished(knock.destination);
  }
  // Destinations are collected first because knock_finished erases or restarts slots, which would
  // disturb a loop over slots.
  std::vector<std::string> finished;
  for (const auto& [destination, slot] : slots) {
    if (slot.thread_done != nullptr && slot.thread_done->load()) finished.push_back(destination);
  }
  for (const std::string& destination : finished) knock_finished(destination);
}

void start_sweeper() {
  if (!sweeper_started) sweeper_started = server_event_loop().add_timer(kSweepPeriodMs, sweep_stale_knocks);
}

// A dotted address: a non-blocking connect completed by the event loop.
bool knock_from_event_loop(const in_addr& address, const LogonBlock& block, const std::string& destination) {
  const int port = block.nPort & 0xFFFF;
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    LogWinsockError("socket()", errno);
    LogEvent("Failed to create socket for notification: %s", block.szClientIP);
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = address;
  target.sin_port = htons(static_cast<uint16_t>(port));
  // A non-blocking connect usually returns EINPROGRESS; both that and an immediate success go on
  // to be watched, and any other error ends the knock here.
  if (connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
    LogWinsockError("connect()", errno);
    LogEvent("Failed to connect socket for notification: %s, port %d", block.szClientIP, port);
    close_knock_socket(socket, block.szClientIP, port);
    return false;
  }
  PendingKnock knock{socket, tick_count(), "", port, destination};
  // At most 63 bytes of the address are kept, and the last byte is forced to NUL.
  std::memcpy(knock.address, block.szClientIP, sizeof knock.address);
  knock.address[sizeof knock.address - 1] = '\0';
  // finish_knock receives the socket's writable or close event; if registration fails, the socket
  // is closed here and the caller's knock_finished releases the slot.
  if (!server_event_loop().watch_connection(socket, finish_knock)) {
    LogWinsockError("connect()", errno);
    LogEvent("Failed to connect socket for notification: %s, port %d", knock.address, port);
    close_knock_socket(socket, knock.address, port);
    return false;
  }
  // Only writability is watched, because a connecting socket becomes writable when the connect
  // ends either way; finish_knock then reads SO_ERROR to tell which.
  server_event_loop().want_read(socket, false);
  server_event_loop().want_write(socket, true);
  pending.push_back(knock);
  // Without the sweeper, a knock whose event never comes would never time out.
  start_sweeper();
  return true;
}

// A host name: resolved and knocked on a detached thread with its own copy
// of the block; it touches nothing shared and reports through LogEvent.
void knock_on_thread(LogonBlock block, std::shared_ptr<std::atomic<bool>> done) {
  // Its destructor sets the flag on every return path, the early ones included, so the sweep
  // always learns that the thread has ended.
  struct Done {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Done() { flag->store(true); }
  } mark_done{std::move(done)};
  const int port = block.nPort & 0xFFFF;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // IPv4 only, and only the first address found is tried; a failed lookup is logged with errno, or
  // with EHOSTUNREACH when errno is zero.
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
  // Unlike the event-loop path, this thread may block: poll waits up to kKnockTimeoutMs (10
  // seconds), and a time-out or a poll error counts as ETIMEDOUT.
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

namespace {

// inet_pton accepts only a dotted IPv4 address; anything else, such as a host name, is knocked on
// a thread.
void start_knock(const std::string& destination, const LogonBlock& block) {
  KnockSlot& slot = slots[destination];
  in_addr address{};
  if (inet_pton(AF_INET, block.szClientIP, &address) == 1) {
    // A start that fails at once releases the slot straight away, which starts any queued knock.
    if (!knock_from_event_loop(address, block, destination)) knock_finished(destination);
    return;
  }
  // A fresh flag for each thread; the sweep polls it, so the sweeper is started as well.
  slot.thread_done = std::make_shared<std::atomic<bool>>(false);
  start_sweeper();
  try {
    std::thread(knock_on_thread, block, slot.thread_done).detach();
  } catch (const std::exception&) {
    LogEvent("Couldn't start change notification thread");
    knock_finished(destination);
  }
}

}  // namespace

// Ten changes arriving during one knock still give only one more knock: while the slot exists,
// each call only sets queued and replaces the block.
void NotifyUser(const LogonBlock& block) {
  if (!server_running() || block.bWantsNotices == 0) return;
  const std::string destination = destination_of(block);
  auto found = slots.find(destination);
  if (found != slots.end()) {
    found->second.queued = true;
    found->second.block = block;
    return;
  }
  slots[destination];
  start_knock(destination, block);
}

// Counts only event-loop knocks in pending; knocks running on threads are not included.
int knocks_in_flight() { return static_cast<int>(pending.size()); }

}  // namespace voxal
