/*
 * Runs an epoll reactor whose per-descriptor state lives in slots_, indexed by descriptor number.
 * Each registration bumps the slot's generation, which is packed with the descriptor into the
 * epoll event data. dispatch drops any event whose generation no longer matches, which covers
 * descriptors forgotten, or closed and reused, since epoll_wait returned. A slot's interest mask
 * mirrors its epoll registration and also gates delivery. Handlers are copied before each call so
 * they outlive a forget from inside themselves. Idle hooks run after every round.
 */
#include "server/core/event_loop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace voxal {

namespace {
// Ready events beyond this many are left for the next round.
constexpr int kMaxEventsPerWait = 256;

// The generation goes in the high 32 bits and the descriptor in the low 32.
uint64_t pack(int fd, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}
}  // namespace

EventLoop::~EventLoop() {
  // Only the timer descriptors belong to the loop; other descriptors are closed by their owners.
  for (int timer : timer_fds_) close(timer);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool EventLoop::init() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  return epoll_fd_ >= 0;
}

EventLoop::Slot* EventLoop::slot_for(int fd) {
  if (fd < 0) return nullptr;
  // Grows with 64 spare slots. The resize can move every Slot, so a pointer from an earlier
  // slot_for call is invalid after any call that grows the vector.
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 64);
  return &slots_[static_cast<size_t>(fd)];
}

bool EventLoop::register_fd(int fd, Kind kind, uint32_t interest) {
  Slot* slot = slot_for(fd);
  if (slot == nullptr) return false;
  slot->kind = kind;
  // Every registration gets a new generation, so a descriptor number reused after close never
  // matches its old events.
  slot->generation += 1;
  slot->interest = interest;
  epoll_event event{};
  event.events = interest;
  event.data.u64 = pack(fd, slot->generation);
  // On failure the slot is marked free again and no handler is stored.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    slot->kind = Kind::kNone;
    return false;
  }
  return true;
}

void EventLoop::set_interest(int fd, uint32_t interest) {
  Slot* slot = slot_for(fd);
  // Skips the system call when the mask is unchanged; slots that are not registered are ignored.
  if (slot == nullptr || slot->kind == Kind::kNone || slot->interest == interest) return;
  slot->interest = interest;
  epoll_event event{};
  event.events = interest;
  event.data.u64 = pack(fd, slot->generation);
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
}

bool EventLoop::watch_listener(int socket, SocketHandler handler) {
  if (!register_fd(socket, Kind::kListener, EPOLLIN)) return false;
  // register_fd has already grown slots_ through slot_for, so this index is in range.
  slots_[static_cast<size_t>(socket)].socket_handler = std::move(handler);
  return true;
}

bool EventLoop::watch_connection(int socket, SocketHandler handler) {
  if (!register_fd(socket, Kind::kConnection, EPOLLIN)) return false;
  slots_[static_cast<size_t>(socket)].socket_handler = std::move(handler);
  return true;
}

void EventLoop::want_write(int socket, bool wanted) {
  Slot* slot = slot_for(socket);
  if (slot == nullptr || slot->kind != Kind::kConnection) return;
  set_interest(socket, wanted ? (slot->interest | EPOLLOUT) : (slot->interest & ~static_cast<uint32_t>(EPOLLOUT)));
}

void EventLoop::want_read(int socket, bool wanted) {
  Slot* slot = slot_for(socket);
  if (slot == nullptr || slot->kind != Kind::kConnection) return;
  set_interest(socket, wanted ? (slot->interest | EPOLLIN) : (slot->interest & ~static_cast<uint32_t>(EPOLLIN)));
}

void EventLoop::want_accept(int socket, bool wanted) {
  Slot* slot = slot_for(socket);
  if (slot == nullptr || slot->kind != Kind::kListener) return;
  // A paused listener stays registered with an empty mask. epoll still reports errors and hangups
  // for it, so dispatch also checks the interest.
  set_interest(socket, wanted ? static_cast<uint32_t>(EPOLLIN) : 0u);
}

bool EventLoop::watch_readable(int fd, FdHandler handler) {
  if (!register_fd(fd, Kind::kReadable, EPOLLIN)) return false;
  slots_[static_cast<size_t>(fd)].fd_handler = std::move(handler);
  return true;
}

