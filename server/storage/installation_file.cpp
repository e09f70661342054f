/*
 * Loads and saves an installation's voxal.kbs. The file holds a fixed header, then nGlobalCats
 * category entries and nUsers user entries, then nLogons stored logons, each followed by its
 * modified and deleted IDs as 4-byte integers. Reading takes the whole file into memory and walks
 * it with a Cursor, so every count is checked against the bytes left before anything is allocated.
 * Categories and users are built in a scratch record and moved into the caller's record only after
 * every logon has been read. Logons go into the shared logon table as they are read and are
 * discarded again on any failure. Writing emits the same layout as version 2, scrambling passwords
 * only in copies, and checks that the number of logons walked matches the count put in the header.
 */
#include "server/storage/installation_file.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "server/storage/logons.h"
#include "server/core/event_log.h"
#include "server/core/file_util.h"

namespace voxal {

namespace {

// Reads fixed parts out of a file held in memory; a read past the end is a
// short read, exactly as it would be from the file itself.
class Cursor {
 public:
  // Reads start at offset 0. The position advances only on success, so a failed read leaves it
  // where it was.
  Cursor(const char* data, size_t size) : data_(data), size_(size) {}
  // Cannot underflow, because position_ only grows by counts already checked against remaining().
  size_t remaining() const { return size_ - position_; }
  bool read(void* dest, size_t count) {
    // A short read copies nothing at all, so callers reject the file rather than use a partly
    // filled struct.
    if (count > remaining()) return false;
    if (count == 0) return true;  // dest may be the null data() of an empty vector
    memcpy(dest, data_ + position_, count);
    position_ += count;
    return true;
  }

 private:
  const char* data_;
  size_t size_;
  size_t position_ = 0;
};

// Copies only the settings fields of the header; the counts are not kept, since the vectors' sizes
// carry them. The area code is cut to the record's field and given a NUL in its last byte, so a
// file without one cannot make the record's text run on.
void header_to_record(const KbsHeader& header, Installation& record) {
  record.nBookQuota = header.nBookQuota;
  record.nExpireMonth = header.nExpireMonth;
  record.nExpireDay = header.nExpireDay;
  record.nExpireYear = header.nExpireYear;
  record.nAnonPermission = header.nAnonPermission;
  record.bAnonSysAdmin = header.bAnonSysAdmin;
  record.nDefaultCountryCode = header.nDefaultCountryCode;
  memcpy(record.szDefaultAreaCode, header.szDefaultAreaCode, sizeof record.szDefaultAreaCode);
  record.szDefaultAreaCode[sizeof record.szDefaultAreaCode - 1] = '\0';
  record.dwFlags = header.dwFlags;
}

// kShort means the file is malformed (a negative count or too few bytes left), and kNoMemory means
// the vector could not grow. Callers log the two cases differently.
enum class EntriesResult { kOk, kShort, kNoMemory };

// Reads count fixed entries into a vector after checking the file holds them.
template <class T>
EntriesResult read_entries(Cursor& cursor, int32_t count, FallibleVector<T>& out) {
  // The product is taken in 64 bits so a count near INT32_MAX cannot wrap. For example, a count of
  // 3 with a 20-byte T needs 60 bytes; with 50 left, the file is short before any allocation is
  // tried.
  if (count < 0 || static_cast<uint64_t>(count) * sizeof(T) > cursor.remaining()) return EntriesResult::kShort;
  try {
    out.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return EntriesResult::kNoMemory;
  }
  // This read cannot fail: the size was checked above, and for a count of 0 Cursor::read returns
  // before touching the possibly null data().
  cursor.read(out.data(), out.size() * sizeof(T));
  return EntriesResult::kOk;
}

// Forces a NUL into the last byte of a fixed text field read from disk, so later string calls stay
// inside the field whatever the file held. size must be at least 1.
void terminate_text(char* text, size_t size) { text[size - 1] = '\0'; }

// Reads a logon's stored pending IDs (count already checked against the file);
// false when memory runs out.
bool read_pending_ids(Cursor& cursor, int32_t count, PendingIds& out) {
  FallibleVector<int32_t> ids;
  try {
    ids.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Four bytes per int32_t ID, as write_installation_file emits them. The caller has already
  // checked that this many bytes remain, so the read cannot come up short.
  cursor.read(ids.data(), ids.size() * 4);
  // The result of assign decides the return value, so a failure there is reported as running out
  // of memory too.
  return out.assign(ids.data(), ids.size());
}

}  // namespace

void scramble_text(char* text, size_t size) {
  // Stops at the first NUL or after size bytes, so the terminator and anything after it stay as
  // they are and the text keeps its length. Applying it twice gives back the input.
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kScrambleMask);
  }
}

