// Knocks: a burst of changes knocks each destination at most twice (one in
// flight, one queued), and a later change knocks again.
#include <gtest/gtest.h>

#include "server/client/notify.h"
#include "server/core/text.h"
#include "tests/support/console_fixture.h"
#include "tests/support/notification_listener.h"

namespace voxal::test {
namespace {

class KnockTest : public ConsoleTest {};

LogonBlock block_for(int port) {
  LogonBlock block{};
  copy_field(block.szUsername, "anna");
  copy_field(block.szClientIP, "127.0.0.1");
  block.nPort = port;
  block.bWantsNotices = 1;
  block.dwKestoVersion = 0x00090000;
  return block;
}

TEST_F(KnockTest, ManyChangesDoNotMakeManyKnocks) {
  ASSERT_TRUE(start_server());
  testing::NotificationListener first;
  testing::NotificationListener second;
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  for (int change = 0; change < 500; ++change) NotifyUser(block_for(first.port()));
  NotifyUser(block_for(second.port()));
  ASSERT_TRUE(pump_until([&] { return first.knocks() == 2 && second.knocks() == 1; }));
  EXPECT_TRUE(pump_until([] { return knocks_in_flight() == 0; }));
  EXPECT_TRUE(first.stays_at(2)) << "the burst knocked " << first.knocks() << " times";
  EXPECT_EQ(first.bad_knocks(), 0);

  // Once the burst is over, the next change knocks again.
  NotifyUser(block_for(first.port()));
  EXPECT_TRUE(pump_until([&] { return first.knocks() == 3; }));
}

}  // namespace
}  // namespace voxal::test
