// Desktop-client requests per second against the real server over loopback,
// one request per connection: LOGON followed by LISTABOOKS and READABOOK of
// a 100-contact book; and EDITCONTACT while five other sessions have the book
// open, counted until every one of their knocks has arrived.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/desktop_client.h"
#include "tests/support/notification_listener.h"
#include "tests/support/server_process.h"

using namespace voxal;
using namespace voxal::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kBookContacts = 100;
constexpr int kReadRounds = 400;   // LOGON + LISTABOOKS + READABOOK each
constexpr int kEdits = 1000;
constexpr int kWatchers = 5;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) std::fprintf(stderr, "failed: %s %s\n", what, detail.c_str());
  return ok;
}

}  // namespace

int main() {
  ServerProcess server;
  if (!check(server.start(), "starting the server", server.output())) return 1;
  const int port = server.port();

  DesktopClient admin(port);
  if (!check(admin.logon().ok(), "administrator logon")) return 1;
  if (!check(admin.new_abook("Hundred").ok(), "NEWABOOK")) return 1;
  std::vector<Contact> contacts;
  for (int i = 0; i < kBookContacts; ++i)
    contacts.push_back(make_contact("First" + std::to_string(i), "Last", "a short note about this contact"));
  Response added = admin.add_contacts("Hundred", contacts);
  if (!check(added.ok(), "ADDCONTACT", added.describe())) return 1;
  if (!check(admin.add_user("reader", "pw", kPermView).ok(), "ADDUSER")) return 1;

  // LOGON, LISTABOOKS, READABOOK: the named user's new logon replaces the
  // previous one, so the logon table stays the same size throughout.
  size_t read_bytes = 0;
  auto start = SteadyClock::now();
  for (int round = 0; round < kReadRounds; ++round) {
    DesktopClient reader(port);
    auto logon = reader.logon("reader", "pw");
    auto books = reader.list_abooks();
    auto book = reader.read_abook("Hundred");
    if (!check(logon.ok() && books.ok() && book.ok() && book.value.contacts.size() == kBookContacts,
               "read round", book.describe()))
      return 1;
    read_bytes += book.response.data.size();
  }
  const double read_seconds = seconds_since(start);

  // EDITCONTACT with five watching sessions, each knocked once per edit.
  std::vector<std::unique_ptr<NotificationListener>> ports;
  std::vector<std::unique_ptr<DesktopClient>> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    const std::string name = "watcher" + std::to_string(i);
    if (!check(admin.add_user(name, "pw", kPermEdit).ok(), "ADDUSER watcher")) return 1;
    ports.push_back(std::make_unique<NotificationListener>());
    watchers.push_back(std::make_unique<DesktopClient>(port));
    if (!check(watchers.back()->logon(name, "pw", ports.back()->port(), true).ok(), "watcher logon") ||
        !check(watchers.back()->read_abook("Hundred").ok(), "watcher READABOOK"))
      return 1;
  }
  DesktopClient editor(port);
  if (!check(editor.logon().ok(), "editor logon")) return 1;
  auto book = editor.read_abook("Hundred");
  if (!check(book.ok(), "editor READABOOK")) return 1;
  std::vector<Contact> records = book.value.contacts;
  start = SteadyClock::now();
  for (int edit = 0; edit < kEdits; ++edit) {
    Contact& contact = records[static_cast<size_t>(edit) % records.size()];
    set_text(contact.item.szCompany, "Company " + std::to_string(edit));
    Response answer = editor.edit_contacts("Hundred", {contact});
    if (!check(answer.ok(), "EDITCONTACT", answer.describe())) return 1;
  }
  const double edit_answers_seconds = seconds_since(start);
  bool all_knocks = true;
  for (auto& listener : ports) all_knocks = listener->wait_for(kEdits, 20000) && all_knocks;
  const double edit_seconds = seconds_since(start);
  int knocks = 0;
  for (auto& listener : ports) knocks += listener->knocks();

  std::printf("Loopback, one request per connection (%d-contact book, %d bytes of READABOOK data)\n", kBookContacts,
              static_cast<int>(read_bytes / kReadRounds));
  std::printf("  LOGON+LISTABOOKS+READABOOK: %d rounds in %.2f s = %.0f requests/s (%.0f rounds/s)\n", kReadRounds,
              read_seconds, 3 * kReadRounds / read_seconds, kReadRounds / read_seconds);
  std::printf("  EDITCONTACT with %d watching sessions: %d edits answered in %.2f s = %.0f requests/s\n", kWatchers,
              kEdits, edit_answers_seconds, kEdits / edit_answers_seconds);
  std::printf("    with every knock received (%d of %d): %.2f s = %.0f edits/s\n", knocks, kEdits * kWatchers,
              edit_seconds, kEdits / edit_seconds);
  server.stop();
  return all_knocks ? 0 : 1;
}
