// The notification port of a simulated desktop client: a loopback listener
// whose thread accepts the server's short connections and counts the
// 16-byte change knocks, so tests can wait (bounded) for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace voxal::testing {

class NotificationListener {
 public:
  // Listens on 127.0.0.1 at a port the kernel picks.
  NotificationListener();
  ~NotificationListener();
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  bool listening() const { return socket_ >= 0; }
  int port() const { return port_; }

  // Connections that carried exactly the 16-byte knock and then closed.
  int knocks() const;
  // Connections that carried anything else (a short, long or wrong message).
  int bad_knocks() const;
  std::string last_bad_bytes() const;
  // Waits until at least count knocks arrived or timeout_ms passed; true
  // when they did.
  bool wait_for(int count, int timeout_ms = 3000) const;
  // Waits quiet_ms and reports whether the count stayed at expected (a
  // knock that was going to come has had time to arrive).
  bool stays_at(int expected, int quiet_ms = 300) const;

 private:
  void run();
  void serve(int connection);

  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int knocks_ = 0;
  int bad_knocks_ = 0;
  std::string last_bad_bytes_;
  std::thread thread_;
};

}  // namespace voxal::testing
