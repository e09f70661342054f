/*
 * Keeps every logon of every installation in one singly linked list, headed by table_head, in the
 * order new_logon created them. Lookups and walks filter by installation name without regard to
 * letter case. make_logon_handle fills the random hex handle that find_logon later matches. Ending
 * a logon unlinks and frees it, and end_logon also marks its loaded installation dirty. The end_*
 * functions pick logons with a predicate and end them through end_matching, which steps past each
 * logon before ending it.
 */
#include "server/storage/logons.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <openssl/rand.h>
#include <strings.h>

#include "server/core/event_log.h"
#include "server/storage/installations.h"

namespace voxal {

namespace {

// The list owns each LogonHandle from new_logon until discard_logon, end_logon or free_all_logons
// deletes it; nullptr means no logons.
LogonHandle* table_head = nullptr;

// At most 128 bytes are compared and case is ignored, so logons saved under "/Acme" and "/acme"
// belong to the same installation.
bool belongs_to(const LogonHandle& logon, const char* installation) {
  return strncasecmp(logon.szInstallation, installation, kInstallationNameSize) == 0;
}

void unlink_logon(LogonHandle* logon) {
  // Walking the links rather than the nodes lets the head be removed without a special case; a
  // logon not in the list is left untouched.
  for (LogonHandle** link = &table_head; *link != nullptr; link = &(*link)->next) {
    if (*link == logon) {
      *link = logon->next;
      logon->next = nullptr;
      return;
    }
  }
}

// Ends every logon of the installation for which pick answers true, logging
// message (with the user name when it holds %s) for each.
template <class Pick>
void end_matching(const char* installation, Pick pick, const char* message) {
  LogonHandle* logon = first_logon(installation);
  while (logon != nullptr) {
    // Taken before end_logon frees logon; reading logon->next afterwards would touch freed memory.
    LogonHandle* following = next_logon(installation, logon);
    if (pick(*logon)) {
      if (message != nullptr) LogEvent(message, logon->block.szUsername);
      end_logon(logon);
    }
    logon = following;
  }
}

}  // namespace

LogonHandle* new_logon() {
  // On memory exhaustion this returns nullptr and the list is unchanged.
  LogonHandle* logon = new (std::nothrow) LogonHandle();
  if (logon == nullptr) return nullptr;
  // Appending at the tail keeps creation order, at the cost of a walk over all logons.
  LogonHandle** link = &table_head;
  while (*link != nullptr) link = &(*link)->next;
  *link = logon;
  return logon;
}

bool make_logon_handle(LogonHandle* logon) {
  unsigned char random[15];
  if (RAND_bytes(random, sizeof random) != 1) {
    LogEvent("Error: could not create a logon handle");
    return false;
  }
  // Each call writes two hex digits and a terminator that the next call overwrites, so the handle
  // ends after 30 digits; byte 0x0A gives "0A".
  for (size_t i = 0; i < sizeof random; ++i) snprintf(logon->szLogonHandle + 2 * i, 3, "%02X", random[i]);
  return true;
}

LogonHandle* find_logon(const char* installation, const char* handle) {
  for (LogonHandle* logon = table_head; logon != nullptr; logon = logon->next) {
    // The handle is compared case-sensitively, and the installation must match too, so a handle is
    // not found from another installation.
    if (strncmp(logon->szLogonHandle, handle, kLogonHandleSize - 1) == 0 && belongs_to(*logon, installation)) {
      return logon;
    }
  }
  return nullptr;
}

LogonHandle* first_logon(const char* installation) {
  for (LogonHandle* logon = table_head; logon != nullptr; logon = logon->next) {
    if (belongs_to(*logon, installation)) return logon;
  }
  return nullptr;
}

LogonHandle* next_logon(const char* installation, const LogonHandle* logon) {
  if (logon == nullptr) return nullptr;
  for (LogonHandle* candidate = logon->next; candidate != nullptr; candidate = candidate->next) {
    if (belongs_to(*candidate, installation)) return candidate;
  }
  return nullptr;
}

int count_logons(const char* installation) {
  int count = 0;
  for (LogonHandle* logon = first_logon(installation); logon != nullptr; logon = next_logon(installation, logon)) {
    ++count;
  }
  return count;
}

// Unlike end_logon, this does not mark the installation dirty.
void discard_logon(LogonHandle* logon) {
  unlink_logon(logon);
  delete logon;
}

void end_logon(LogonHandle* logon) {
  unlink_logon(logon);
  if (Installation* installation = find_installation(logon->szInstallation)) installation->bDirty = true;
  delete logon;
}

void touch_logon(LogonHandle* logon, Installation* installation) {
  logon->stLastAccess = utc_system_time();
  if (installation != nullptr) installation->bDirty = true;
}

void free_all_logons() {
  while (table_head != nullptr) {
    LogonHandle* logon = table_head;
    table_head = logon->next;
    delete logon;
  }
}

int64_t seconds_between(const SystemTime& earlier, const SystemTime& later) {
  // Both times become 100 ns units; 25,000,000 units divide to 2 seconds (truncated), and the
  // result is negative when later precedes earlier.
  return (system_time_to_100ns(later) - system_time_to_100ns(earlier)) / 10'000'000;
}

void end_replaced_logons(const char* installation, const LogonBlock& incoming) {
  const bool desktop = incoming.dwKestoVersion != 0;
  // A named logon replaces earlier logons of the same user name (byte exact) and the same kind,
  // desktop or not; an anonymous one replaces only anonymous desktop logons that want notices at
  // the same IP and port.
  if (incoming.szUsername[0] != '\0') {
    end_matching(
        installation,
        [&](const LogonHandle& logon) {
          return is_desktop_logon(logon) == desktop &&
                 strncmp(logon.block.szUsername, incoming.szUsername, kUsernameSize) == 0;
        },
        "Logged off %s so new logon could continue");
    return;
  }
  if (!desktop || incoming.bWantsNotices == 0) return;
  end_matching(
      installation,
      [&](const LogonHandle& logon) {
        return logon.block.szUsername[0] == '\0' && logon.block.bWantsNotices != 0 &&
               logon.block.nPort == incoming.nPort &&
               strncmp(logon.block.szClientIP, incoming.szClientIP, sizeof incoming.szClientIP) == 0;
      },
      "Logged off anonymous user using same notification details so new logon could continue");
}

void end_logons_of_user(const char* installation, const char* username) {
  end_matching(
      installation,
      [&](const LogonHandle& logon) { return strncmp(logon.block.szUsername, username, kUsernameSize) == 0; },
      "Logoff of deleted user: %s");
}

void end_logons_of_book(const char* installation, const char* book) {
  end_matching(
      installation,
      [&](const LogonHandle& logon) { return strncasecmp(logon.szAbookName, book, kBookNameSize) == 0; },
      nullptr);
}

// except spares the caller's own logon while every other desktop logon on the book is ended.
void end_desktop_logons_of_book(const char* installation, const char* book, const LogonHandle* except) {
  end_matching(
      installation,
      [&](const LogonHandle& logon) {
        return &logon != except && is_desktop_logon(logon) &&
               strncasecmp(logon.szAbookName, book, kBookNameSize) == 0;
      },
      nullptr);
}

void end_logons_of_installation(const char* installation) {
  end_matching(installation, [](const LogonHandle&) { return true; }, nullptr);
}

}  // namespace voxal