bool read_installation_file(Installation& installation, const char* name) {
  char path[kPathSize];
  // A name that fails validation, or that makes too long a path, ends the read without a message.
  if (!build_installation_path(path, name, "voxal.kbs")) return false;
  ByteVector contents;
  switch (read_whole_file(path, contents)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kNoMemory:
      LogAllocFailure("read_kabs_file", 0);
      return false;
    default:
      return false;  // cannot be opened: not an installation, no message
  }
  // From here on every read goes through the in-memory copy; the file is not touched again.
  Cursor cursor(contents.data(), contents.size());
  // Zeroed, so any fields a version 1 header does not carry stay 0 after the shorter read below.
  KbsHeader header{};
  // The first kKbsHeadSize bytes carry the magic and the version, and these decide how much header
  // follows.
  if (!cursor.read(&header, kKbsHeadSize) || memcmp(header.magic, "ka", 2) != 0 ||
      (header.nVersion != 1 && header.nVersion != 2)) {
    LogEvent("Badly formatted voxal.kbs file: %s", path);
    return false;
  }
  const int version = header.nVersion;
  if (version == 2) {
    // The rest of the header is read into the same struct, straight after its first part; its
    // length depends on the version.
    if (!cursor.read(reinterpret_cast<char*>(&header) + kKbsHeadSize, kKbsV2HeaderRest)) {
      LogEvent("Badly formatted voxal.kbs file 2b: %s", path);
      return false;
    }
  } else if (!cursor.read(reinterpret_cast<char*>(&header) + kKbsHeadSize, kKbsV1HeaderRest)) {
    LogEvent("Badly formatted voxal.kbs file 2a: %s", path);
    return false;
  }

  // Categories and users go into a scratch record so that a failure part way leaves the caller's
  // installation as it was.
  Installation fresh;
  switch (read_entries(cursor, header.nGlobalCats, fresh.global_cats)) {
    case EntriesResult::kShort:
      LogEvent("Badly formatted voxal.kbs file 3: %s", path);
      return false;
    case EntriesResult::kNoMemory:
      LogAllocFailure("read_kabs_file categories", static_cast<long long>(header.nGlobalCats) * 20);
      return false;
    case EntriesResult::kOk:
      break;
  }
  for (CategoryEntry& entry : fresh.global_cats) terminate_text(entry.szName, sizeof entry.szName);
  switch (read_entries(cursor, header.nUsers, fresh.users)) {
    case EntriesResult::kShort:
      LogEvent("Badly formatted voxal.kbs file 4: %s", path);
      return false;
    case EntriesResult::kNoMemory:
      LogAllocFailure("read_kabs_file users", static_cast<long long>(header.nUsers) * 76);
      return false;
    case EntriesResult::kOk:
      break;
  }
  for (UserEntry& user : fresh.users) {
    terminate_text(user.szUsername, sizeof user.szUsername);
    terminate_text(user.szPassword, sizeof user.szPassword);
    terminate_text(user.szAreaCode, sizeof user.szAreaCode);
    // Only version 2 files hold scrambled passwords; version 1 passwords are kept as read.
    if (version == 2) scramble_text(user.szPassword, sizeof user.szPassword);
  }

  // Logons go straight into the table; on failure they are taken out again.
  std::vector<LogonHandle*> appended;
  // Logs either an allocation failure (when label is given) or a format message with the path. It
  // then removes every logon appended so far, so a bad file leaves none of its logons in the
  // table.
  auto fail = [&](const char* message, const char* label, long long size) {
    if (label != nullptr) {
      LogAllocFailure(label, size);
    } else {
      LogEvent(message, path);
    }
    for (LogonHandle* logon : appended) discard_logon(logon);
    return false;
  };
  if (header.nLogons < 0) return fail("Badly formatted voxal.kbs file 5: %s", nullptr, 0);
  for (int32_t i = 0; i < header.nLogons; ++i) {
    StoredLogon stored;
    if (!cursor.read(&stored, sizeof stored)) return fail("Badly formatted voxal.kbs file 5: %s", nullptr, 0);
    // Each logon enters the shared table at once and is recorded in appended so that fail can take
    // it out again.
    LogonHandle* logon = new_logon();
    if (logon == nullptr) return fail(nullptr, "read_kabs_file logons", sizeof(LogonHandle));
    appended.push_back(logon);
    memcpy(logon->szLogonHandle, stored.szLogonHandle, sizeof logon->szLogonHandle);
    logon->block = stored.block;
    logon->nPermission = stored.nPermission;
    logon->bSysAdmin = stored.bSysAdmin;
    memcpy(logon->szInstallation, stored.szInstallation, sizeof logon->szInstallation);
    memcpy(logon->szAbookName, stored.szAbookName, sizeof logon->szAbookName);
    logon->stLogonTime = stored.stLogonTime;
    logon->stLastAccess = stored.stLastAccess;
    logon->bCatsChanged = stored.bCatsChanged;
    logon->bGCatsChanged = stored.bGCatsChanged;
    terminate_text(logon->szLogonHandle, sizeof logon->szLogonHandle);
    terminate_text(logon->block.szUsername, sizeof logon->block.szUsername);
    terminate_text(logon->block.szPassword, sizeof logon->block.szPassword);
    terminate_text(logon->block.szClientIP, sizeof logon->block.szClientIP);
    terminate_text(logon->szInstallation, sizeof logon->szInstallation);
    terminate_text(logon->szAbookName, sizeof logon->szAbookName);
    if (version == 2) scramble_text(logon->block.szPassword, sizeof logon->block.szPassword);
    // Checked before read_pending_ids allocates, so a negative or huge count in a damaged file is
    // rejected as malformed instead of being tried as an allocation. The multiplication is 64-bit
    // and cannot wrap.
    if (stored.nModified < 0 || static_cast<uint64_t>(stored.nModified) * 4 > cursor.remaining()) {
      return fail("Badly formatted voxal.kbs file 6: %s", nullptr, 0);
    }
    if (!read_pending_ids(cursor, stored.nModified, logon->modified)) {
      return fail(nullptr, "read_kabs_file users 2", static_cast<long long>(stored.nModified) * 4);
    }
    if (stored.nDeleted < 0 || static_cast<uint64_t>(stored.nDeleted) * 4 > cursor.remaining()) {
      return fail("Badly formatted voxal.kbs file 7: %s", nullptr, 0);
    }
    if (!read_pending_ids(cursor, stored.nDeleted, logon->deleted)) {
      return fail(nullptr, "read_kabs_file users 3", static_cast<long long>(stored.nDeleted) * 4);
    }
  }

  // Reached only when every part of the file was read; only now is the caller's record changed.
  header_to_record(header, installation);
  installation.global_cats = std::move(fresh.global_cats);
  installation.users = std::move(fresh.users);
  // Whatever version was read, the record is held as version 2, the only format
  // write_installation_file produces.
  installation.nVersion = 2;
  // Freshly loaded, the record matches its file, so nothing needs writing.
  installation.bDirty = false;
  return true;
}

