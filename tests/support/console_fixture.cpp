/*
 * Sets up console dialog tests by installing a private event loop as the server's current loop and
 * building logons, books and users through the server's own storage calls. SetUp prepares the data
 * folder, starts the loop, remembers the previous loop, installs this one, picks a free HTTP port
 * and starts storage. TearDown undoes this in reverse: it stops the server, restores the previous
 * loop, then tears down the data folder. The port has to be chosen before start_server, which
 * serves on it.
 */
#include "tests/support/console_fixture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "server/core/connection.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/storage/abook_cache.h"
#include "server/storage/storage.h"
#include "tests/support/server_process.h"

namespace voxal::test {

void ConsoleTest::SetUp() {
  DataFolderTest::SetUp();
  ASSERT_TRUE(loop_.init());
  previous_loop_ = current_server_event_loop();
  set_server_event_loop(&loop_);
  settings().http_port = static_cast<uint16_t>(testing::free_port());
  storage_start();
}

void ConsoleTest::TearDown() {
  StopServer();
  restore_server_event_loop(previous_loop_);
  DataFolderTest::TearDown();
}

bool ConsoleTest::start_server() { return StartServer(); }

// done() is checked before any dispatch, so a condition that already holds returns true at once.
// Each round dispatches the ready events and then sleeps 2 ms. The deadline is checked only after
// done() fails, so a late success still counts.
bool ConsoleTest::pump_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop_.dispatch_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Installation& ConsoleTest::installation(const std::string& name) {
  Installation* found = find_installation(name.c_str());
  // A missing installation is created with the same arguments the storage tests use.
  if (found == nullptr) found = create_installation(name.c_str(), -1, -1, -1, -1, false);
  EXPECT_NE(found, nullptr) << name;
  return *found;
}

LogonHandle* ConsoleTest::add_logon(const std::string& installation_name, const std::string& user,
                                    const std::string& book, bool desktop, int notify_port, int level) {
  // Called only for its side effect of making sure the installation exists.
  installation(installation_name);
  LogonHandle* logon = new_logon();
  EXPECT_NE(logon, nullptr);
  EXPECT_TRUE(make_logon_handle(logon));
  copy_field(logon->block.szUsername, user.c_str());
  copy_field(logon->szInstallation, installation_name.c_str());
  copy_field(logon->szAbookName, book.c_str());
  logon->nPermission = level;
  if (desktop) {
    // The value packs 5 into the high 16 bits and 2 into the low ones, giving 327682.
    logon->block.dwKestoVersion = (5u << 16) | 2u;
    copy_field(logon->block.szClientIP, "127.0.0.1");
    logon->block.nPort = notify_port;
    // Notices are wanted only when a port is given.
    logon->block.bWantsNotices = notify_port != 0 ? 1 : 0;
  }
  logon->stLogonTime = utc_system_time();
  logon->stLastAccess = logon->stLogonTime;
  return logon;
}

AbookData* ConsoleTest::add_book(const std::string& installation_name, const std::string& book,
                                 const std::vector<std::string>& contact_categories) {
  installation(installation_name);
  AbookProperties properties{};
  copy_field(properties.szAbookName, book.c_str());
  // Users without a logon get view permission, and web access is turned on.
  properties.nNoLogPerms = kPermView;
  properties.bWebEnabled = 1;
  AbookData* data = AddAbook(installation_name.c_str(), book.c_str(), true, &properties);
  EXPECT_NE(data, nullptr) << book;
  if (data == nullptr) return nullptr;
  // Contacts are numbered from 1 and named Contact1, Contact2 and so on, one for each category
  // text.
  int32_t next_id = 1;
  for (const std::string& categories : contact_categories) {
    AbItem item;
    ContactTexts texts;
    EXPECT_TRUE(initialize_new_abitem(item, texts));
    item.nID = next_id++;
    copy_field(item.szLastName, ("Contact" + std::to_string(item.nID)).c_str());
    copy_field(item.szCategories, categories.c_str());
    EXPECT_TRUE(append_contact(*data, item, nullptr, 0, nullptr, 0, "ConsoleTest::add_book"));
  }
  // The book is marked dirty so that save_abook writes it to disk.
  data->bDirty = true;
  EXPECT_TRUE(save_abook(*data));
  return data;
}

void ConsoleTest::add_user(const std::string& installation_name, const std::string& user, int level) {
  UserEntry entry{};
  copy_field(entry.szUsername, user.c_str());
  copy_field(entry.szPassword, "secret");
  entry.nPermission = level;
  EXPECT_TRUE(voxal::add_user(installation(installation_name), entry, "ConsoleTest::add_user"));
}

bool ConsoleTest::command_count_is(const std::string& text, size_t count) const {
  size_t found = 0;
  // Only exact whole-line matches count, so a count of 0 asserts that the command never appeared.
  for (const std::string& line : sink_.commands) found += line == text ? 1 : 0;
  return found == count;
}

}  // namespace voxal::test