void EventLoop::forget(int fd) {
  Slot* slot = slot_for(fd);
  if (slot == nullptr || slot->kind == Kind::kNone) return;
  // Removed from epoll first; errors from the call are ignored.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  forget_before_close(fd);
}

void EventLoop::forget_before_close(int fd) {
  Slot* slot = slot_for(fd);
  if (slot == nullptr || slot->kind == Kind::kNone) return;
  slot->kind = Kind::kNone;
  slot->generation += 1;  // events already fetched for this descriptor are now stale
  // The handler may be the caller: destroy it only after the current dispatch.
  slot->interest = 0;
}

bool EventLoop::add_timer(uint32_t period_ms, TimerHandler handler) {
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) return false;
  itimerspec period{};
  // A period of 1500 ms becomes 1 s plus 500,000,000 ns.
  period.it_interval.tv_sec = period_ms / 1000;
  period.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1'000'000L;
  // The first expiry comes one full period after creation.
  period.it_value = period.it_interval;
  if (timerfd_settime(timer, 0, &period, nullptr) != 0 || !register_fd(timer, Kind::kTimer, EPOLLIN)) {
    close(timer);
    return false;
  }
  slots_[static_cast<size_t>(timer)].fd_handler = std::move(handler);
  timer_fds_.push_back(timer);
  return true;
}

void EventLoop::add_idle_hook(std::function<void()> hook) { idle_hooks_.push_back(std::move(hook)); }

void EventLoop::dispatch(int timeout_ms) {
  epoll_event events[kMaxEventsPerWait];
  // A timeout of -1 blocks until something is ready, and 0 returns at once. An error such as EINTR
  // gives -1, which skips the loop, and the idle hooks still run.
  int count = epoll_wait(epoll_fd_, events, kMaxEventsPerWait, timeout_ms);
  for (int index = 0; index < count; ++index) {
    const int fd = static_cast<int>(events[index].data.u64 & 0xFFFFFFFFu);
    const uint32_t generation = static_cast<uint32_t>(events[index].data.u64 >> 32);
    const uint32_t ready = events[index].events;
    // The slot is looked up again each time because a handler may forget or re-register the
    // descriptor or grow slots_.
    auto current = [&]() -> Slot* {
      Slot* slot = slot_for(fd);
      return (slot != nullptr && slot->kind != Kind::kNone && slot->generation == generation) ? slot : nullptr;
    };
    Slot* slot = current();
    if (slot == nullptr) continue;
    switch (slot->kind) {
      case Kind::kListener: {
        if ((slot->interest & EPOLLIN) == 0) break;  // paused
        SocketHandler handler = slot->socket_handler;
        handler(fd, SocketEvent::kAccept);
        break;
      }
      case Kind::kConnection: {
        // Copies keep the handler alive even if the connection forgets itself.
        SocketHandler handler = slot->socket_handler;
        // Errors and hangups are delivered as a read first, so the handler meets them through its
        // own recv. Write and close follow, and each checks the generation again.
        if ((ready & (EPOLLIN | EPOLLERR | EPOLLHUP)) && (slot->interest & EPOLLIN)) handler(fd, SocketEvent::kRead);
        if ((ready & EPOLLOUT) && (slot = current()) != nullptr && (slot->interest & EPOLLOUT)) {
          handler(fd, SocketEvent::kWrite);
        }
        if ((ready & (EPOLLHUP | EPOLLERR)) && current() != nullptr) handler(fd, SocketEvent::kClose);
        break;
      }
      case Kind::kTimer: {
        uint64_t expirations = 0;
        // The read clears the expiration count, so periods missed while the loop was busy produce
        // a single call. A failed read skips the handler.
        if (read(fd, &expirations, sizeof expirations) != sizeof expirations) break;
        FdHandler handler = slot->fd_handler;
        handler();
        break;
      }
      case Kind::kReadable: {
        // Registration is level-triggered, so the handler must drain the descriptor or it is
        // called again in the next round.
        FdHandler handler = slot->fd_handler;
        handler();
        break;
      }
      case Kind::kNone:
        break;
    }
  }
  for (auto& hook : idle_hooks_) hook();
}

void EventLoop::dispatch_ready() { dispatch(0); }

void EventLoop::run() {
  // The hooks also run after every round; this first call flushes what
  // start-up produced before the loop waits for the first time.
  for (auto& hook : idle_hooks_) hook();
  while (!stopping_) dispatch(-1);
}

}  // namespace voxal
