// Books kept in memory while in use: one open book per (installation, book),
// shared by every request, saved when dirty and released by the housekeeping
// pass once no logon has used it for 1200 seconds.
#pragma once

#include "server/storage/abook.h"

namespace voxal {

// Both names compare without regard to case; never touches the disk.
AbookData* find_open_abook(const char* installation, const char* book);
// The open book, opened from disk when needed, or created (with properties)
// when create is set and no file can be opened. nullptr on failure.
AbookData* AddAbook(const char* installation, const char* book, bool create, const AbookProperties* properties);
// Unlinks, saves when dirty and frees the book.
void release_abook(AbookData* book);
void release_all_abooks();
// Releases every open book of an installation; saved first when save is set.
void release_abooks_of_installation(const char* installation, bool save);
AbookData* first_open_abook();
AbookData* next_open_abook(const AbookData* book);
int count_open_abooks(const char* installation);

// Writes dirty installations and books, then releases books that no recent
// logon has open (and every book of a locked installation). The caller (the
// event loop) dispatches waiting events before calling it.
void housekeeping_pass();
// Asks the event loop for an immediate pass (opening a book ran out of
// memory); the loop polls take_housekeeping_request().
void request_housekeeping_pass();
bool take_housekeeping_request();

}  // namespace voxal
