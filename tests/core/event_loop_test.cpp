// The event loop: events reach the right socket even when a handler closes
// another socket and its descriptor number is reused in the same round.
#include "server/core/event_loop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace voxal {
namespace {

struct Recorded {
  int socket;
  SocketEvent event;
};
std::vector<Recorded> recorded;
EventLoop* loop_under_test = nullptr;
int victim = -1;
int replacement_peer = -1;

void record(int socket, SocketEvent event) { recorded.push_back({socket, event}); }

// On its first event, closes the victim and opens a new socket that is
// likely to get the victim's number, watched with the recording handler.
void close_victim_and_reuse(int socket, SocketEvent event) {
  record(socket, event);
  if (victim < 0) return;
  loop_under_test->forget(victim);
  close(victim);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  replacement_peer = pair[1];
  loop_under_test->watch_connection(pair[0], record);
  recorded.push_back({pair[0], SocketEvent::kAccept});  // marks the replacement's number
  victim = -1;
}

TEST(EventLoopTest, StaleEventsOfAClosedSocketNeverReachItsSuccessor) {
  EventLoop loop;
  ASSERT_TRUE(loop.init());
  loop_under_test = &loop;
  recorded.clear();
  int first[2], second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, second), 0);
  // Both become readable in the same round; whichever comes first closes the other.
  victim = second[0];
  ASSERT_TRUE(loop.watch_connection(first[0], close_victim_and_reuse));
  ASSERT_TRUE(loop.watch_connection(second[0], close_victim_and_reuse));
  ASSERT_EQ(write(first[1], "a", 1), 1);
  ASSERT_EQ(write(second[1], "b", 1), 1);
  loop.dispatch_ready();
  // Exactly one read was delivered, and nothing reached the replacement,
  // whose peer has sent nothing.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].event, SocketEvent::kRead);
  EXPECT_EQ(recorded[1].event, SocketEvent::kAccept);
  close(first[0]);
  close(first[1]);
  close(second[1]);
  close(recorded[1].socket);
  close(replacement_peer);
}

TEST(EventLoopTest, WriteEventsOnlyWhileWantedAndCloseOnHangUp) {
  EventLoop loop;
  ASSERT_TRUE(loop.init());
  recorded.clear();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_TRUE(loop.watch_connection(pair[0], record));
  loop.dispatch_ready();
  EXPECT_TRUE(recorded.empty()) << "a writable socket is not reported unless asked";
  loop.want_write(pair[0], true);
  loop.dispatch_ready();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].event, SocketEvent::kWrite);
  loop.want_write(pair[0], false);
  recorded.clear();
  close(pair[1]);
  loop.dispatch_ready();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.front().event, SocketEvent::kRead) << "data and EOF are read before the close event";
  EXPECT_EQ(recorded.back().event, SocketEvent::kClose);
  close(pair[0]);
}

TEST(EventLoopTest, TimersTickAndIdleHooksRunAfterEachRound) {
  EventLoop loop;
  ASSERT_TRUE(loop.init());
  int ticks = 0;
  int hooks = 0;
  ASSERT_TRUE(loop.add_timer(1, [&] {
    if (++ticks == 3) loop.stop();
  }));
  loop.add_idle_hook([&] { ++hooks; });
  loop.run();  // bounded: the timer stops the loop on its third tick
  EXPECT_EQ(ticks, 3);
  EXPECT_GE(hooks, 3);
}

}  // namespace
}  // namespace voxal
