// Logon records of desktop clients and browsers: one process-wide table,
// named by random handles (15 random bytes as 30 upper-case hex digits),
// stored in each installation's voxal.kbs so logons survive a restart.
// Also the rules that end earlier logons when a new one replaces them.
#pragma once

#include <cstdint>

#include "server/core/clock.h"
#include "server/core/fallible.h"
#include "server/storage/layouts.h"
#include "server/storage/pending_ids.h"

namespace voxal {

struct Installation;

constexpr int kLogonHandleSize = 32;
constexpr int kIdleSeconds = 1200;

struct LogonHandle {
  char szLogonHandle[kLogonHandleSize];
  LogonBlock block;  // szUsername .. bWantsNotices, copied whole for notifications
  int32_t nPermission;
  int32_t bSysAdmin;
  char szInstallation[kInstallationNameSize];
  char szAbookName[kBookNameSize];
  SystemTime stLogonTime;
  SystemTime stLastAccess;
  PendingIds modified;  // contact IDs changed since the session last fetched updates
  PendingIds deleted;   // contact IDs deleted since then
  int32_t bCatsChanged;
  int32_t bGCatsChanged;
  LogonHandle* next;
};

// A browser session has no client version.
inline bool is_desktop_logon(const LogonHandle& logon) { return logon.block.dwKestoVersion != 0; }

// Appends a zeroed record to the tail of the table; nullptr on memory
// exhaustion (the caller logs with its own label).
LogonHandle* new_logon();
// Fills szLogonHandle from OpenSSL's RAND_bytes; false (logged as "Error:
// could not create a logon handle") when the generator fails.
bool make_logon_handle(LogonHandle* logon);
// handle is compared on its first 31 characters, byte for byte; the
// installation without regard to case.
LogonHandle* find_logon(const char* installation, const char* handle);
LogonHandle* first_logon(const char* installation);
LogonHandle* next_logon(const char* installation, const LogonHandle* logon);
int count_logons(const char* installation);
// Unlinks and frees the record and marks its installation dirty.
void end_logon(LogonHandle* logon);
// Unlinks and frees the record without touching its installation (used when
// a data file fails to load half-way).
void discard_logon(LogonHandle* logon);
void touch_logon(LogonHandle* logon, Installation* installation);
void free_all_logons();

// Seconds from earlier to later, both UTC; negative when earlier is later.
int64_t seconds_between(const SystemTime& earlier, const SystemTime& later);

// --- Replacement and bulk ending, called by the command handlers. ---

// Ends the logons that a new logon with this block replaces in the
// installation: a desktop logon with a user name ends that user's desktop
// logons, a browser logon that user's browser logons ("Logged off %s so new
// logon could continue"); an anonymous desktop logon that wants notices ends
// the anonymous logons wanting notices at the same szClientIP and nPort
// (the caller fills szClientIP with the peer address first when it is empty).
void end_replaced_logons(const char* installation, const LogonBlock& incoming);
// A user was deleted: every logon of that user ("Logoff of deleted user: %s").
void end_logons_of_user(const char* installation, const char* username);
// A book was deleted: every logon whose open book it is (name without case).
void end_logons_of_book(const char* installation, const char* book);
// A book got a new name: the desktop logons other than except on the old name.
void end_desktop_logons_of_book(const char* installation, const char* book, const LogonHandle* except);
// An installation was renamed or deleted: all its logons.
void end_logons_of_installation(const char* installation);

}  // namespace voxal
