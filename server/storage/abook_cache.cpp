#include "server/storage/abook_cache.h"

#include <strings.h>

#include "server/storage/logons.h"
#include "server/core/event_log.h"
#include "server/storage/installation_file.h"
#include "server/storage/installations.h"
#include "server/storage/storage.h"

namespace voxal {

namespace {

AbookData* table_head = nullptr;
bool housekeeping_requested = false;
uint64_t last_open_serial = 0;

void append_book(AbookData* book) {
  book->next = nullptr;
  book->open_serial = ++last_open_serial;
  AbookData** link = &table_head;
  while (*link != nullptr) link = &(*link)->next;
  *link = book;
}

bool same_name(const char* a, const char* b, size_t size) { return strncasecmp(a, b, size) == 0; }

// True when some logon of the book's installation has it open and used it
// less than the idle limit ago.
bool recently_used(const AbookData& book, const SystemTime& now) {
  for (LogonHandle* logon = first_logon(book.szInstallation); logon != nullptr;
       logon = next_logon(book.szInstallation, logon)) {
    if (!same_name(logon->szAbookName, book.szAbookName, kBookNameSize)) continue;
    int64_t idle = seconds_between(logon->stLastAccess, now);
    if (idle < kIdleSeconds) return true;  // a negative difference counts as recent
  }
  return false;
}

void free_book(AbookData* book) {
  free_web_settings(book->web);
  delete book;
}

void unlink_book(AbookData* book) {
  for (AbookData** link = &table_head; *link != nullptr; link = &(*link)->next) {
    if (*link == book) {
      *link = book->next;
      book->next = nullptr;
      return;
    }
  }
}

}  // namespace

AbookData* find_open_abook(const char* installation, const char* book) {
  for (AbookData* open = table_head; open != nullptr; open = open->next) {
    if (same_name(open->szInstallation, installation, kInstallationNameSize) &&
        same_name(open->szAbookName, book, kBookNameSize)) {
      return open;
    }
  }
  return nullptr;
}

int count_open_abooks(const char* installation) {
  int count = 0;
  for (AbookData* open = table_head; open != nullptr; open = open->next) {
    if (same_name(open->szInstallation, installation, kInstallationNameSize)) ++count;
  }
  return count;
}

AbookData* AddAbook(const char* installation, const char* book, bool create, const AbookProperties* properties) {
  if (AbookData* open = find_open_abook(installation, book)) return open;
  const int open_count = count_open_abooks(installation);
  Installation* record = find_installation(installation);
  if (record == nullptr) {
    LogEvent("Invalid Installation during AddAbook: %s", installation);
    return nullptr;
  }
  if (record->nBookQuota != -1 && open_count >= record->nBookQuota) {
    LogEvent("Quota of open address books reached for %s: %d", installation, open_count);
    return nullptr;
  }
  if (installation_locked(installation)) {
    LogEvent("Installation currently locked: %s", installation);
    return nullptr;
  }
  AbookData* opened = OpenAbookFromDisk(record, book);
  if (opened == nullptr && create && properties != nullptr) opened = CreateNewAbook(record, *properties);
  if (opened != nullptr) append_book(opened);
  return opened;
}

void release_abook(AbookData* book) {
  unlink_book(book);
  // The side file is marked closed with the last save, or on its own.
  book->dav.closing = true;
  if (book->bDirty) {
    save_abook(*book);
  } else {
    dav_close(*book);
  }
  free_book(book);
}

void release_all_abooks() {
  while (table_head != nullptr) release_abook(table_head);
}

void release_abooks_of_installation(const char* installation, bool save) {
  AbookData* book = table_head;
  while (book != nullptr) {
    AbookData* following = book->next;
    if (same_name(book->szInstallation, installation, kInstallationNameSize)) {
      if (save) {
        release_abook(book);
      } else {
        unlink_book(book);
        free_book(book);
      }
    }
    book = following;
  }
}

AbookData* first_open_abook() { return table_head; }

AbookData* next_open_abook(const AbookData* book) { return book == nullptr ? nullptr : book->next; }

void housekeeping_pass() {
  write_dirty_installations();
  for (AbookData* book = table_head; book != nullptr; book = book->next) {
    if (book->bDirty) save_abook(*book);
  }
  const SystemTime now = utc_system_time();
  AbookData* book = table_head;
  while (book != nullptr) {
    AbookData* following = book->next;
    // A locked installation releases every book, streamed-from or not (the
    // stream then ends); otherwise a book being streamed stays.
    const bool locked = installation_locked(book->szInstallation);
    if (locked || (book->stream_pins == 0 && !recently_used(*book, now))) {
      LogCommand("Released Memory: %s : %s", book->szInstallation, book->szAbookName);
      release_abook(book);
    }
    book = following;
  }
}

void request_housekeeping_pass() { housekeeping_requested = true; }

bool take_housekeeping_request() {
  bool requested = housekeeping_requested;
  housekeeping_requested = false;
  return requested;
}

void storage_start() {
  // The default installation is created here when it is missing, which is
  // not a load: its folder is cleaned up before.
  remove_installation_leftovers("/");
  create_installation("/", -1, -1, -1, -1, false);
}

void storage_exit() {
  write_dirty_installations();
  free_all_installations();
  release_all_abooks();
  free_all_logons();
}

}  // namespace voxal
