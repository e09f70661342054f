/*
 * Keeps address books as ".abk" files and works on them in memory. Opening checks the "ab" magic
 * and a version from 1 to 5, then reads the header, permission entries, categories, contact
 * records, and the notes and extra blocks that follow. Before any allocation, BookReader checks
 * each count against the bytes the file still holds. Records from older versions are padded with
 * zeros to the current size, and every text is cut to fit its field. save_abook writes version 5
 * in the same order through ChunkWriter into an AtomicFile, then saves web settings and CardDAV
 * state. Throughout, contacts and texts stay parallel vectors of equal length, and a lazily built
 * map finds contacts by ID.
 */
#include "server/storage/abook.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/storage/logons.h"
#include "server/core/event_log.h"
#include "server/core/file_util.h"
#include "server/core/settings.h"
#include "server/storage/abook_cache.h"
#include "server/storage/book_summaries.h"
#include "server/storage/installations.h"

namespace voxal {

namespace {

// Registry section that holds every label and category default read below.
constexpr const char* kLabelsKey = "labels";

// Built-in names, indexed by slot: 0..2 for email and address, 0..11 for phones. They are used
// when the registry or the caller gives none.
const char* const kEmailLabels[3] = {"Home", "Business", "Other"};
const char* const kAddressLabels[3] = {"Home", "Business", "Other"};
const char* const kPhoneLabels[12] = {"Home",         "Home 2", "Home Fax", "Business", "Business 2", "Business Fax",
                                      "Mobile",       "Car",    "Pager",    "ISDN",     "Telex",      "Radio"};
// Names for the first eight categories only; default_categories gives any further category "<not
// set>" instead.
const char* const kCategoryNames[8] = {"Personal",      "Business",      "Favorites",    "Competition",
                                       "Holiday Cards", "International", "Key Customer", "Suppliers"};

// The registry value name is the pattern with the one-based slot, so "email%d" with slot 0 reads
// "email1". The built-in is passed to the read as its default. With empty_takes_builtin, an empty
// stored value is also replaced by the built-in; without it, an empty value stays empty.
void registry_label(const char* pattern, int slot, const char* builtin, bool empty_takes_builtin,
                    char (&out)[kLabelSize]) {
  char name[32];
  snprintf(name, sizeof name, pattern, slot + 1);
  ReadRegistryString(kLabelsKey, name, out, builtin, sizeof out);
  if (empty_takes_builtin && out[0] == '\0') copy_field(out, sizeof out, builtin);
}

// Reads a file from start to end, refusing reads beyond what it holds, so a
// count that claims more than the file holds fails before any allocation.
class BookReader {
 public:
  // Closes the descriptor even when open() failed after a successful ::open, for example on a
  // non-regular file.
  ~BookReader() {
    if (fd_ >= 0) close(fd_);
  }
  // Only regular files are accepted, so a directory or device with this name fails here.
  bool open(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The size is taken once at open. Every later holds() check compares against this figure, not
    // against the file as it may change.
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
  }
  uint64_t remaining() const { return size_ - position_; }
  // Used before any allocation, so a count read from a damaged header that claims, say, a million
  // records in a 4 KB file is refused instead of allocated.
  bool holds(uint64_t count) const { return count <= remaining(); }
  // Fills the whole count or fails. A read interrupted by a signal is retried, and end of file
  // before count bytes (got == 0) is a failure. The logical position moves only after a full read.
  bool read(void* dest, size_t count) {
    if (!holds(count)) return false;
    char* bytes = static_cast<char*>(dest);
    size_t done = 0;
    while (done < count) {
      ssize_t got = ::read(fd_, bytes + done, count - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    position_ += count;
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Forces a NUL into the last element. A text that filled the whole array loses its last character
// rather than running past the field.
template <class T, size_t N>
void terminate(T (&text)[N]) {
  text[N - 1] = '\0';
}

// Terminates every fixed-size text in the header. This is called after loading, because the file
// bytes are copied straight into the struct.
void terminate_header_texts(BookHeader& header) {
  terminate(header.szBookPassword);
  for (auto& label : header.szEmailLabel) terminate(label);
  for (auto& label : header.szAddressLabel) terminate(label);
  for (auto& label : header.szPhoneLabel) terminate(label);
  for (auto& label : header.szCustomLabel) terminate(label);
}

// A case-sensitive comparison bounded by the username field size, so names do not need a
// terminator within the field.
bool same_user(const char* a, const char* b) { return strncmp(a, b, kUsernameSize) == 0; }

// Permission is decided in this order. No logon gives no_logon_permission. Otherwise the
// installation's anonymous permission applies, replaced by the user's own entry if the user
// exists. When loading_form is set and the username is empty, no_logon_permission applies.
// Finally, a book entry naming the user overrides everything. For example, a user with
// installation permission 2 and a book entry of 1 gets 1.
int resolve_permission(const Installation* installation, const LogonHandle* logon, int no_logon_permission,
                       const FallibleVector<PermEntry>* entries, bool loading_form) {
  if (logon == nullptr) return no_logon_permission;
  int permission = installation->nAnonPermission;
  int user = find_user(*installation, logon->block.szUsername);
  if (user >= 0) permission = installation->users[static_cast<size_t>(user)].nPermission;
  if (loading_form && logon->block.szUsername[0] == '\0') permission = no_logon_permission;
  if (entries != nullptr) {
    for (const PermEntry& entry : *entries) {
      if (same_user(entry.szUsername, logon->block.szUsername)) return entry.nPermission;
    }
  }
  return permission;
}

// The buffer leaves 8 bytes beyond the longest valid book name for the extension and NUL; snprintf
// truncates anything longer.
void book_file_name(const char* book, const char* extension, char (&out)[kBookNameSize + 8]) {
  snprintf(out, sizeof out, "%s%s", book, extension);
}

// Collects output into large pieces so a save costs few system calls.
class ChunkWriter {
 public:
  // Holds a reference, so the AtomicFile must outlive the writer.
  explicit ChunkWriter(AtomicFile& file) : file_(file) {}
  // Keeps the bytes in order. A block of 1 MiB or more first flushes what is buffered and then
  // goes straight to the file. A smaller block that would overflow the buffer flushes first and is
  // then buffered.
  bool write(const void* data, size_t size) {
    if (size == 0) return true;  // data may be the null data() of an empty vector
    if (size >= kChunk) return flush() && file_.write(data, size);
    if (used_ + size > kChunk && !flush()) return false;
    memcpy(buffer_ + used_, data, size);
    used_ += size;
    return true;
  }
  // Empties the buffer even when the write fails, so a failed flush is not retried with the same
  // bytes.
  bool flush() {
    bool ok = used_ == 0 || file_.write(buffer_, used_);
    used_ = 0;
    return ok;
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  AtomicFile& file_;
  // The allocation can fail. ready() reports this, and write() must not be called on a writer that
  // is not ready.
  char* buffer_ = static_cast<char*>(std::malloc(kChunk));
  size_t used_ = 0;

 public:
  ~ChunkWriter() { std::free(buffer_); }
  bool ready() const { return buffer_ != nullptr; }
};

}  // namespace

// Slot must be 0..2, since it indexes the built-in table directly. An empty registry value falls
// back to the built-in.
void default_email_label(int slot, char (&out)[kLabelSize]) {
  registry_label("email%d", slot, kEmailLabels[slot], true, out);
}
void default_address_label(int slot, char (&out)[kLabelSize]) {
  registry_label("address%d", slot, kAddressLabels[slot], true, out);
}
// Slot must be 0..11.
void default_phone_label(int slot, char (&out)[kLabelSize]) {
  registry_label("phone%d", slot, kPhoneLabels[slot], true, out);
}
void default_custom_label(int slot, char (&out)[kLabelSize]) {
  // Builds "Custom" plus a digit, so slot 0 gives "Custom1" and slot 7 gives "Custom8". An empty
  // registry value is kept as it is, so a custom label can be blank.
  const char builtin[kLabelSize] = {'C', 'u', 's', 't', 'o', 'm', static_cast<char>('1' + slot % 8), 0};
  registry_label("custom%d", slot, builtin, false, out);
}

// The category count comes from the registry (default 8), and a negative count becomes 0. Each
// name and its display flag are read by one-based number, for example "category1" and "catdisp1".
// Returns false only when the vector cannot be allocated; the label names the caller in the log.
bool default_categories(FallibleVector<CategoryEntry>& out, const char* label) {
  int count = ReadRegistryInt(kLabelsKey, "categorycount", 8);
  if (count < 0) count = 0;
  try {
    out.assign(static_cast<size_t>(count), CategoryEntry{});
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(count) * static_cast<long long>(sizeof(CategoryEntry)));
    return false;
  }
  for (int i = 0; i < count; ++i) {
    char name[32];
    snprintf(name, sizeof name, "category%d", i + 1);
    ReadRegistryString(kLabelsKey, name, out[static_cast<size_t>(i)].szName, i < 8 ? kCategoryNames[i] : "<not set>",
                       kCategoryNameSize);
    snprintf(name, sizeof name, "catdisp%d", i + 1);
    out[static_cast<size_t>(i)].bDisplayed = ReadRegistryInt(kLabelsKey, name, 1);
  }
  return true;
}

// Accepts 1 to kBookNameSize-1 ASCII letters, digits or underscores. Names are joined into file
// paths, so "a.b", "../x" and "" are refused while "Main_2" passes.
bool valid_book_name(const char* name) {
  size_t length = strnlen(name, kBookNameSize);
  if (length < 1 || length >= static_cast<size_t>(kBookNameSize)) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Makes a record loaded from disk safe to use. Every text is terminated within its field, default
// email and address indexes are kept in 0..2, and each shown-phone slot is kept in 0..11; anything
// out of range becomes 0.
void restore_abitem_invariants(AbItem& item) {
  terminate(item.szLastName);
  terminate(item.szFirstName);
  terminate(item.szMiddleName);
  for (auto& text : item.szEmail) terminate(text);
  for (auto& text : item.szStreet) terminate(text);
  for (auto& text : item.szCity) terminate(text);
  for (auto& text : item.szState) terminate(text);
  for (auto& text : item.szPostalCode) terminate(text);
  for (auto& text : item.szCountry) terminate(text);
  for (auto& text : item.szPhone) terminate(text);
  for (auto& text : item.szPhoneArea) terminate(text);
  terminate(item.szWebPage);
  terminate(item.szCategories);
  terminate(item.szJobTitle);
  terminate(item.szCompany);
  terminate(item.szDepartment);
  terminate(item.szOffice);
  terminate(item.szNickname);
  terminate(item.szSpouse);
  terminate(item.szSkypeName);
  terminate(item.szIMAddress);
  for (auto& text : item.szCustom1to4) terminate(text);
  terminate(item.szModifiedBy);
  for (auto& text : item.szCustom5to8) terminate(text);
  if (item.nDefaultEmail < 0 || item.nDefaultEmail > 2) item.nDefaultEmail = 0;
  if (item.nDefaultAddress < 0 || item.nDefaultAddress > 2) item.nDefaultAddress = 0;
  for (int32_t& slot : item.nShownPhone) {
    if (slot < 0 || slot > 11) slot = 0;
  }
}

// Zeroes the whole record first. The note becomes a single NUL and nNoteLen is set to 1, matching
// what save_abook checks. Phone countries and every birthday and anniversary part start at -1, and
// the first four shown-phone slots show phones 0..3. On allocation failure it returns false with
// the record already zeroed.
bool initialize_new_abitem(AbItem& item, ContactTexts& texts) {
  memset(&item, 0, sizeof item);
  try {
    texts.note.assign(1, '\0');
    texts.extra.clear();
  } catch (const std::bad_alloc&) {
    LogAllocFailure("initialize_new_abitem", 1);
    return false;
  }
  item.nNoteLen = 1;
  for (int32_t& country : item.nPhoneCountry) country = -1;
  for (int i = 0; i < 4; ++i) item.nShownPhone[i] = i;
  item.nBirthMonth = item.nBirthDay = item.nBirthYear = -1;
  item.nAnnivMonth = item.nAnnivDay = item.nAnnivYear = -1;
  return true;
}

// The note is copied with its last byte forced to NUL, so a 5-byte "abcde" is stored as "abcd"
// plus NUL. A null or empty note becomes a single NUL. Extra bytes are copied as they are.
bool append_contact(AbookData& book, const AbItem& item, const char* note, size_t note_length, const void* extra,
                    size_t extra_length, const char* label) {
  try {
    ContactTexts texts;
    if (note_length == 0 || note == nullptr) {
      texts.note.assign(1, '\0');
    } else {
      texts.note.assign(note, note + note_length);
      texts.note.back() = '\0';
    }
    if (extra_length > 0) {
      const char* bytes = static_cast<const char*>(extra);
      texts.extra.assign(bytes, bytes + extra_length);
    }
    // Room in both arrays first, so they can never end up out of step;
    // growth stays geometric.
    if (book.contacts.size() == book.contacts.capacity()) book.contacts.reserve(book.contacts.size() * 2 + 16);
    // Growth example: a full book of 16 contacts reserves 48. Reserving both vectors before either
    // push_back means the pushes need no further allocation.
    if (book.texts.size() == book.texts.capacity()) book.texts.reserve(book.texts.size() * 2 + 16);
    book.contacts.push_back(item);
    book.texts.push_back(std::move(texts));
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(sizeof(AbItem) + note_length + extra_length));
    // If the contact went in but its texts did not, it is taken back out, so both vectors keep the
    // same length.
    if (book.contacts.size() > book.texts.size()) book.contacts.pop_back();
    return false;
  }
  AbItem& stored = book.contacts.back();
  // The stored lengths are taken from the copied texts, not from the caller's note_length, so they
  // always match what save_abook will compare.
  stored.nNoteLen = static_cast<int32_t>(book.texts.back().note.size());
  stored.nExtraLen = static_cast<int32_t>(book.texts.back().extra.size());
  stored.note_address = stored.extra_address = 0;
  return true;
}

// An out-of-range index does nothing. The record and its texts are erased together to keep the
// vectors parallel.
void remove_contact(AbookData& book, size_t index) {
  if (index >= book.contacts.size()) return;
  const int32_t id = book.contacts[index].nID;
  book.contacts.erase(book.contacts.begin() + static_cast<std::ptrdiff_t>(index));
  book.texts.erase(book.texts.begin() + static_cast<std::ptrdiff_t>(index));
  ContactIndex& contact_index = book.index;
  // A position at or past the indexed count was never put in the map, so the map stays valid.
  if (index >= contact_index.indexed) return;
  // With duplicate IDs the map holds only the first position of each ID, so erasing by ID could
  // remove the wrong one. The whole index is dropped instead.
  if (contact_index.duplicates) {
    invalidate_contact_index(book);
    return;
  }
  // The followers moved down one place; the erase above moved as many bytes.
  contact_index.positions.erase(id);
  // Example: with 5 indexed and position 1 removed, the loop re-points the records now at
  // positions 1..3.
  --contact_index.indexed;
  for (size_t position = index; position < contact_index.indexed; ++position) {
    contact_index.positions[book.contacts[position].nID] = static_cast<uint32_t>(position);
  }
}

// Empties the map. The next lookup rebuilds it from position 0.
void invalidate_contact_index(AbookData& book) {
  book.index.positions.clear();
  book.index.indexed = 0;
  book.index.duplicates = false;
}

namespace {

// A linear search that returns the first matching position, or -1. It is the fallback whenever the
// map cannot be trusted or built.
int scan_for_contact(const AbookData& book, int32_t id) {
  for (size_t position = 0; position < book.contacts.size(); ++position) {
    if (book.contacts[position].nID == id) return static_cast<int>(position);
  }
  return -1;
}

// Indexes the contacts appended since the last lookup; false on memory exhaustion.
bool extend_contact_index(const AbookData& book) {
  // The book is const but its index is changed here, so the index acts as a cache beside the
  // records.
  ContactIndex& contact_index = book.index;
  try {
    // More positions indexed than records exist means records were removed without remove_contact,
    // so the map is rebuilt from scratch.
    if (contact_index.indexed > book.contacts.size()) {
      contact_index.positions.clear();
      contact_index.indexed = 0;
      contact_index.duplicates = false;
    }
    if (contact_index.positions.empty()) contact_index.positions.reserve(book.contacts.size());
    for (size_t position = contact_index.indexed; position < book.contacts.size(); ++position) {
      // An ID already in the map keeps its first position, the same answer scan_for_contact would
      // give. The duplicates flag tells remove_contact to drop the map instead of patching it.
      if (!contact_index.positions.emplace(book.contacts[position].nID, static_cast<uint32_t>(position)).second) {
        contact_index.duplicates = true;
      }
      contact_index.indexed = position + 1;
    }
  } catch (const std::bad_alloc&) {
    // A half-built map is discarded so no later lookup trusts it; the caller then searches
    // linearly.
    contact_index.positions.clear();
    contact_index.indexed = 0;
    return false;
  }
  return true;
}

}  // namespace

// Returns the position of the first record with this ID, or -1. The map is brought up to date
// first, and if memory runs out the records are scanned instead.
int find_contact_position(const AbookData& book, int32_t id) {
  if (!extend_contact_index(book)) return scan_for_contact(book, id);
  const auto found = book.index.positions.find(id);
  if (found == book.index.positions.end()) return -1;
  const uint32_t position = found->second;
  // Checks that the map's answer still holds the ID. A record whose nID was changed in place
  // leaves a stale entry that is caught here.
  if (position < book.contacts.size() && book.contacts[position].nID == id) return static_cast<int>(position);
  // A record was renumbered in place: start again from the records.
  book.index.positions.clear();
  book.index.indexed = 0;
  book.index.duplicates = false;
  return scan_for_contact(book, id);
}

// Returns null if the name is invalid, the quota check fails, or memory runs out, and also if
// default categories or the CardDAV generation cannot be set up. Empty email, address and phone
// labels take the built-in names directly, not registry values. Custom labels are copied as given.
// The book is marked dirty and written at once as version 5.
AbookData* CreateNewAbook(Installation* installation, const AbookProperties& properties) {
  if (installation == nullptr || !valid_book_name(properties.szAbookName)) return nullptr;
  if (!check_book_quota(installation->szName)) return nullptr;
  AbookData* book = new (std::nothrow) AbookData();
  if (book == nullptr) {
    LogAllocFailure("CreateNewAbook", static_cast<long long>(sizeof(AbookData)));
    return nullptr;
  }
  copy_field(book->szAbookName, sizeof book->szAbookName, properties.szAbookName);
  copy_field(book->szInstallation, sizeof book->szInstallation, installation->szName);
  memcpy(book->head.magic, "ab", 2);
  book->head.nVersion = 5;
  if (!default_categories(book->categories, "CreateNewAbook 2")) {
    delete book;
    return nullptr;
  }
  BookHeader& header = book->header;
  header.nNoLogPerms = properties.nNoLogPerms;
  header.bWebEnabled = properties.bWebEnabled;
  for (int i = 0; i < 3; ++i) {
    copy_field(header.szEmailLabel[i], kLabelSize, properties.szEmailLabel[i]);
    if (header.szEmailLabel[i][0] == '\0') copy_field(header.szEmailLabel[i], kLabelSize, kEmailLabels[i]);
    copy_field(header.szAddressLabel[i], kLabelSize, properties.szAddressLabel[i]);
    if (header.szAddressLabel[i][0] == '\0') copy_field(header.szAddressLabel[i], kLabelSize, kAddressLabels[i]);
  }
  for (int i = 0; i < 12; ++i) {
    copy_field(header.szPhoneLabel[i], kLabelSize, properties.szPhoneLabel[i]);
    if (header.szPhoneLabel[i][0] == '\0') copy_field(header.szPhoneLabel[i], kLabelSize, kPhoneLabels[i]);
  }
  for (int i = 0; i < 4; ++i) {
    copy_field(header.szCustomLabel[i], kLabelSize, properties.szCustomLabel1to4[i]);
    copy_field(header.szCustomLabel[i + 4], kLabelSize, properties.szCustomLabel5to8[i]);
  }
  header.bShowingPrivate = properties.bShowingPrivate;
  header.bPasswordSet = properties.bPasswordSet;
  copy_field(header.szBookPassword, sizeof header.szBookPassword, properties.szBookPassword);
  header.nCategories = static_cast<int32_t>(book->categories.size());
  initialize_web_settings(book->web);
  if (!dav_start_generation(*book)) {
    delete book;
    return nullptr;
  }
  book->bDirty = true;
  save_abook(*book);
  return book;
}

namespace {

// Reads the notes (and extra blocks) that follow the records: their total
// is checked against the file before anything is allocated.
enum class OpenFailure { kNone, kMessage, kMemory };

// Normalizes each length first: a note is at least 1 byte, and extras count only when with_extras
// is set and the length is not negative. Totals are summed in 64 bits, so many large int32 lengths
// cannot wrap. The two holds() checks only give distinct log messages. Notes and extras are then
// read as one section: all notes in record order, then all extras. For example, with notes of 3
// and 2 bytes, extras start at offset 5.
OpenFailure read_variable_parts(BookReader& reader, AbookData& book, const char* path, bool with_extras) {
  uint64_t note_total = 0;
  uint64_t extra_total = 0;
  for (AbItem& item : book.contacts) {
    item.note_address = item.extra_address = 0;
    if (item.nNoteLen < 1) item.nNoteLen = 1;
    if (!with_extras || item.nExtraLen < 0) item.nExtraLen = 0;
    note_total += static_cast<uint64_t>(item.nNoteLen);
    extra_total += static_cast<uint64_t>(item.nExtraLen);
  }
  if (!reader.holds(note_total)) {
    LogEvent("Unable to open address book file (6): %s", path);
    return OpenFailure::kMessage;
  }
  if (!reader.holds(note_total + extra_total)) {
    LogEvent("Unable to open address book file (6p1): %s", path);
    return OpenFailure::kMessage;
  }
  // Not zero-filled, since the read below overwrites every byte.
  UninitializedVector<char> section;  // read over in full
  try {
    book.texts.resize(book.contacts.size());
    section.resize(static_cast<size_t>(note_total + extra_total));
  } catch (const std::bad_alloc&) {
    LogAllocFailure("OpenAbookFromDisk (6)", static_cast<long long>(note_total + extra_total));
    return OpenFailure::kMemory;
  }
  if (!reader.read(section.data(), section.size())) {
    LogEvent("Unable to open address book file (6): %s", path);
    return OpenFailure::kMessage;
  }
  const char* note = section.data();
  const char* extra = section.data() + note_total;
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    AbItem& item = book.contacts[i];
    size_t note_length = static_cast<size_t>(item.nNoteLen);
    size_t extra_length = static_cast<size_t>(item.nExtraLen);
    try {
      book.texts[i].note.assign(note, note + note_length);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("OpenAbookFromDisk (6)", static_cast<long long>(note_length));
      return OpenFailure::kMemory;
    }
    try {
      if (extra_length > 0) book.texts[i].extra.assign(extra, extra + extra_length);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("OpenAbookFromDisk (6p1)", static_cast<long long>(extra_length));
      return OpenFailure::kMemory;
    }
    // A note without any NUL has its last byte replaced, so later code can treat each note as a C
    // string.
    if (memchr(note, '\0', note_length) == nullptr) {
      book.texts[i].note.back() = '\0';
      LogEvent("Fixed corrupted note field %d: %s", static_cast<int>(i), path);
    }
    note += note_length;
    extra += extra_length;
  }
  return OpenFailure::kNone;
}

// Reads n records of record_size bytes (a prefix of AbItem) into zeroed
// 3468-byte records.
OpenFailure read_records(BookReader& reader, AbookData& book, int32_t count, size_t record_size, const char* path,
                         const char* short_message, const char* label, const char* copy_label) {
  // Rejects a negative count and any count whose records exceed the remaining bytes, before
  // resizing.
  if (count < 0 || !reader.holds(static_cast<uint64_t>(count) * record_size)) {
    LogEvent(short_message, path);
    return OpenFailure::kMessage;
  }
  try {
    book.contacts.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(count) * static_cast<long long>(sizeof(AbItem)));
    return OpenFailure::kMemory;
  }
  // Current-size records are read straight into the vector.
  if (record_size == sizeof(AbItem)) {
    if (!reader.read(book.contacts.data(), book.contacts.size() * sizeof(AbItem))) {
      LogEvent(short_message, path);
      return OpenFailure::kMessage;
    }
    return OpenFailure::kNone;
  }
  // Older records are read into a temporary buffer. The first record_size bytes of each are copied
  // into place and the rest of the record is zeroed, so fields added later start at zero.
  ByteVector old_records;
  try {
    old_records.resize(static_cast<size_t>(count) * record_size);
  } catch (const std::bad_alloc&) {
    LogAllocFailure(copy_label, static_cast<long long>(count) * static_cast<long long>(record_size));
    return OpenFailure::kMemory;
  }
  if (!reader.read(old_records.data(), old_records.size())) {
    LogEvent(short_message, path);
    return OpenFailure::kMessage;
  }
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    char* record = reinterpret_cast<char*>(&book.contacts[i]);
    memcpy(record, old_records.data() + i * record_size, record_size);
    memset(record + record_size, 0, sizeof(AbItem) - record_size);
  }
  return OpenFailure::kNone;
}

// Reads count fixed-size entries straight into out. A negative count or one larger than the
// remaining file fails before resizing.
template <class T>
OpenFailure read_entries(BookReader& reader, int32_t count, FallibleVector<T>& out, const char* path,
                         const char* short_message, const char* label) {
  if (count < 0 || !reader.holds(static_cast<uint64_t>(count) * sizeof(T))) {
    LogEvent(short_message, path);
    return OpenFailure::kMessage;
  }
  try {
    out.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    LogAllocFailure(label, static_cast<long long>(count) * static_cast<long long>(sizeof(T)));
    return OpenFailure::kMemory;
  }
  if (!reader.read(out.data(), out.size() * sizeof(T))) {
    LogEvent(short_message, path);
    return OpenFailure::kMessage;
  }
  return OpenFailure::kNone;
}

// Sets every email, address, phone and custom label from the registry and built-in defaults.
void all_labels_from_defaults(BookHeader& header) {
  for (int i = 0; i < 3; ++i) default_email_label(i, header.szEmailLabel[i]);
  for (int i = 0; i < 3; ++i) default_address_label(i, header.szAddressLabel[i]);
  for (int i = 0; i < 12; ++i) default_phone_label(i, header.szPhoneLabel[i]);
  for (int i = 0; i < 8; ++i) default_custom_label(i, header.szCustomLabel[i]);
}

// Version 1 has a shorter header and no permission or category sections. Categories come from
// defaults, there are no permission entries, anonymous access gets admin permission, and web
// access is enabled. Contacts are numbered 1..n in file order, so nLastID equals the contact
// count, and both timestamps are set to now. Extras are never read for this version.
OpenFailure open_version1(BookReader& reader, AbookData& book, const char* path) {
  BookHeader& header = book.header;
  if (!reader.read(&header, kBookHeaderSizeV1)) {
    LogEvent("Unable to open address book file (11): %s", path);
    return OpenFailure::kMessage;
  }
  if (!default_categories(book.categories, "OpenAbookFromDisk (20)")) return OpenFailure::kMemory;
  header.nCategories = static_cast<int32_t>(book.categories.size());
  header.nPermEntries = 0;
  header.nNoLogPerms = kPermAdmin;
  header.bWebEnabled = 1;
  header.nLastID = header.nContacts;
  all_labels_from_defaults(header);
  OpenFailure failure = read_records(reader, book, header.nContacts, kAbItemSizeV1, path,
                                     "Unable to open address book file (13): %s", "OpenAbookFromDisk (15)",
                                     "OpenAbookFromDisk (13)");
  if (failure != OpenFailure::kNone) return failure;
  const ContactTime now = contact_time_now();
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    AbItem& item = book.contacts[i];
    item.nID = static_cast<int32_t>(i + 1);
    item.stCreated = now;
    item.stModified = now;
  }
  // Version 1 keeps its notes right after the records, like later versions.
  uint64_t note_total = 0;
  for (AbItem& item : book.contacts) {
    if (item.nNoteLen < 1) item.nNoteLen = 1;
    note_total += static_cast<uint64_t>(item.nNoteLen);
  }
  if (!reader.holds(note_total)) {
    LogEvent("Unable to open address book file (14): %s", path);
    return OpenFailure::kMessage;
  }
  return read_variable_parts(reader, book, path, false);
}

}  // namespace

// Returns a newly allocated book or null. A name as long as the field, or with characters
// valid_book_name refuses, is rejected before any path is built. A file that cannot be opened
// returns null without a log entry.
AbookData* OpenAbookFromDisk(Installation* installation, const char* book_name) {
  if (installation == nullptr || strnlen(book_name, kBookNameSize) >= static_cast<size_t>(kBookNameSize)) {
    return nullptr;
  }
  if (!valid_book_name(book_name)) {
    LogEvent("Refused to open address book with an invalid name: %s : %s", installation->szName, book_name);
    return nullptr;
  }
  char file_name[kBookNameSize + 8];
  book_file_name(book_name, ".abk", file_name);
  char path[kPathSize];
  if (!build_installation_path(path, installation->szName, file_name)) {
    LogEvent("Failed to validate address book file for opening: %s : %s", installation->szName, file_name);
    return nullptr;
  }
  BookReader reader;
  if (!reader.open(path)) return nullptr;
  AbookData* book = new (std::nothrow) AbookData();
  if (book == nullptr) {
    LogAllocFailure("OpenAbookFromDisk", static_cast<long long>(sizeof(AbookData)));
    LogEvent("Manually forcing un-used address books to be released");
    request_housekeeping_pass();
    return nullptr;
  }
  // Every failure after allocation goes through here so the partly read book is freed.
  auto fail = [&](OpenFailure failure) -> AbookData* {
    delete book;
    if (failure == OpenFailure::kMemory) {
      LogEvent("Manually forcing un-used address books to be released");
      request_housekeeping_pass();
    }
    return nullptr;
  };
  copy_field(book->szAbookName, sizeof book->szAbookName, book_name);
  copy_field(book->szInstallation, sizeof book->szInstallation, installation->szName);
  BookFileHead& head = book->head;
  // The first 8 bytes hold the magic and the version; the next 8 exist only from version 3.
  if (!reader.read(&head, 8) || memcmp(head.magic, "ab", 2) != 0) {
    LogEvent("Unable to open address book file (1): %s", path);
    return fail(OpenFailure::kMessage);
  }
  const int version = head.nVersion;
  if (version < 1 || version > 5) {
    LogEvent("Unknown version of address book file: %s", path);
    return fail(OpenFailure::kMessage);
  }
  BookHeader& header = book->header;
  OpenFailure failure = OpenFailure::kNone;
  if (version == 1) {
    failure = open_version1(reader, *book, path);
  } else {
    if (version >= 3) {
      if (!reader.read(&head.nProtected, 8)) {
        LogEvent("Unable to open address book file (1.5): %s", path);
        return fail(OpenFailure::kMessage);
      }
      // A nonzero nProtected marks a protected file, which is refused.
      if (head.nProtected != 0) {
        LogEvent("Unable to open address book file (encryption not supported): %s", path);
        return fail(OpenFailure::kMessage);
      }
    }
    // Versions 2 to 4 carry the shorter header without custom labels 5 to 8, so those four come
    // from defaults.
    if (version < 5) {
      if (!reader.read(&header, kBookHeaderSizeV2)) {
        LogEvent("Unable to open address book file (2o): %s", path);
        return fail(OpenFailure::kMessage);
      }
      for (int i = 4; i < 8; ++i) default_custom_label(i, header.szCustomLabel[i]);
    } else if (!reader.read(&header, sizeof header)) {
      LogEvent("Unable to open address book file (2): %s", path);
      return fail(OpenFailure::kMessage);
    }
    // The sections follow in file order, each read only if the one before succeeded: permission
    // entries, categories, records (sized by version), then notes and extras. Extras exist only
    // from version 4.
    failure = read_entries(reader, header.nPermEntries, book->perms, path,
                           "Unable to open address book file (3): %s", "OpenAbookFromDisk (3)");
    if (failure == OpenFailure::kNone) {
      failure = read_entries(reader, header.nCategories, book->categories, path,
                             "Unable to open address book file (4): %s", "OpenAbookFromDisk (4)");
    }
    if (failure == OpenFailure::kNone) {
      if (version == 5) {
        failure = read_records(reader, *book, header.nContacts, sizeof(AbItem), path,
                               "Unable to open address book file (5): %s", "OpenAbookFromDisk (5)", nullptr);
      } else if (version == 4) {
        failure = read_records(reader, *book, header.nContacts, kAbItemSizeV4, path,
                               "Unable to open address book file (5p64): %s", "OpenAbookFromDisk (5)",
                               "OpenAbookFromDisk (5p54)");
      } else {
        failure = read_records(reader, *book, header.nContacts, kAbItemSizeV2, path,
                               "Unable to open address book file (5p6): %s", "OpenAbookFromDisk (5)",
                               "OpenAbookFromDisk (5p5)");
      }
    }
    if (failure == OpenFailure::kNone) failure = read_variable_parts(reader, *book, path, version >= 4);
  }
  if (failure != OpenFailure::kNone) return fail(failure);

  // Later code treats every text as NUL-terminated within its field; a
  // damaged file must not break that.
  terminate_header_texts(header);
  for (CategoryEntry& entry : book->categories) terminate(entry.szName);
  for (PermEntry& entry : book->perms) terminate(entry.szUsername);
  for (AbItem& item : book->contacts) restore_abitem_invariants(item);

  OpenWebSettingsFromDisk(book->web, installation->szName, book_name);
  if (!dav_load(*book)) return fail(OpenFailure::kMemory);
  // A book read from an older version is marked dirty, so the next save rewrites it as version 5.
  // The head is reset to match what save_abook writes.
  if (version < 5) book->bDirty = true;
  head.nVersion = 5;
  head.nProtected = 0;
  head.reserved1 = 0;
  head.reserved0 = 0;
  // Version 1 books are rewritten at once, because this load gave their contacts new IDs and
  // timestamps.
  if (version == 1) save_abook(*book);
  return book;
}

// A clean book returns true without writing. Before the file is touched, the vectors must be
// parallel and every stored note and extra length must match its texts. A mismatch returns false
// and keeps the old file.
bool save_abook(AbookData& book) {
  if (!book.bDirty) return true;
  if (book.contacts.size() != book.texts.size()) {
    LogEvent("NULL address book items: %s", book.szAbookName);
    return false;
  }
  for (size_t i = 0; i < book.contacts.size(); ++i) {
    const AbItem& item = book.contacts[i];
    const ContactTexts& texts = book.texts[i];
    if (item.nNoteLen < 1 || static_cast<size_t>(item.nNoteLen) != texts.note.size() ||
        static_cast<size_t>(std::max(item.nExtraLen, 0)) != texts.extra.size()) {
      LogEvent("NULL address book items: %s", book.szAbookName);
      return false;
    }
  }
  char file_name[kBookNameSize + 8];
  book_file_name(book.szAbookName, ".abk", file_name);
  char path[kPathSize];
  if (!build_installation_path(path, book.szInstallation, file_name)) {
    LogEvent("Failed to validate address book file for writing: %s : %s", book.szInstallation, file_name);
    return false;
  }
  AtomicFile file;
  if (!file.open(path)) {
    LogEvent("Failed to open address book file for writing: %s", path);
    return false;
  }
  ChunkWriter out(file);
  if (!out.ready()) {
    LogAllocFailure("save_abook", 1 << 20);
    return false;
  }
  // The header counts are refreshed from the vectors, so the file always describes what follows
  // it.
  book.header.nContacts = static_cast<int32_t>(book.contacts.size());
  book.header.nCategories = static_cast<int32_t>(book.categories.size());
  book.header.nPermEntries = static_cast<int32_t>(book.perms.size());
  BookFileHead head{};
  memcpy(head.magic, "ab", 2);
  head.nVersion = 5;
  auto step = [&](bool ok, const char* message) {
    if (!ok) LogEvent(message, path);
    return ok;
  };
  // Writes in the order OpenAbookFromDisk reads: head, protection word, header, permissions,
  // categories, records, all notes, then all extras.
  if (!step(out.write(&head, 8), "Unable to save address book file (1): %s")) return false;
  if (!step(out.write(&head.nProtected, 8), "Unable to save address book file (1p5): %s")) return false;
  if (!step(out.write(&book.header, sizeof book.header), "Unable to save address book file (2): %s")) return false;
  if (!step(out.write(book.perms.data(), book.perms.size() * sizeof(PermEntry)),
            "Unable to save address book file (3): %s")) {
    return false;
  }
  if (!step(out.write(book.categories.data(), book.categories.size() * sizeof(CategoryEntry)),
            "Unable to save address book file (4): %s")) {
    return false;
  }
  // The flush belongs to each section, so a write failure is logged with that section's message
  // rather than a later one.
  if (!step(out.write(book.contacts.data(), book.contacts.size() * sizeof(AbItem)) && out.flush(),
            "Unable to save address book file (5): %s")) {
    return false;
  }
  bool notes_ok = true;
  for (const ContactTexts& texts : book.texts) notes_ok = notes_ok && out.write(texts.note.data(), texts.note.size());
  if (!step(notes_ok && out.flush(), "Unable to save address book file (6): %s")) return false;
  bool extras_ok = true;
  for (const ContactTexts& texts : book.texts) {
    if (!texts.extra.empty()) extras_ok = extras_ok && out.write(texts.extra.data(), texts.extra.size());
  }
  if (!step(extras_ok && out.flush(), "Unable to save address book file (7): %s")) return false;
  const bool committed = file.commit();
  // The cached copy is dropped whether or not the replacement succeeded.
  forget_cached_book(book.szInstallation, book.szAbookName);
  if (!committed) {
    LogEvent("Unable to replace address book file: %s", path);
    return false;
  }
  if (!save_web_settings(book)) return false;
  if (!dav_save(book)) return false;
  // Dirty is cleared only after the book file, web settings and CardDAV state have all been saved;
  // any failure leaves the book to be saved again.
  book.bDirty = false;
  return true;
}

// An open copy is released first. The side files are removed only when the name and path are
// valid, but they are removed even if unlinking the book file failed.
void delete_abook(Installation* installation, const char* book_name) {
  if (installation == nullptr) return;
  if (AbookData* open_book = find_open_abook(installation->szName, book_name)) release_abook(open_book);
  char file_name[kBookNameSize + 8];
  char path[kPathSize];
  book_file_name(book_name, ".abk", file_name);
  if (!valid_book_name(book_name) || !build_installation_path(path, installation->szName, file_name)) {
    LogEvent("Failed to validate address book file for deleting: %s : %s", installation->szName, file_name);
    return;
  }
  if (unlink(path) != 0) LogEvent("Unable to delete address book file: %s", path);
  delete_book_side_files(installation->szName, book_name);
}

// Removes the ".wst" and ".dav" files. A file that does not exist is not reported.
void delete_book_side_files(const char* installation, const char* book_name) {
  char file_name[kBookNameSize + 8];
  char path[kPathSize];
  book_file_name(book_name, ".wst", file_name);
  if (!build_installation_path(path, installation, file_name)) {
    LogEvent("Failed to validate web settings file for deleting: %s : %s", installation, file_name);
  } else if (unlink(path) != 0 && errno != ENOENT) {
    LogEvent("Unable to delete web settings file: %s", path);
  }
  book_file_name(book_name, ".dav", file_name);
  if (!build_installation_path(path, installation, file_name)) {
    LogEvent("Failed to validate CardDAV state file for deleting: %s : %s", installation, file_name);
  } else if (unlink(path) != 0 && errno != ENOENT) {
    LogEvent("Unable to delete CardDAV state file: %s", path);
  }
  forget_cached_book(installation, book_name);
}

// Renames both side files to the new book name. A missing file is skipped silently. Cached entries
// for both names are dropped so neither serves stale data.
void move_book_side_files(const char* installation, const char* old_name, const char* new_name) {
  for (const char* extension : {".wst", ".dav"}) {
    char old_file[kBookNameSize + 8];
    char new_file[kBookNameSize + 8];
    char old_path[kPathSize];
    char new_path[kPathSize];
    book_file_name(old_name, extension, old_file);
    book_file_name(new_name, extension, new_file);
    if (!build_installation_path(old_path, installation, old_file) ||
        !build_installation_path(new_path, installation, new_file)) {
      LogEvent("Failed to validate address book side file for moving: %s : %s", installation, old_file);
      continue;
    }
    if (rename(old_path, new_path) != 0 && errno != ENOENT) {
      LogEvent("Unable to move address book side file: %s", old_path);
    }
  }
  forget_cached_book(installation, old_name);
  forget_cached_book(installation, new_name);
}

// Collects names ending in ".abk" in any case, minus the extension, in directory order. "Main.abk"
// gives "Main"; a file named just ".abk" is skipped, and a stem longer than the field is cut to
// fit. On allocation failure the list is emptied and false is returned.
bool list_abooks(const char* installation, FallibleVector<BookName>& out) {
  out.clear();
  char folder[kPathSize];
  if (!build_installation_path(folder, installation, "")) return false;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    size_t length = strlen(entry->d_name);
    if (length <= 4 || strcasecmp(entry->d_name + length - 4, ".abk") != 0) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    BookName name{};
    size_t stem = static_cast<size_t>(strrchr(entry->d_name, '.') - entry->d_name);
    copy_field(name.name, std::min(stem + 1, sizeof name.name), entry->d_name);
    try {
      out.push_back(name);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("Getting Address Book List", static_cast<long long>((out.size() + 1) * sizeof(BookName)));
      out.clear();
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

// Gets the book through AddAbook and resolves permission with the loading-form rule, so a logon
// with an empty username gets the book's no-logon permission. Returns 0 when there is no
// installation or the book is not available.
int get_book_permission(Installation* installation, const LogonHandle* logon, const char* book_name) {
  if (installation == nullptr) return 0;
  AbookData* book = AddAbook(installation->szName, book_name, false, nullptr);
  if (book == nullptr) return 0;
  return resolve_permission(installation, logon, book->header.nNoLogPerms, &book->perms, true);
}

// Reads only the head, header and permission entries, without loading contacts. readable is set
// once the header is in. entries_complete is set only when every entry was read, so a failure
// partway through leaves the entries read so far.
void peek_book_permissions(const char* installation, const char* book_name, BookPermissions& out) {
  out = BookPermissions{};
  char file_name[kBookNameSize + 8];
  char path[kPathSize];
  book_file_name(book_name, ".abk", file_name);
  if (!valid_book_name(book_name) || !build_installation_path(path, installation, file_name)) {
    LogEvent("Failed to validate address book file for getting permission: %s : %s", installation, file_name);
    return;
  }
  BookReader reader;
  if (!reader.open(path)) {
    LogEvent("Failed to open file for reading: %s", path);
    return;
  }
  BookFileHead head{};
  if (!reader.read(&head, 8) || memcmp(head.magic, "ab", 2) != 0 || head.nVersion < 1 || head.nVersion > 5) {
    LogEvent("Unable to open address book file (1a): %s", path);
    return;
  }
  // Version 1 has no permission section, so it reports admin for callers without a logon, the same
  // as open_version1 sets.
  if (head.nVersion == 1) {
    out.readable = true;
    out.no_logon_permission = kPermAdmin;
    out.entries_complete = true;
    return;
  }
  if (head.nVersion >= 3) {
    if (!reader.read(&head.nProtected, 8)) {
      LogEvent("Unable to open address book file (1b): %s", path);
      return;
    }
    if (head.nProtected != 0) {
      LogEvent("Unable to open encrypted address book file (1c): %s", path);
      return;
    }
  }
  BookHeader header{};
  // Versions 2 to 4 use the shorter header; the permission fields read below are within it.
  if (!reader.read(&header, head.nVersion == 5 ? sizeof header : kBookHeaderSizeV2)) {
    LogEvent("Unable to read address book file (2a): %s", path);
    return;
  }
  out.readable = true;
  out.no_logon_permission = header.nNoLogPerms;
  for (int32_t i = 0; i < header.nPermEntries; ++i) {
    PermEntry entry;
    if (!reader.read(&entry, sizeof entry)) {
      LogEvent("Unable to open address book file (3a): %s", path);
      return;
    }
    entry.szUsername[kUsernameSize - 1] = '\0';
    try {
      out.entries.push_back(entry);
    } catch (const std::bad_alloc&) {
      LogAllocFailure("peek_book_permissions", static_cast<long long>((out.entries.size() + 1) * sizeof entry));
      return;
    }
  }
  out.entries_complete = true;
}

// An unreadable book gives 0. A matching entry's permission wins; otherwise the installation-based
// fallback applies, but only if the entry list is complete.
int resolve_peeked_permission(const Installation* installation, const LogonHandle* logon,
                              const BookPermissions& permissions) {
  if (installation == nullptr || !permissions.readable) return 0;
  const int fallback = resolve_permission(installation, logon, permissions.no_logon_permission, nullptr, false);
  if (logon == nullptr) return fallback;
  for (const PermEntry& entry : permissions.entries) {
    if (same_user(entry.szUsername, logon->block.szUsername)) return entry.nPermission;
  }
  // A caller the readable entries do not name would have been named by the
  // unreadable rest, for all we know.
  return permissions.entries_complete ? fallback : 0;
}

// Prefers a book already open and, unlike get_book_permission, never loads one; otherwise it peeks
// at the file. The loading-form rule is not applied here.
int peek_book_permission(Installation* installation, const LogonHandle* logon, const char* book_name) {
  if (installation == nullptr) return 0;
  if (AbookData* book = find_open_abook(installation->szName, book_name)) {
    return resolve_permission(installation, logon, book->header.nNoLogPerms, &book->perms, false);
  }
  BookPermissions permissions;
  peek_book_permissions(installation->szName, book_name, permissions);
  return resolve_peeked_permission(installation, logon, permissions);
}

namespace {

// Loads every book in the installation and marks dirty those the change reports as altered.
// Nothing is saved here.
template <class Change>
void change_books(Installation* installation, Change change) {
  if (installation == nullptr) return;
  FallibleVector<BookName> books;
  if (!list_abooks(installation->szName, books)) return;
  for (const BookName& name : books) {
    AbookData* book = AddAbook(installation->szName, name.name, false, nullptr);
    if (book != nullptr && change(*book)) book->bDirty = true;
  }
}

}  // namespace

// Removes only the first entry naming the user.
void remove_user_from_books(Installation* installation, const char* username) {
  change_books(installation, [&](AbookData& book) {
    for (size_t i = 0; i < book.perms.size(); ++i) {
      if (same_user(book.perms[i].szUsername, username)) {
        book.perms.erase(book.perms.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  });
}

void rename_user_in_books(Installation* installation, const char* old_name, const char* new_name) {
  change_books(installation, [&](AbookData& book) {
    for (PermEntry& entry : book.perms) {
      if (same_user(entry.szUsername, old_name)) {
        // Clears the whole field before copying, so no bytes of a longer old name stay behind in
        // the saved entry.
        memset(entry.szUsername, 0, sizeof entry.szUsername);
        copy_field(entry.szUsername, sizeof entry.szUsername, new_name);
        return true;
      }
    }
    return false;
  });
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Reads at most 255 characters and splits them on commas. Blanks are trimmed from each piece,
// empty pieces are dropped, and each name is cut to kCategoryNameSize-1 characters. Splitting
// stops after kMaxCategoryPieces names. For example, " Home , ,Work" gives "Home" and "Work".
void split_category_text(const char* text, CategoryList& out) {
  out.count = 0;
  size_t length = strnlen(text, 255);
  size_t position = 0;
  while (position < length && is_blank(text[position])) ++position;
  while (position < length && out.count < kMaxCategoryPieces) {
    size_t end = position;
    while (end < length && text[end] != ',') ++end;
    size_t first = position;
    size_t last = end;
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    size_t piece = std::min<size_t>(last - first, kCategoryNameSize - 1);
    if (piece > 0) {
      memcpy(out.names[out.count], text + first, piece);
      out.names[out.count][piece] = '\0';
      ++out.count;
    }
    position = end + 1;
  }
}

// Joins the names with ", " into at most 255 characters. A name that does not fit with its
// separator ends the text, and later names are dropped. Example: at length 250 a 3-character name
// still fits (ending at 255), but a 4-character name does not.
void join_category_text(const CategoryList& list, char (&out)[256]) {
  out[0] = '\0';
  size_t length = 0;
  for (int i = 0; i < list.count; ++i) {
    size_t piece = strlen(list.names[i]);
    if (i > 0) {
      if (length + piece > 253) break;
      memcpy(out + length, ", ", 2);
      length += 2;
    }
    memcpy(out + length, list.names[i], piece);
    length += piece;
    out[length] = '\0';
  }
}

// Renames every piece equal to old_name, ignoring case, and returns true only when the text was
// rewritten. The joined length is counted beforehand, so a longer new name never makes
// join_category_text drop categories.
bool rename_category_in_text(char (&text)[256], const char* old_name, const char* new_name) {
  CategoryList list;
  split_category_text(text, list);
  bool changed = false;
  size_t joined_length = 0;
  for (int i = 0; i < list.count; ++i) {
    if (strncasecmp(list.names[i], old_name, kCategoryNameSize) == 0) {
      copy_field(list.names[i], kCategoryNameSize, new_name);
      changed = true;
    }
    joined_length += strlen(list.names[i]) + (i > 0 ? 2 : 0);
  }
  if (!changed) return false;
  // A longer name must not push the last categories out of the text.
  if (joined_length > 255) {
    LogEvent("Categories would not fit in 255 characters, contact left unchanged: %s", text);
    return false;
  }
  join_category_text(list, text);
  return true;
}

}  // namespace voxal
