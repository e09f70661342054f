// The server's event loop: a small epoll reactor on one thread. It delivers,
// one at a time, accept, read, write and close events per socket, timer ticks
// and other watched descriptors. A GUI can embed it: fd() becomes readable
// whenever something is ready, and dispatch_ready() handles it without blocking.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace voxal {

enum class SocketEvent { kAccept, kRead, kWrite, kClose };

class EventLoop {
 public:
  // Socket events go to plain functions: one is called per event, so it must be cheap to copy.
  using SocketHandler = void (*)(int socket, SocketEvent event);
  using FdHandler = std::function<void()>;
  using TimerHandler = std::function<void()>;

  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool init();
  int fd() const { return epoll_fd_; }

  // A listening socket: readiness is delivered as accept events.
  bool watch_listener(int socket, SocketHandler handler);
  // A connected socket: read and close events; write events while wanted.
  bool watch_connection(int socket, SocketHandler handler);
  void want_write(int socket, bool wanted);
  void want_read(int socket, bool wanted);
  // Pauses or resumes the accept events of a listener; pending connections
  // wait in the system's backlog meanwhile.
  void want_accept(int socket, bool wanted);
  // Any other readable descriptor (signals, the cross-thread log pipe).
  bool watch_readable(int fd, FdHandler handler);
  // Stops watching; safe from inside the descriptor's own handler.
  void forget(int fd);
  // The same for a descriptor that is about to be closed: closing it takes it
  // out of the epoll set, so no system call is spent here.
  void forget_before_close(int fd);

  // A periodic timer (CLOCK_MONOTONIC timerfd). Returns false on failure.
  bool add_timer(uint32_t period_ms, TimerHandler handler);

  // Runs after every dispatch round, before the loop may block again.
  void add_idle_hook(std::function<void()> hook);

  // Handles everything that is ready now; never blocks.
  void dispatch_ready();
  // Blocks and dispatches until stop().
  void run();
  void stop() { stopping_ = true; }
  bool stopping() const { return stopping_; }

 private:
  enum class Kind : uint8_t { kNone, kListener, kConnection, kReadable, kTimer };
  struct Slot {
    Kind kind = Kind::kNone;
    uint32_t generation = 0;
    uint32_t interest = 0;
    SocketHandler socket_handler = nullptr;
    FdHandler fd_handler;
  };

  Slot* slot_for(int fd);
  bool register_fd(int fd, Kind kind, uint32_t interest);
  void set_interest(int fd, uint32_t interest);
  void dispatch(int timeout_ms);

  int epoll_fd_ = -1;
  std::vector<Slot> slots_;
  std::vector<int> timer_fds_;
  std::vector<std::function<void()>> idle_hooks_;
  bool stopping_ = false;
};

}  // namespace voxal
