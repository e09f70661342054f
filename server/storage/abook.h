// Address books: the contact record, the open book in memory and the
// "<book>.abk" file (versions 1 to 5 read, 5 written), permission resolution,
// label defaults and the category text of a contact.
#pragma once

#include <cstddef>
#include <cstdint>

#include <unordered_map>

#include "server/core/fallible.h"
#include "server/storage/dav_state.h"
#include "server/storage/layouts.h"
#include "server/storage/web_settings.h"

namespace voxal {

struct Installation;
struct LogonHandle;

// The two variable parts of one contact: its note text (nNoteLen bytes, the
// last a NUL) and its opaque client block (nExtraLen bytes, may be empty).
struct ContactTexts {
  ByteVector note;
  ByteVector extra;
};

// Positions of contacts by nID, as a scan from the start would find them
// (the first contact holding an ID). Contacts appended since the last lookup
// are indexed at the next one; removals keep it up to date.
struct ContactIndex {
  std::unordered_map<int32_t, uint32_t> positions;
  size_t indexed = 0;       // contacts[0, indexed) are in positions
  bool duplicates = false;  // some nID is held twice (a damaged file)
};

// An open book. contacts and texts run in step (texts[i] belongs to
// contacts[i]); change them only through the helpers below. The vectors are
// the truth for the counts: header.nContacts, nCategories and nPermEntries
// are refreshed from them when the book is saved.
struct AbookData {
  char szAbookName[kBookNameSize] = "";
  char szInstallation[kInstallationNameSize] = "";
  BookFileHead head{};
  BookHeader header{};
  // Records are read or copied over in full, so growing the array does not
  // zero it first.
  UninitializedVector<AbItem> contacts;
  FallibleVector<ContactTexts> texts;
  FallibleVector<CategoryEntry> categories;
  FallibleVector<PermEntry> perms;
  WebSettingsData web{};
  DavState dav;
  mutable ContactIndex index;
  bool bDirty = false;
  AbookData* next = nullptr;
  // Set by the book cache: a number no other opening of a book shares, so a
  // reader holding on across events can tell this book from a later one at
  // the same address or of the same name.
  uint64_t open_serial = 0;
  // Streamed answers reading the book; the idle release leaves it open meanwhile.
  int stream_pins = 0;
};

// 1..63 letters, digits or '_'.
bool valid_book_name(const char* name);

// Every text field ends within its width, default slots are in range.
void restore_abitem_invariants(AbItem& item);

// A new empty contact: zero, empty note, no phone countries, shown phones
// 0..3, every date -1. False on memory exhaustion ("initialize_new_abitem").
bool initialize_new_abitem(AbItem& item, ContactTexts& texts);

// Appends a contact with its note (note_length bytes including the NUL; the
// last byte is forced to NUL, 0 means empty) and extra block; sets nNoteLen
// and nExtraLen from them. False (logged with label) on memory exhaustion.
bool append_contact(AbookData& book, const AbItem& item, const char* note, size_t note_length, const void* extra,
                    size_t extra_length, const char* label);
void remove_contact(AbookData& book, size_t index);
// The position of the first contact with nID id, -1 for none.
int find_contact_position(const AbookData& book, int32_t id);
// Contacts were moved or renumbered other than by the helpers above.
void invalidate_contact_index(AbookData& book);

// Label defaults: the built-in texts, overridden by the [labels] settings.
void default_email_label(int slot, char (&out)[kLabelSize]);    // slot 0..2
void default_address_label(int slot, char (&out)[kLabelSize]);  // slot 0..2
void default_phone_label(int slot, char (&out)[kLabelSize]);    // slot 0..11
void default_custom_label(int slot, char (&out)[kLabelSize]);   // slot 0..7
// The default category list ("categorycount", "category%d", "catdisp%d").
bool default_categories(FallibleVector<CategoryEntry>& out, const char* label);

AbookData* CreateNewAbook(Installation* installation, const AbookProperties& properties);
AbookData* OpenAbookFromDisk(Installation* installation, const char* book_name);
// Writes the .abk and then the .wst when the book is dirty; the book turns
// clean only when both were written. True when nothing needed writing.
bool save_abook(AbookData& book);
void delete_abook(Installation* installation, const char* book_name);
// The files a book has besides its .abk (web settings, CardDAV state):
// deleted with the book and moved with a rename, so a new book of an old
// name starts clean. Missing files are no failure; others are logged.
void delete_book_side_files(const char* installation, const char* book_name);
void move_book_side_files(const char* installation, const char* old_name, const char* new_name);
// The books in the installation's folder (not below it), names as on disk.
bool list_abooks(const char* installation, FallibleVector<BookName>& out);

// Permission resolution: the loading form opens the book when needed and
// gives an anonymous logon the book's nNoLogPerms; the peeking form reads
// only the file head, header and permission entries. 0 grants nothing.
int get_book_permission(Installation* installation, const LogonHandle* logon, const char* book_name);
int peek_book_permission(Installation* installation, const LogonHandle* logon, const char* book_name);

// What the level of a caller in a book that is not open depends on, read
// from the head of its file (logged as the peeking form logs).
struct BookPermissions {
  bool readable = false;  // false: every caller gets 0
  int32_t no_logon_permission = 0;
  FallibleVector<PermEntry> entries;  // those that could be read
  bool entries_complete = false;      // false: callers they do not name get 0
};
void peek_book_permissions(const char* installation, const char* book_name, BookPermissions& out);
int resolve_peeked_permission(const Installation* installation, const LogonHandle* logon,
                              const BookPermissions& permissions);

void remove_user_from_books(Installation* installation, const char* username);
void rename_user_in_books(Installation* installation, const char* old_name, const char* new_name);

// --- The category text of a contact ("Business, Personal"). ---
constexpr int kMaxCategoryPieces = 128;  // 255 characters hold at most 128 names
struct CategoryList {
  int count = 0;
  char names[kMaxCategoryPieces][kCategoryNameSize];
};
// Splits at commas: the first 255 characters, each piece trimmed of blanks
// and cut to 15 characters; empty pieces are dropped.
void split_category_text(const char* text, CategoryList& out);
// Joins with ", ": the first piece always, a further one while the text
// stays within 255 characters.
void join_category_text(const CategoryList& list, char (&out)[256]);
// Replaces every piece equal to old_name (without regard to case) by
// new_name and rebuilds the text; false (text untouched) when none matched.
bool rename_category_in_text(char (&text)[256], const char* old_name, const char* new_name);

}  // namespace voxal
