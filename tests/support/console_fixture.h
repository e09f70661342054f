// A fixture for the console's dialogs: a temporary data folder with the
// default installation, the server's event loop in this thread, and helpers
// that make logons (desktop sessions knock at a loopback listener), books and
// contacts the way the server would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/core/event_loop.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"
#include "server/storage/logons.h"
#include "tests/support/storage_fixture.h"

namespace voxal::test {

class ConsoleTest : public DataFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts serving on a free loopback port (knocks need a running server).
  bool start_server();
  // Runs the event loop until done() or timeout_ms passed.
  bool pump_until(const std::function<bool()>& done, int timeout_ms = 3000);

  Installation& installation(const std::string& name = "/");
  // A logon of user (empty: anonymous) with book open; a desktop session
  // wants notices at notify_port.
  LogonHandle* add_logon(const std::string& installation_name, const std::string& user, const std::string& book,
                         bool desktop, int notify_port = 0, int level = kPermView);
  // A book in the installation, saved to disk, with contacts whose category
  // texts are given.
  AbookData* add_book(const std::string& installation_name, const std::string& book,
                      const std::vector<std::string>& contact_categories = {});
  void add_user(const std::string& installation_name, const std::string& user, int level = kPermView);
  bool command_count_is(const std::string& text, size_t count) const;

  EventLoop loop_;
  EventLoop* previous_loop_ = nullptr;
};

}  // namespace voxal::test
