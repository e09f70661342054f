// Changes to a book reach the other desktop sessions that have it open: the
// changed and deleted contact ids and the category flags wait in each
// session's logon until it fetches them with GETUPDATES, and the session is
// knocked. Every path that changes a book (desktop commands, web pages,
// import, the console) records its change through these functions.
#pragma once

#include <cstdint>
#include <span>
#include <strings.h>

#include "server/storage/installations.h"
#include "server/storage/logons.h"

namespace voxal {

void notify_logon(const LogonHandle& logon);

// Calls visit(logon) for every desktop logon of the installation other than
// except; with a book name, only for those whose open book it is (letter case
// ignored). Each visited logon is knocked and the installation marked dirty.
template <class Visit>
void track_change(Installation& installation, const LogonHandle* except, const char* book, Visit visit) {
  for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
       logon = next_logon(installation.szName, logon)) {
    if (logon == except || !is_desktop_logon(*logon)) continue;
    if (book != nullptr && strncasecmp(logon->szAbookName, book, sizeof logon->szAbookName) != 0) continue;
    visit(*logon);
    notify_logon(*logon);
    installation.bDirty = true;
  }
}

// CardDAV revisions: every contact change gets one (or a tombstone) in the
// open book, whether or not a desktop session watches it. The record_*
// functions below stamp by themselves; paths that walk the sessions with
// track_change call these first. False on memory exhaustion (logged).
bool stamp_contacts_changed(Installation& installation, const char* book, std::span<const int32_t> ids);
bool stamp_contacts_deleted(Installation& installation, const char* book, std::span<const int32_t> ids);
// The book's bShowingPrivate changed: its private contacts appear or vanish.
bool stamp_private_visibility_changed(Installation& installation, const char* book);

// Contacts added or changed in book; false when a session's list could not
// grow (the caller logs it with its own label).
bool record_contacts_changed(Installation& installation, const LogonHandle* except, const char* book,
                             std::span<const int32_t> ids);
// Contacts removed from book: noted as deleted and no longer as changed.
bool record_contacts_deleted(Installation& installation, const LogonHandle* except, const char* book,
                             std::span<const int32_t> ids);
// The book's categories changed; ids are the contacts whose category text
// was rewritten with them (may be empty).
bool record_book_categories_changed(Installation& installation, const LogonHandle* except, const char* book,
                                    std::span<const int32_t> ids);
// The installation's global categories changed: every desktop session is told.
void record_global_categories_changed(Installation& installation, const LogonHandle* except);

}  // namespace voxal
