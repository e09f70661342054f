// The client dispatcher, caller identification, change tracking, and the
// commands that work inside a book: READABOOK, contacts, categories, updates.
#include "server/client/commands.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "server/client/command_context.h"
#include "server/client/commands_internal.h"
#include "server/client/notify.h"
#include "server/client/wire.h"
#include "server/core/event_log.h"
#include "server/core/status.h"
#include "server/core/text.h"
#include "server/storage/abook.h"
#include "server/storage/abook_cache.h"

namespace voxal {

// Each lookup depends on the one before it. The installation comes from the request's path, then
// the logon is looked up by handle inside that installation's name. On failure the status is
// returned at once and later Caller fields keep their defaults. The logon is touched, and the
// administrator flag read, only after both lookups succeed.
int identify_caller(Request& request, const char* handle, Caller& caller) {
  caller.installation = find_installation(request.installation_path);
  if (caller.installation == nullptr) return kStatusInvalidTarget;
  caller.logon = find_logon(caller.installation->szName, handle);
  if (caller.logon == nullptr) return kStatusNotLoggedOn;
  touch_logon(caller.logon, caller.installation);
  caller.admin = caller.logon->bSysAdmin != 0;
  return 0;
}

// Returns a negative value when no contact in the book carries the ID; every caller here tests the
// result with < 0.
int find_contact_index(const AbookData& book, int32_t id) { return find_contact_position(book, id); }

namespace {

// CardDAV revisions for the contacts a command changed or removed. A stamp
// lost to memory exhaustion is caught by the next save's re-hash.
template <class IdAt>
void stamp_contacts(AbookData& book, size_t count, IdAt id_at, bool deleted) {
  // The ID list is built by calling id_at for indexes 0 to count-1. The try block covers both that
  // allocation and the stamping call. A failure is only logged and never changes the command's
  // result. For example, count 3 logs 12 bytes.
  try {
    std::vector<int32_t> ids(count);
    for (size_t index = 0; index < count; ++index) ids[index] = id_at(index);
    if (deleted) {
      dav_stamp_deleted(book, ids);
    } else {
      dav_stamp_changed(book, ids);
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("stamp_contacts", static_cast<long long>(count * sizeof(int32_t)));
  }
}

// The header as the book file and READABOOK carry it: counts from memory.
BookHeader current_header(const AbookData& book) {
  // Starts from the stored header and overwrites the three counts with the live container sizes,
  // so the counts sent always match the arrays that follow.
  BookHeader header = book.header;
  header.nContacts = static_cast<int32_t>(book.contacts.size());
  header.nCategories = static_cast<int32_t>(book.categories.size());
  header.nPermEntries = static_cast<int32_t>(book.perms.size());
  return header;
}

// Returns the advanced pointer so writes can be chained. The memcpy is skipped for zero bytes, so
// the data() pointer of an empty container is never handed to it.
char* put(char* out, const void* bytes, size_t size) {
  if (size > 0) std::memcpy(out, bytes, size);
  return out + size;
}

// Sums note and extra lengths over every contact. readabook_data_size uses it so the buffer
// matches exactly the text bytes that write_readabook_data emits.
size_t texts_size(const AbookData& book) {
  size_t size = 0;
  for (const ContactTexts& texts : book.texts) size += texts.note.size() + texts.extra.size();
  return size;
}

// Records, then their notes, then their extra blocks, for the given indexes.
template <class Indexes>
char* put_contacts(char* out, const AbookData& book, const Indexes& indexes) {
  // Three passes over the same indexes give the layout: all records, then all notes, then all
  // extras, in one order. The indexes are positions in book.contacts, and book.texts is indexed in
  // parallel with it.
  for (size_t index : indexes) out = put(out, &book.contacts[index], sizeof(AbItem));
  for (size_t index : indexes) out = put(out, book.texts[index].note.data(), book.texts[index].note.size());
  for (size_t index : indexes) out = put(out, book.texts[index].extra.data(), book.texts[index].extra.size());
  return out;
}

// A copy of one record plus pointers into the request's message for its note and extra block. The
// pointers are valid only while the request's message buffer lives.
struct ContactInMessage {
  AbItem item;
  const char* note;
  const char* extra;
};

// The records of an ADDCONTACT or EDITCONTACT message with their texts.
FallibleVector<ContactInMessage> contacts_of_message(const Request& request) {
  // Expects the message to hold count records after kContactListMinimum, followed by every note
  // and then every extra block, as checked before dispatch. Nothing here bounds-checks these
  // offsets. resize can throw std::bad_alloc, and both callers catch it.
  FallibleVector<ContactInMessage> contacts;
  const char* message = request.client_header;
  const int32_t count = read_le32(message + kRequestHeaderSize + offsetof(ContactListHead, nContacts));
  contacts.resize(static_cast<size_t>(count));
  const char* records = message + kContactListMinimum;
  const char* texts = records + static_cast<size_t>(count) * sizeof(AbItem);
  // Notes lie back to back in record order. For example, nNoteLen 5 and 3 with nExtraLen 2 and 0
  // put note 0 at texts+0, note 1 at +5, extra 0 at +8 and extra 1 at +10.
  for (int32_t index = 0; index < count; ++index) {
    ContactInMessage& contact = contacts[static_cast<size_t>(index)];
    std::memcpy(&contact.item, records + static_cast<size_t>(index) * sizeof(AbItem), sizeof(AbItem));
    contact.note = texts;
    texts += contact.item.nNoteLen;
  }
  // The second pass starts where the last note ended, so the extras follow all the notes rather
  // than alternating with them.
  for (ContactInMessage& contact : contacts) {
    contact.extra = texts;
    texts += contact.item.nExtraLen;
  }
  return contacts;
}

// Opens the book named in the payload after checking the caller's level.
int open_book_for(Request& request, const char* handle, const char* book_name, int minimum, Caller& caller,
                  AbookData*& book, int* permission = nullptr) {
  // Order matters: identify the caller, look up the level, report it through permission if
  // requested, then check it. The level is reported even when the check then fails. An
  // administrator passes whatever the level, and the book is opened only after the check.
  if (int status = identify_caller(request, handle, caller); status != 0) return status;
  const int level = get_book_permission(caller.installation, caller.logon, book_name);
  if (permission != nullptr) *permission = level;
  if (!caller.admin && level < minimum) return kStatusNoPermission;
  book = AddAbook(caller.installation->szName, book_name, false, nullptr);
  return book == nullptr ? kStatusInvalidAbook : 0;
}

bool contains_comma(const char* name) { return std::strchr(name, ',') != nullptr; }

// Categories are found for editing and deleting by their exact name.
int find_category_exactly(const FallibleVector<CategoryEntry>& list, const char* name) {
  // strncmp is bounded by kCategoryNameSize, so a name that fills the field without a terminator
  // still compares. Returns the first exact byte match, or -1.
  for (size_t position = 0; position < list.size(); ++position) {
    if (std::strncmp(list[position].szName, name, kCategoryNameSize) == 0) return static_cast<int>(position);
  }
  return -1;
}

// A new category name: no comma (36), not yet in the list (37).
int check_new_category(const FallibleVector<CategoryEntry>& list, const char* name, int except_index = -1) {
  // The comma check comes first, so a name that is both comma-bearing and duplicate reports 36.
  // except_index is passed on to find_category; edit_category_entry passes there the index of the
  // entry being renamed.
  if (contains_comma(name)) return kStatusCategoryComma;
  if (find_category(list, name, except_index) >= 0) return kStatusCategoryExists;
  return 0;
}

// Renames a book or global category: found by its exact old name (31).
int edit_category_entry(FallibleVector<CategoryEntry>& list, const EditCategoryPayload& payload) {
  // Validation happens before anything changes, so a rejected rename leaves the list untouched.
  // The name field is zeroed before copying so no bytes of a longer old name survive. Marking the
  // list dirty is left to the caller.
  const int index = find_category_exactly(list, payload.szOldName);
  if (index < 0) return kStatusUnknownCategory;
  if (int status = check_new_category(list, payload.szName, index); status != 0) return status;
  CategoryEntry& entry = list[static_cast<size_t>(index)];
  std::memset(entry.szName, 0, sizeof entry.szName);
  copy_field(entry.szName, payload.szName);
  entry.bDisplayed = payload.bDisplayed;
  return 0;
}

// This username is what every contact write stamps into szModifiedBy.
const char* caller_name(const Caller& caller) { return caller.logon->block.szUsername; }

}  // namespace

// Counts the same parts in the same order that write_readabook_data writes them. For example, 2
// book categories, 1 global, 3 contacts and 14 text bytes give sizeof(ReadAbookHead) +
// 3*sizeof(CategoryEntry) + 3*sizeof(AbItem) + 14.
size_t readabook_data_size(const AbookData& book, const Installation& installation) {
  return sizeof(ReadAbookHead) + sizeof(CategoryEntry) * (book.categories.size() + installation.global_cats.size()) +
         sizeof(AbItem) * book.contacts.size() + texts_size(book);
}

// out must hold readabook_data_size bytes. magic and the reserved bytes are copied from the book's
// file head, and nVersion is always 5.
void write_readabook_data(const AbookData& book, const Installation& installation, int32_t permission, char* out) {
  ReadAbookHead head{};
  std::memcpy(head.magic, book.head.magic, sizeof head.magic);
  std::memcpy(head.reserved, &book.head.reserved0, sizeof head.reserved);
  head.nVersion = 5;
  head.header = current_header(book);
  head.nPermission = permission;
  head.nGlobalCats = static_cast<int32_t>(installation.global_cats.size());
  out = put(out, &head, sizeof head);
  out = put(out, book.categories.data(), book.categories.size() * sizeof(CategoryEntry));
  out = put(out, installation.global_cats.data(), installation.global_cats.size() * sizeof(CategoryEntry));
  // The records lie in one array already: one copy.
  out = put(out, book.contacts.data(), book.contacts.size() * sizeof(AbItem));
  // All notes first, then all extras, in contact order, because texts is kept parallel to
  // contacts.
  for (const ContactTexts& texts : book.texts) out = put(out, texts.note.data(), texts.note.size());
  for (const ContactTexts& texts : book.texts) out = put(out, texts.extra.data(), texts.extra.size());
}

// Returns false only when the buffer cannot be sized. On success the buffer is filled in place
// through out.data().
bool build_readabook_data(const AbookData& book, const Installation& installation, int permission, ByteVector& out) {
  try {
    out.resize(readabook_data_size(book, installation));
  } catch (const std::bad_alloc&) {
    return false;
  }
  write_readabook_data(book, installation, permission, out.data());
  return true;
}

// Needs view permission unless the caller is an administrator. Reading a book makes it the logon's
// current book, which GETUPDATES later requires. The reading also resets that logon's pending
// changes, since the answer is a full snapshot.
int execute_cmd_readabook(Request& request) {
  BookPayload payload = read_payload<BookPayload>(request);
  LogCommand("Read Address Book: %s : %s", request.installation_path, payload.szAbookName);
  Caller caller;
  AbookData* book = nullptr;
  int permission = 0;
  if (int status = open_book_for(request, payload.szLogonHandle, payload.szAbookName, kPermView, caller, book,
                                 &permission);
      status != 0) {
    return status;
  }
  LogonHandle& logon = *caller.logon;
  copy_field(logon.szAbookName, payload.szAbookName);
  logon.nPermission = permission;
  logon.modified.clear();
  logon.deleted.clear();
  logon.bCatsChanged = 0;
  logon.bGCatsChanged = 0;
  // The reset and dirty mark happen before the answer is allocated, so they stand even when
  // allocation fails with kStatusInternalError.
  caller.installation->bDirty = true;

  ClientResult result(request);
  if (!result.allocate(readabook_data_size(*book, *caller.installation), "execute_cmd_readabook")) {
    return kStatusInternalError;
  }
  write_readabook_data(*book, *caller.installation, permission, result.data());
  // misc 1 goes into the answer header; GETUPDATES sends 0.
  return result.send(1);
}

// Needs add permission. New IDs continue from the header's nLastID. For example, nLastID 41 and
// three records give IDs 42, 43 and 44, leave nLastID at 44, and answer with misc 42.
int execute_cmd_addcontact(Request& request) {
  ContactListHead head = read_payload<ContactListHead>(request);
  LogCommand("Add Contact: %s : %s", request.installation_path, head.szAbookName);
  Caller caller;
  AbookData* book = nullptr;
  if (int status = open_book_for(request, head.szLogonHandle, head.szAbookName, kPermAdd, caller, book); status != 0) {
    return status;
  }
  FallibleVector<ContactInMessage> contacts;
  try {
    contacts = contacts_of_message(request);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("Add Contact", static_cast<long long>(head.nContacts) * static_cast<long long>(sizeof(AbItem)));
    return kStatusInternalError;
  }
  const int32_t first_id = book->header.nLastID + 1;
  const ContactTime now = contact_time_now();
  try {
    // Both parallel containers are grown for the whole batch before any record is added, so a
    // failure here returns with the book unchanged.
    book->contacts.reserve(book->contacts.size() + contacts.size());
    book->texts.reserve(book->texts.size() + contacts.size());
  } catch (const std::bad_alloc&) {
    LogAllocFailure("Add Contact", static_cast<long long>((book->contacts.size() + contacts.size()) * sizeof(AbItem)));
    return kStatusInternalError;
  }
  for (const ContactInMessage& contact : contacts) {
    // The label only names the failure in append_contact's logging and differs when the record
    // carries an extra block.
    const char* label = contact.item.nExtraLen > 0 ? "Add Contact 2p5" : "Add Contact 2";
    // The ID is set before the record joins the book, so the ID index sees it.
    AbItem item = contact.item;
    item.nID = book->header.nLastID + 1;
    // On failure the records already appended stay, with nLastID covering them, and the book is
    // marked dirty so they are saved.
    if (!append_contact(*book, item, contact.note, static_cast<size_t>(contact.item.nNoteLen), contact.extra,
                        static_cast<size_t>(contact.item.nExtraLen), label)) {
      book->bDirty = true;
      return kStatusInternalError;
    }
    // nLastID moves only after a successful append, so IDs stay consecutive from first_id.
    ++book->header.nLastID;
    AbItem& stored = book->contacts.back();
    // Times and modifier are set on the book's copy after appending, replacing whatever the client
    // sent. The field is zeroed first so copy_field leaves no stale bytes.
    stored.stCreated = stored.stModified = now;
    std::memset(stored.szModifiedBy, 0, sizeof stored.szModifiedBy);
    copy_field(stored.szModifiedBy, caller_name(caller));
  }
  book->bDirty = true;
  // The IDs can be rebuilt from first_id because the loop assigned them consecutively.
  stamp_contacts(*book, contacts.size(), [&](size_t index) { return first_id + static_cast<int32_t>(index); }, false);
  bool out_of_memory = false;
  // The flag is shared across every session track_change visits. Once one add fails, the loops for
  // the remaining sessions do nothing.
  track_change(*caller.installation, caller.logon, head.szAbookName, [&](LogonHandle& logon) {
    for (size_t index = 0; index < contacts.size() && !out_of_memory; ++index) {
      out_of_memory = !logon.modified.add(first_id + static_cast<int32_t>(index));
    }
  });
  // The book has already changed and been stamped; only the answer reports the failure.
  if (out_of_memory) {
    LogAllocFailure("Add Contact 3", static_cast<long long>(contacts.size() * sizeof(int32_t)));
    return kStatusInternalError;
  }
  // The client derives the new IDs as first_id to first_id plus count minus one.
  return SendSuccessResponse(request, nullptr, 0, first_id);
}

int execute_cmd_editcontact(Request& request) {
  ContactListHead head = read_payload<ContactListHead>(request);
  LogCommand("Edit Contact: %s : %s", request.installation_path, head.szAbookName);
  Caller caller;
  AbookData* book = nullptr;
  if (int status = open_book_for(request, head.szLogonHandle, head.szAbookName, kPermEdit, caller, book); status != 0) {
    return status;
  }
  FallibleVector<ContactInMessage> contacts;
  try {
    contacts = contacts_of_message(request);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("Edit Contact", static_cast<long long>(head.nContacts) * static_cast<long long>(sizeof(AbItem)));
    return kStatusInternalError;
  }
  // Every ID is checked before anything changes, so one unknown ID rejects the whole batch with
  // the book untouched.
  for (const ContactInMessage& contact : contacts) {
    if (find_contact_index(*book, contact.item.nID) < 0) {
      LogEvent("Editing unknown contact: ID %d in %s", contact.item.nID, head.szAbookName);
      return kStatusUnknownContact;
    }
  }
  const ContactTime now = contact_time_now();
  for (const ContactInMessage& contact : contacts) {
    // Cannot be negative here: the first pass found every ID, and nothing in this loop removes
    // contacts.
    const size_t index = static_cast<size_t>(find_contact_index(*book, contact.item.nID));
    ContactTexts& texts = book->texts[index];
    // A zero or negative nNoteLen stores a single NUL byte, so the stored nNoteLen then becomes 1.
    const size_t note_length = contact.item.nNoteLen > 0 ? static_cast<size_t>(contact.item.nNoteLen) : 0;
    try {
      if (note_length == 0) {
        texts.note.assign(1, '\0');
      } else {
        texts.note.assign(contact.note, contact.note + note_length);
      }
    } catch (const std::bad_alloc&) {
      LogAllocFailure("Edit Contact", static_cast<long long>(note_length));
      book->bDirty = true;
      return kStatusInternalError;
    }
    try {
      texts.extra.assign(contact.extra, contact.extra + contact.item.nExtraLen);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("Edit Contact 2p5", static_cast<long long>(contact.item.nExtraLen));
      book->bDirty = true;
      return kStatusInternalError;
    }
    AbItem& stored = book->contacts[index];
    // The whole record is replaced by the client's, including stCreated. The lengths are then
    // recomputed from the stored texts, the two address fields are cleared, and the server's time
    // and modifier are set.
    stored = contact.item;
    stored.nNoteLen = static_cast<int32_t>(texts.note.size());
    stored.nExtraLen = static_cast<int32_t>(texts.extra.size());
    stored.note_address = stored.extra_address = 0;
    stored.stModified = now;
    std::memset(stored.szModifiedBy, 0, sizeof stored.szModifiedBy);
    copy_field(stored.szModifiedBy, caller_name(caller));
  }
  book->bDirty = true;
  // The stamped and tracked IDs are the ones in the message.
  stamp_contacts(*book, contacts.size(), [&](size_t index) { return contacts[index].item.nID; }, false);
  bool out_of_memory = false;
  track_change(*caller.installation, caller.logon, head.szAbookName, [&](LogonHandle& logon) {
    // Unlike ADDCONTACT, every ID is tried for every session; |= keeps any failure.
    for (const ContactInMessage& contact : contacts) out_of_memory |= !logon.modified.add(contact.item.nID);
  });
  if (out_of_memory) {
    LogAllocFailure("Edit Contact 2", static_cast<long long>(sizeof(int32_t)));
    return kStatusInternalError;
  }
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Needs edit permission. The IDs follow kContactListMinimum as 4-byte little-endian values.
int execute_cmd_deletecontact(Request& request) {
  ContactListHead head = read_payload<ContactListHead>(request);
  LogCommand("Delete Contact: %s : %s", request.installation_path, head.szAbookName);
  Caller caller;
  AbookData* book = nullptr;
  if (int status = open_book_for(request, head.szLogonHandle, head.szAbookName, kPermEdit, caller, book); status != 0) {
    return status;
  }
  const char* ids = request.client_header + kContactListMinimum;
  const int32_t count = head.nContacts;
  // Every ID is verified before any removal, so an unknown ID leaves the book untouched.
  for (int32_t index = 0; index < count; ++index) {
    const int32_t id = read_le32(ids + 4 * static_cast<size_t>(index));
    if (find_contact_index(*book, id) < 0) {
      LogEvent("Deleting unknown contact: ID %d in %s", id, head.szAbookName);
      return kStatusUnknownContact;
    }
  }
  for (int32_t index = 0; index < count; ++index) {
    // The position is looked up again for each ID because removal shifts later positions. The >= 0
    // test skips a duplicate ID whose contact the earlier occurrence already removed.
    const int position = find_contact_index(*book, read_le32(ids + 4 * static_cast<size_t>(index)));
    if (position >= 0) remove_contact(*book, static_cast<size_t>(position));
  }
  book->bDirty = true;
  stamp_contacts(*book, static_cast<size_t>(count), [&](size_t index) { return read_le32(ids + 4 * index); }, true);
  bool out_of_memory = false;
  // Each session gets the ID as deleted and loses it from modified, so the ID is only pending as a
  // deletion.
  track_change(*caller.installation, caller.logon, head.szAbookName, [&](LogonHandle& logon) {
    for (int32_t index = 0; index < count; ++index) {
      const int32_t id = read_le32(ids + 4 * static_cast<size_t>(index));
      out_of_memory |= !logon.deleted.add(id);
      logon.modified.remove(id);
    }
  });
  if (out_of_memory) {
    LogAllocFailure("Delete Contact", static_cast<long long>(sizeof(int32_t)));
    return kStatusInternalError;
  }
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Book categories need admin permission on the book, or an administrator caller. The name is
// checked before anything changes, and the entry is zero-initialised so the name field is padded
// with zeros.
int execute_cmd_addcategory(Request& request) {
  CategoryPayload payload = read_payload<CategoryPayload>(request);
  LogCommand("Add Category: %s : %s", request.installation_path, payload.szAbookName);
  Caller caller;
  AbookData* book = nullptr;
  if (int status = open_book_for(request, payload.szLogonHandle, payload.szAbookName, kPermAdmin, caller, book);
      status != 0) {
    return status;
  }
  if (int status = check_new_category(book->categories, payload.szName); status != 0) return status;
  CategoryEntry entry{};
  copy_field(entry.szName, payload.szName);
  entry.bDisplayed = payload.bDisplayed;
  try {
    book->categories.push_back(entry);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("Add Category", static_cast<long long>((book->categories.size() + 1) * sizeof entry));
    book->categories.clear();
    book->bDirty = true;
    return kStatusInternalError;
  }
  book->bDirty = true;
  record_book_categories_changed(*caller.installation, caller.logon, payload.szAbookName, {});
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Renaming also rewrites the category text of every contact that named the old category. Those
// contacts' IDs are collected for stamping and tracking.
int execute_cmd_editcategory(Request& request) {
  EditCategoryPayload payload = read_payload<EditCategoryPayload>(request);
  LogCommand("Edit Category: %s : %s", request.installation_path, payload.szAbookName);
  Caller caller;
  AbookData* book = nullptr;
  if (int status = open_book_for(request, payload.szLogonHandle, payload.szAbookName, kPermAdmin, caller, book);
      status != 0) {
    return status;
  }
  if (int status = edit_category_entry(book->categories, payload); status != 0) return status;

  FallibleVector<int32_t> rewritten;
  for (AbItem& contact : book->contacts) {
    // Only contacts whose text rename_category_in_text reports as changed are collected.
    if (!rename_category_in_text(contact.szCategories, payload.szOldName, payload.szName)) continue;
    try {
      rewritten.push_back(contact.nID);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("Edit Category 2", static_cast<long long>((rewritten.size() + 1) * sizeof(int32_t)));
      book->bDirty = true;
      return kStatusInternalError;
    }
  }
  book->bDirty = true;
  stamp_contacts(*book, rewritten.size(), [&](size_t index) { return rewritten[index]; }, false);
  bool out_of_memory = false;
  // Every session gets bCatsChanged. If an add fails, that session's modified list is emptied and
  // its loop stops, but later sessions still run.
  track_change(*caller.installation, caller.logon, payload.szAbookName, [&](LogonHandle& logon) {
    logon.bCatsChanged = 1;
    for (int32_t id : rewritten) {
      if (!logon.modified.add(id)) {
        logon.modified.clear();
        out_of_memory = true;
        break;
      }
    }
  });
  if (out_of_memory) {
    LogAllocFailure("Edit Category 3", static_cast<long long>(sizeof(int32_t)));
    return kStatusInternalError;
  }
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Only the list entry is removed; contacts' category texts are not touched here.
int execute_cmd_deletecategory(Request& request) {
  DeleteCategoryPayload payload = read_payload<DeleteCategoryPayload>(request);
  LogCommand("Delete Category: %s : %s", request.installation_path, payload.szAbookName);
  Caller caller;
  AbookData* book = nullptr;
  if (int status = open_book_for(request, payload.szLogonHandle, payload.szAbookName, kPermAdmin, caller, book);
      status != 0) {
    return status;
  }
  const int index = find_category_exactly(book->categories, payload.szName);
  if (index < 0) return kStatusUnknownCategory;
  book->categories.erase(book->categories.begin() + index);
  book->bDirty = true;
  record_book_categories_changed(*caller.installation, caller.logon, payload.szAbookName, {});
  return SendSuccessResponse(request, nullptr, 0, 0);
}

namespace {
// Global categories are tracked per installation, not per book.
void global_categories_changed(const Caller& caller) {
  record_global_categories_changed(*caller.installation, caller.logon);
}
}  // namespace

// Global categories need the administrator flag; book permissions play no part. The command is
// logged before the payload is read.
int execute_cmd_addglobalcategory(Request& request) {
  LogCommand("Add Global Category: %s", request.installation_path);
  CategoryPayload payload = read_payload<CategoryPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!caller.admin) return kStatusNoPermission;
  Installation& installation = *caller.installation;
  if (int status = check_new_category(installation.global_cats, payload.szName); status != 0) return status;
  CategoryEntry entry{};
  copy_field(entry.szName, payload.szName);
  entry.bDisplayed = payload.bDisplayed;
  if (!add_global_category(installation, entry, "Add Global Category")) {
    installation.global_cats.clear();
    installation.bDirty = true;
    return kStatusInternalError;
  }
  global_categories_changed(caller);
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Unlike the book-category rename, contacts' category texts are not rewritten here.
int execute_cmd_editglobalcategory(Request& request) {
  LogCommand("Edit Global Category: %s", request.installation_path);
  EditCategoryPayload payload = read_payload<EditCategoryPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!caller.admin) return kStatusNoPermission;
  Installation& installation = *caller.installation;
  if (int status = edit_category_entry(installation.global_cats, payload); status != 0) return status;
  installation.bDirty = true;
  global_categories_changed(caller);
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Found by exact name, then removed by index through delete_global_category.
int execute_cmd_deleteglobalcategory(Request& request) {
  LogCommand("Delete Global Category: %s", request.installation_path);
  DeleteCategoryPayload payload = read_payload<DeleteCategoryPayload>(request);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  if (!caller.admin) return kStatusNoPermission;
  Installation& installation = *caller.installation;
  const int index = find_category_exactly(installation.global_cats, payload.szName);
  if (index < 0) return kStatusUnknownCategory;
  delete_global_category(installation, static_cast<size_t>(index));
  installation.bDirty = true;
  global_categories_changed(caller);
  return SendSuccessResponse(request, nullptr, 0, 0);
}

// Updates are only given for the logon's current book, which READABOOK set. The names are compared
// case-insensitively within kBookNameSize. Permission is checked again, since it may have changed
// since the book was read.
int execute_cmd_getupdates(Request& request) {
  BookPayload payload = read_payload<BookPayload>(request);
  LogCommand("Getting Updates: %s : %s", request.installation_path, payload.szAbookName);
  Caller caller;
  if (int status = identify_caller(request, payload.szLogonHandle, caller); status != 0) return status;
  LogonHandle& logon = *caller.logon;
  if (strncasecmp(logon.szAbookName, payload.szAbookName, kBookNameSize) != 0) return kStatusWrongUpdateBook;
  const int permission = get_book_permission(caller.installation, caller.logon, payload.szAbookName);
  if (!caller.admin && permission < kPermView) return kStatusNoPermission;
  AbookData* book = AddAbook(caller.installation->szName, payload.szAbookName, false, nullptr);
  if (book == nullptr) return kStatusInvalidAbook;
  Installation& installation = *caller.installation;

  // Pair each pending ID with its contact; IDs whose contact is gone drop out.
  FallibleVector<size_t> modified;
  try {
    modified.reserve(logon.modified.size());
    logon.modified.retain([&](int32_t id) {
      const int position = find_contact_index(*book, id);
      if (position < 0) return false;
      modified.push_back(static_cast<size_t>(position));
      return true;
    });
  } catch (const std::bad_alloc&) {
    LogAllocFailure("execute_cmd_getupdates 1", static_cast<long long>(logon.modified.size() * sizeof(size_t)));
    return kStatusInternalError;
  }

  // Categories are sent only when flagged. Otherwise their counts are 0 and none of their bytes
  // follow.
  GetUpdatesHead head{};
  head.nDeleted = static_cast<int32_t>(logon.deleted.size());
  head.nModified = static_cast<int32_t>(modified.size());
  head.bCatsChanged = logon.bCatsChanged ? 1 : 0;
  head.bGCatsChanged = logon.bGCatsChanged ? 1 : 0;
  head.nAbookCats = head.bCatsChanged ? static_cast<int32_t>(book->categories.size()) : 0;
  head.nGlobalCats = head.bGCatsChanged ? static_cast<int32_t>(installation.global_cats.size()) : 0;
  head.nPermission = permission;
  head.bSysAdmin = logon.bSysAdmin;
  // The size covers: head, 4 bytes per deleted ID, any categories, and each modified record with
  // its texts. For example, 2 deleted IDs and one contact with a 6-byte note give sizeof head + 8
  // + sizeof(AbItem) + 6.
  size_t size = sizeof head + 4 * logon.deleted.size() + sizeof(CategoryEntry) * (head.nAbookCats + head.nGlobalCats);
  for (size_t index : modified) {
    size += sizeof(AbItem) + book->texts[index].note.size() + book->texts[index].extra.size();
  }
  ClientResult result(request);
  if (!result.allocate(size, "execute_cmd_getupdates")) return kStatusInternalError;
  // Layout: head, deleted IDs, modified records, their notes, their extras, book categories,
  // global categories.
  char* out = put(result.data(), &head, sizeof head);
  out = put(out, logon.deleted.ids().data(), 4 * logon.deleted.size());
  out = put_contacts(out, *book, modified);
  if (head.bCatsChanged) out = put(out, book->categories.data(), sizeof(CategoryEntry) * book->categories.size());
  if (head.bGCatsChanged) put(out, installation.global_cats.data(), sizeof(CategoryEntry) * installation.global_cats.size());

  // The logon's pending changes are cleared after sending whatever sent returns. The installation
  // is marked dirty so the cleared state is kept.
  const int sent = result.send(0);
  logon.modified.clear();
  logon.deleted.clear();
  logon.bCatsChanged = 0;
  logon.bGCatsChanged = 0;
  installation.bDirty = true;
  return sent;
}

// Dispatches on the command code of the validated message. An unknown code returns
// kStatusUnknownCommand, and each handler's 0 or status code is returned unchanged.
int execute_client_command(Request& request) {
  switch (client_command_code(request)) {
    case VOXAL_CMD_LOGON: return execute_cmd_logon(request);
    case VOXAL_CMD_LOGOFF: return execute_cmd_logoff(request);
    case VOXAL_CMD_READUSERS: return execute_cmd_readusers(request);
    case VOXAL_CMD_ADDUSER: return execute_cmd_adduser(request);
    case VOXAL_CMD_EDITUSER: return execute_cmd_edituser(request);
    case VOXAL_CMD_DELETEUSER: return execute_cmd_deleteuser(request);
    case VOXAL_CMD_GETPERMISSIONS: return execute_cmd_getpermissions(request);
    case VOXAL_CMD_SETPERMISSIONS: return execute_cmd_setpermissions(request);
    case VOXAL_CMD_NEWABOOK: return execute_cmd_newabook(request);
    case VOXAL_CMD_LISTABOOKS: return execute_cmd_listabooks(request);
    case VOXAL_CMD_EDITABOOK: return execute_cmd_editabook(request);
    case VOXAL_CMD_DELETEABOOK: return execute_cmd_deleteabook(request);
    case VOXAL_CMD_READABOOK: return execute_cmd_readabook(request);
    case VOXAL_CMD_ADDCONTACT: return execute_cmd_addcontact(request);
    case VOXAL_CMD_EDITCONTACT: return execute_cmd_editcontact(request);
    case VOXAL_CMD_DELETECONTACT: return execute_cmd_deletecontact(request);
    case VOXAL_CMD_ADDCATEGORY: return execute_cmd_addcategory(request);
    case VOXAL_CMD_EDITCATEGORY: return execute_cmd_editcategory(request);
    case VOXAL_CMD_DELETECATEGORY: return execute_cmd_deletecategory(request);
    case VOXAL_CMD_ADDGLOBALCATEGORY: return execute_cmd_addglobalcategory(request);
    case VOXAL_CMD_EDITGLOBALCATEGORY: return execute_cmd_editglobalcategory(request);
    case VOXAL_CMD_DELETEGLOBALCATEGORY: return execute_cmd_deleteglobalcategory(request);
    case VOXAL_CMD_GETUPDATES: return execute_cmd_getupdates(request);
    default: return kStatusUnknownCommand;
  }
}

}  // namespace voxal