bool write_installation_file(Installation& installation) {
  // A clean record needs no save and counts as success.
  if (!installation.bDirty) return true;
  char path[kPathSize];
  if (!build_installation_path(path, installation.szName, "voxal.kbs")) return false;
  AtomicFile file;
  if (!file.open(path)) {
    LogEvent("Failed to open data file for saving: %s", path);
    return false;
  }
  KbsHeader header{};
  memcpy(header.magic, "ka", 2);
  header.nVersion = 2;
  // The magic and version go out first; the rest of the header is written once the counts are
  // filled in.
  if (!file.write(&header, kKbsHeadSize)) {
    LogEvent("Failed to write to data file (1): %s", path);
    return false;
  }
  // Counted before the walk below. The header promises this many logon records, so the walk must
  // produce exactly this number.
  const int logons = count_logons(installation.szName);
  header.nGlobalCats = static_cast<int32_t>(installation.global_cats.size());
  header.nUsers = static_cast<int32_t>(installation.users.size());
  header.nBookQuota = installation.nBookQuota;
  header.nExpireMonth = installation.nExpireMonth;
  header.nExpireDay = installation.nExpireDay;
  header.nExpireYear = installation.nExpireYear;
  header.nAnonPermission = installation.nAnonPermission;
  header.bAnonSysAdmin = installation.bAnonSysAdmin;
  header.nLogons = logons;
  header.nDefaultCountryCode = installation.nDefaultCountryCode;
  memcpy(header.szDefaultAreaCode, installation.szDefaultAreaCode, sizeof header.szDefaultAreaCode);
  header.dwFlags = installation.dwFlags;
  if (!file.write(reinterpret_cast<const char*>(&header) + kKbsHeadSize, kKbsV2HeaderRest)) {
    LogEvent("Failed to write to data file (2): %s", path);
    return false;
  }
  // Skipped when empty, so no write is made from the data() of an empty vector.
  if (!installation.global_cats.empty() &&
      !file.write(installation.global_cats.data(), installation.global_cats.size() * sizeof(CategoryEntry))) {
    LogEvent("Failed to write to data file (3): %s", path);
    return false;
  }
  // Scrambled copies are written so that memory keeps the clear passwords
  // whatever happens.
  for (const UserEntry& user : installation.users) {
    UserEntry scrambled = user;
    scramble_text(scrambled.szPassword, sizeof scrambled.szPassword);
    if (!file.write(&scrambled, sizeof scrambled)) {
      LogEvent("Failed to write to data file (4): %s", path);
      return false;
    }
  }
  int written = 0;
  for (LogonHandle* logon = first_logon(installation.szName); logon != nullptr;
       logon = next_logon(installation.szName, logon)) {
    // Zeroed first, so padding and fields not set below are written as zeros.
    StoredLogon stored{};
    memcpy(stored.szLogonHandle, logon->szLogonHandle, sizeof stored.szLogonHandle);
    stored.block = logon->block;
    // As with users, only the stored copy is scrambled; the live logon keeps its clear password.
    scramble_text(stored.block.szPassword, sizeof stored.block.szPassword);
    stored.nPermission = logon->nPermission;
    stored.bSysAdmin = logon->bSysAdmin;
    memcpy(stored.szInstallation, logon->szInstallation, sizeof stored.szInstallation);
    memcpy(stored.szAbookName, logon->szAbookName, sizeof stored.szAbookName);
    stored.stLogonTime = logon->stLogonTime;
    stored.stLastAccess = logon->stLastAccess;
    stored.nModified = static_cast<int32_t>(logon->modified.size());
    stored.nDeleted = static_cast<int32_t>(logon->deleted.size());
    stored.bCatsChanged = logon->bCatsChanged;
    stored.bGCatsChanged = logon->bGCatsChanged;
    if (!file.write(&stored, sizeof stored)) {
      LogEvent("Failed to write to data file (5): %s", path);
      return false;
    }
    // Each ID list is written as 4 bytes per entry, right after its logon record, matching the
    // order read_installation_file expects.
    if (!logon->modified.empty() && !file.write(logon->modified.ids().data(), logon->modified.size() * 4)) {
      LogEvent("Failed to write to data file (6): %s", path);
      return false;
    }
    if (!logon->deleted.empty() && !file.write(logon->deleted.ids().data(), logon->deleted.size() * 4)) {
      LogEvent("Failed to write to data file (7): %s", path);
      return false;
    }
    ++written;
  }
  // A header count that differs from the records written would not read back as written, so the
  // save stops before commit.
  if (written != logons) {
    LogEvent("Failed to write to data file (8): %s", path);
    return false;
  }
  // Only a successful commit replaces the data file. Every earlier return leaves bDirty set, so a
  // later save tries again.
  if (!file.commit()) {
    LogEvent("Failed to replace data file: %s", path);
    return false;
  }
  installation.bDirty = false;
  return true;
}

}  // namespace voxal
