#include "server/storage/dav_state.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>
#include <unordered_set>

#include "server/core/event_log.h"
#include "server/core/file_util.h"
#include "server/core/settings.h"
#include "server/storage/abook.h"
#include "server/storage/installations.h"

namespace voxal {

namespace {

constexpr char kFileMagic[8] = {'v', 'o', 'x', 'a', 'l', 'd', 'a', 'v'};
// Version 2 added the group cards after the tombstones; version 1 files
// are still read.
constexpr uint32_t kFileVersion = 2;
constexpr uint32_t kFirstFileVersion = 1;
constexpr uint32_t kFlagOpen = 1;
constexpr std::string_view kTokenPrefix = "http://voxal.invalid/sync/";

// The side file: this fixed head, the contacts, the tombstones, then the
// 64-bit hash of every byte before it. Integers little-endian; texts as a
// 32-bit length and their bytes.
struct DavFileHead {
  char magic[8];
  uint32_t version;
  uint32_t flags;  // kFlagOpen
  uint8_t book_id[kDavBookIdSize];
  uint64_t generation;
  uint64_t revision;
  uint64_t tombstone_floor;
  uint32_t contact_count;
  uint32_t tombstone_count;
};
static_assert(sizeof(DavFileHead) == 64);
static_assert(offsetof(DavFileHead, book_id) == 16);
static_assert(offsetof(DavFileHead, generation) == 32);
static_assert(offsetof(DavFileHead, contact_count) == 56);

// Contact: nID, kept-line count, revision, hash, card revision (28 bytes),
// then name, UID, card, and per kept line its field (16 bits) and two texts.
// Tombstone: nID, revision (12 bytes), then the name.
// Then (version 2) the group count and per group its revision, name, UID and
// card.

uint64_t rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// Eight bytes at a time; good enough to tell a changed record from an
// unchanged one, and several times faster than a byte-wise hash.
uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = seed ^ (size * 0x9E3779B97F4A7C15ull);
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    h = rotate(h ^ (word * 0x87C37B91114253D5ull), 31) * 0x4CF5AD432745937Full;
  }
  uint64_t tail = 0;
  for (size_t i = 0; at + i < size; ++i) tail |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  h = rotate(h ^ (tail * 0x87C37B91114253D5ull), 31) * 0x4CF5AD432745937Full;
  return finish(h);
}

void put_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u16(uint16_t& value) {
    uint64_t wide;
    if (!number(2, wide)) return false;
    value = static_cast<uint16_t>(wide);
    return true;
  }
  bool u32(uint32_t& value) {
    uint64_t wide;
    if (!number(4, wide)) return false;
    value = static_cast<uint32_t>(wide);
    return true;
  }
  bool u64(uint64_t& value) { return number(8, value); }
  bool text(std::string& out, size_t limit) {
    uint32_t length;
    if (!u32(length) || length > limit || length > bytes_.size() - at_) return false;
    out.assign(bytes_.substr(at_, length));
    at_ += length;
    return true;
  }
  bool raw(void* out, size_t size) {
    if (size > bytes_.size() - at_) return false;
    std::memcpy(out, bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  bool number(int size, uint64_t& value) {
    if (static_cast<size_t>(size) > bytes_.size() - at_) return false;
    value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    at_ += static_cast<size_t>(size);
    return true;
  }
  std::string_view bytes_;
  size_t at_ = 0;
};

bool random_bytes(void* out, size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) == 1) return true;
  LogEvent("Error: could not make random bytes for CardDAV state");
  return false;
}

// A generation is random, so a book restored or recreated never repeats one
// a client still holds; never 0.
uint64_t new_generation() {
  uint64_t value = 0;
  if (!random_bytes(&value, sizeof value)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    value ^= static_cast<uint64_t>(getpid()) << 40;
  }
  value &= 0x3FFFFFFFFFFFFFFFull;
  return value == 0 ? 1 : value;
}

size_t tombstone_limit() {
  const int limit = settings().carddav_tombstones;
  return limit < 0 ? static_cast<size_t>(kDefaultDavTombstones) : static_cast<size_t>(limit);
}

void add_tombstone(DavState& state, int32_t id, uint64_t revision, std::string name) {
  state.tombstones.push_back(DavTombstone{id, revision, std::move(name)});
  const size_t limit = tombstone_limit();
  while (state.tombstones.size() > limit) {
    if (state.tombstones.front().revision > state.tombstone_floor) state.tombstone_floor = state.tombstones.front().revision;
    state.tombstones.pop_front();
  }
  // With no tombstones kept at all, every token before this deletion is lost.
  if (limit == 0 && revision > state.tombstone_floor) state.tombstone_floor = revision;
}

void forget_names(DavState& state, int32_t id, const DavContact& contact) {
  if (!contact.name.empty()) {
    auto found = state.by_name.find(contact.name);
    if (found != state.by_name.end() && found->second == id) state.by_name.erase(found);
  }
  if (!contact.uid.empty()) {
    auto found = state.by_uid.find(contact.uid);
    if (found != state.by_uid.end() && found->second == id) state.by_uid.erase(found);
  }
}

// Drops a contact's side data and leaves a tombstone at revision.
void bury(DavState& state, int32_t id, uint64_t revision) {
  std::string name;
  if (auto found = state.contacts.find(id); found != state.contacts.end()) {
    forget_names(state, id, found->second);
    state.contacts_by_revision.erase({found->second.revision, id});
    name = std::move(found->second.name);
    state.contacts.erase(found);
  }
  add_tombstone(state, id, revision, std::move(name));
}

// May throw std::bad_alloc, leaving the contact and the index unchanged.
void stamp(DavState& state, int32_t id, DavContact& contact, uint64_t revision) {
  if (revision != contact.revision) {
    state.contacts_by_revision.insert({revision, id});
    state.contacts_by_revision.erase({contact.revision, id});
  }
  contact.revision = revision;
  contact.stamped = true;
  // The card as received no longer matches the record.
  contact.card.clear();
  contact.card_revision = 0;
}

bool side_file_path(const AbookData& book, char (&path)[kPathSize]);

bool write_side_file(AbookData& book) {
  std::string bytes;
  if (!dav_encode(book.dav, bytes)) return false;
  char path[kPathSize];
  if (!side_file_path(book, path)) {
    LogEvent("Failed to validate CardDAV state file for writing: %s : %s", book.szInstallation, book.szAbookName);
    return false;
  }
  AtomicFile file;
  if (!file.open(path) || !file.write(bytes.data(), bytes.size()) || !file.commit()) {
    LogEvent("Unable to save CardDAV state file: %s", path);
    return false;
  }
  return true;
}

std::string side_file_name(const char* book_name) { return std::string(book_name) + ".dav"; }

bool side_file_path(const AbookData& book, char (&path)[kPathSize]) {
  const std::string file_name = side_file_name(book.szAbookName);
  return build_installation_path(path, book.szInstallation, file_name.c_str());
}

void append_hex(std::string& out, const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
}

std::string hex(const uint8_t* bytes, size_t size) {
  std::string out;
  out.reserve(size * 2);
  append_hex(out, bytes, size);
  return out;
}

// Strict decimal: digits only, no leading zero (except "0"), no overflow.
bool parse_decimal(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The name, UID and revision indexes from the contacts and group cards.
void rebuild_indexes(DavState& state) {
  state.by_name.clear();
  state.by_uid.clear();
  state.group_by_uid.clear();
  state.contacts_by_revision.clear();
  state.groups_by_revision.clear();
  for (const auto& [id, contact] : state.contacts) {
    if (!contact.name.empty()) state.by_name.emplace(contact.name, id);
    if (!contact.uid.empty()) state.by_uid.emplace(contact.uid, id);
    if (contact.revision != 0) state.contacts_by_revision.emplace(contact.revision, id);
  }
  for (const auto& [name, group] : state.groups) {
    if (!group.uid.empty()) state.group_by_uid.emplace(group.uid, name);
    state.groups_by_revision.emplace(group.revision, name);
  }
}

}  // namespace

uint64_t dav_contact_hash(const AbItem& item, const ContactTexts& texts) {
  AbItem copy = item;
  copy.note_address = 0;
  copy.extra_address = 0;
  uint64_t h = hash_bytes(&copy, sizeof copy, 0x5EEDull);
  h = hash_bytes(texts.note.data(), texts.note.size(), h);
  return hash_bytes(texts.extra.data(), texts.extra.size(), h);
}

bool dav_stamp_changed(AbookData& book, std::span<const int32_t> ids) {
  if (ids.empty()) return true;
  DavState& state = book.dav;
  try {
    const uint64_t revision = ++state.revision;
    for (int32_t id : ids) stamp(state, id, state.contacts[id], revision);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_stamp_changed", static_cast<long long>(ids.size() * sizeof(DavContact)));
    return false;
  }
  return true;
}

bool dav_stamp_deleted(AbookData& book, std::span<const int32_t> ids) {
  if (ids.empty()) return true;
  DavState& state = book.dav;
  try {
    const uint64_t revision = ++state.revision;
    for (int32_t id : ids) bury(state, id, revision);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_stamp_deleted", static_cast<long long>(ids.size() * sizeof(DavTombstone)));
    return false;
  }
  return true;
}

bool dav_stamp_private_contacts(AbookData& book) {
  try {
    std::vector<int32_t> ids;
    for (const AbItem& item : book.contacts) {
      if (item.bPrivate != 0) ids.push_back(item.nID);
    }
    return dav_stamp_changed(book, ids);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_stamp_private_contacts", static_cast<long long>(book.contacts.size() * sizeof(int32_t)));
    return false;
  }
}

bool dav_start_generation(AbookData& book) {
  DavState& state = book.dav;
  try {
    DavState fresh;
    if (state.generation != 0) {
      // The made UIDs name the book id: they stay what clients know.
      std::memcpy(fresh.book_id, state.book_id, sizeof fresh.book_id);
    } else if (!random_bytes(fresh.book_id, sizeof fresh.book_id)) {
      const uint64_t fallback = new_generation();
      std::memcpy(fresh.book_id, &fallback, sizeof fallback);
    }
    fresh.generation = new_generation();
    fresh.revision = 1;
    fresh.contacts.reserve(book.contacts.size());
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      DavContact& contact = fresh.contacts[book.contacts[i].nID];
      contact.revision = 1;
      contact.hash = dav_contact_hash(book.contacts[i], book.texts[i]);
      // Only the history is lost: what clients sent (their names, UIDs, the
      // lines without a place, group cards) stays with the contacts.
      if (auto old = state.contacts.find(book.contacts[i].nID); old != state.contacts.end()) {
        contact.name = std::move(old->second.name);
        contact.uid = std::move(old->second.uid);
        contact.kept = std::move(old->second.kept);
      }
    }
    fresh.groups = std::move(state.groups);
    for (auto& [name, group] : fresh.groups) {
      group.revision = 1;
    }
    rebuild_indexes(fresh);
    state = std::move(fresh);
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_start_generation", static_cast<long long>(book.contacts.size() * sizeof(DavContact)));
    return false;
  }
  return true;
}

bool dav_encode(const DavState& state, std::string& out) {
  try {
    out.clear();
    DavFileHead head{};
    std::memcpy(head.magic, kFileMagic, sizeof head.magic);
    out.append(kFileMagic, sizeof kFileMagic);
    put_u32(out, kFileVersion);
    put_u32(out, state.closing ? 0 : kFlagOpen);
    out.append(reinterpret_cast<const char*>(state.book_id), kDavBookIdSize);
    put_u64(out, state.generation);
    put_u64(out, state.revision);
    put_u64(out, state.tombstone_floor);
    put_u32(out, static_cast<uint32_t>(state.contacts.size()));
    put_u32(out, static_cast<uint32_t>(state.tombstones.size()));
    for (const auto& [id, contact] : state.contacts) {
      put_u32(out, static_cast<uint32_t>(id));
      put_u32(out, static_cast<uint32_t>(contact.kept.size()));
      put_u64(out, contact.revision);
      put_u64(out, contact.hash);
      put_u64(out, contact.card_revision);
      put_text(out, contact.name);
      put_text(out, contact.uid);
      put_text(out, contact.card);
      for (const KeptLine& kept : contact.kept) {
        put_u16(out, kept.field);
        put_text(out, kept.line);
        put_text(out, kept.produced);
      }
    }
    for (const DavTombstone& tombstone : state.tombstones) {
      put_u32(out, static_cast<uint32_t>(tombstone.nID));
      put_u64(out, tombstone.revision);
      put_text(out, tombstone.name);
    }
    put_u32(out, static_cast<uint32_t>(state.groups.size()));
    for (const auto& [name, group] : state.groups) {
      put_u64(out, group.revision);
      put_text(out, group.name);
      put_text(out, group.uid);
      put_text(out, group.card);
    }
    put_u64(out, dav_file_checksum(out));
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_encode", static_cast<long long>(out.size()));
    return false;
  }
  return true;
}

uint64_t dav_file_checksum(std::string_view bytes) { return hash_bytes(bytes.data(), bytes.size(), 0xDA7Aull); }

bool dav_decode(std::string_view bytes, DavState& state) {
  if (bytes.size() < sizeof(DavFileHead) + 8) return false;
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  Reader trailer(bytes.substr(bytes.size() - 8));
  uint64_t checksum = 0;
  trailer.u64(checksum);
  if (checksum != dav_file_checksum(body)) return false;
  Reader in(body);
  char magic[8];
  uint32_t version = 0;
  uint32_t flags = 0;
  DavState decoded;
  uint32_t contact_count = 0;
  uint32_t tombstone_count = 0;
  if (!in.raw(magic, sizeof magic) || std::memcmp(magic, kFileMagic, sizeof magic) != 0) return false;
  if (!in.u32(version) || version < kFirstFileVersion || version > kFileVersion || !in.u32(flags) || (flags & ~kFlagOpen) != 0) return false;
  decoded.open_in_file = (flags & kFlagOpen) != 0;
  if (!in.raw(decoded.book_id, sizeof decoded.book_id) || !in.u64(decoded.generation) || !in.u64(decoded.revision) ||
      !in.u64(decoded.tombstone_floor) || !in.u32(contact_count) || !in.u32(tombstone_count)) {
    return false;
  }
  if (decoded.generation == 0 || decoded.tombstone_floor > decoded.revision) return false;
  // Every record takes at least 40 bytes, so the counts cannot ask for more
  // memory than the file justifies.
  if (contact_count > in.left() / 40 || tombstone_count > in.left() / 16) return false;
  try {
    decoded.contacts.reserve(contact_count);
    for (uint32_t i = 0; i < contact_count; ++i) {
      uint32_t id = 0;
      uint32_t kept_count = 0;
      DavContact contact;
      if (!in.u32(id) || !in.u32(kept_count) || !in.u64(contact.revision) || !in.u64(contact.hash) ||
          !in.u64(contact.card_revision) || !in.text(contact.name, kMaxResourceNameLength) ||
          !in.text(contact.uid, kMaxUidLength) || !in.text(contact.card, kMaxKeptBytes)) {
        return false;
      }
      if (contact.revision > decoded.revision || kept_count > in.left() / 10) return false;
      contact.kept.resize(kept_count);
      for (KeptLine& kept : contact.kept) {
        if (!in.u16(kept.field) || !in.text(kept.line, kMaxKeptBytes) || !in.text(kept.produced, kMaxKeptBytes)) {
          return false;
        }
      }
      if (!decoded.contacts.emplace(static_cast<int32_t>(id), std::move(contact)).second) return false;
    }
    for (uint32_t i = 0; i < tombstone_count; ++i) {
      DavTombstone tombstone;
      uint32_t id = 0;
      if (!in.u32(id) || !in.u64(tombstone.revision) || !in.text(tombstone.name, kMaxResourceNameLength)) return false;
      // Deltas find their tombstones by revision: they are written oldest first.
      if (tombstone.revision > decoded.revision ||
          (!decoded.tombstones.empty() && tombstone.revision < decoded.tombstones.back().revision)) {
        return false;
      }
      tombstone.nID = static_cast<int32_t>(id);
      decoded.tombstones.push_back(std::move(tombstone));
    }
    if (version >= 2) {
      uint32_t group_count = 0;
      if (!in.u32(group_count) || group_count > in.left() / 20) return false;
      for (uint32_t i = 0; i < group_count; ++i) {
        DavGroup group;
        if (!in.u64(group.revision) || !in.text(group.name, kMaxResourceNameLength) ||
            !in.text(group.uid, kMaxUidLength) || !in.text(group.card, kMaxKeptBytes)) {
          return false;
        }
        if (group.revision > decoded.revision || group.name.empty()) return false;
        std::string name = group.name;
        if (!decoded.groups.emplace(std::move(name), std::move(group)).second) return false;
      }
    }
    if (in.left() != 0) return false;
    rebuild_indexes(decoded);
  } catch (const std::bad_alloc&) {
    return false;
  }
  state = std::move(decoded);
  return true;
}

namespace {

// Before any token of this session is handed out, the file says the book is
// open; a failed write is logged and the book opens all the same.
bool mark_open(AbookData& book) {
  book.dav.closing = false;
  write_side_file(book);
  return true;
}

}  // namespace

bool dav_load(AbookData& book) {
  char path[kPathSize];
  if (!side_file_path(book, path)) {
    LogEvent("Failed to validate CardDAV state file for reading: %s : %s", book.szInstallation, book.szAbookName);
    return dav_start_generation(book);
  }
  ByteVector bytes;
  ReadResult read = ReadResult::kNotFound;
  try {
    read = read_whole_file(path, bytes);
  } catch (const std::bad_alloc&) {
    read = ReadResult::kNoMemory;
  }
  if (read == ReadResult::kNoMemory) {
    LogAllocFailure("dav_load", static_cast<long long>(bytes.size()));
    return false;
  }
  if (read == ReadResult::kNotFound) {
    LogEvent("CardDAV state of %s missing, starting a new generation: %s", book.szAbookName, path);
    return dav_start_generation(book) && mark_open(book);
  }
  if (read != ReadResult::kOk || !dav_decode(std::string_view(bytes.data(), bytes.size()), book.dav)) {
    LogEvent("CardDAV state of %s damaged, starting a new generation: %s", book.szAbookName, path);
    return dav_start_generation(book) && mark_open(book);
  }
  if (book.dav.open_in_file) {
    LogEvent("CardDAV state of %s was not closed, starting a new generation: %s", book.szAbookName, path);
    return dav_start_generation(book) && mark_open(book);
  }
  // Contacts changed or removed while the server did not watch (a restored
  // backup, an edited file) get revisions and tombstones now.
  DavState& state = book.dav;
  int changed = 0;
  int vanished = 0;
  try {
    std::unordered_set<int32_t> present;
    present.reserve(book.contacts.size());
    uint64_t revision = 0;
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      const int32_t id = book.contacts[i].nID;
      if (!present.insert(id).second) continue;
      const uint64_t hash = dav_contact_hash(book.contacts[i], book.texts[i]);
      DavContact& contact = state.contacts[id];
      if (contact.revision != 0 && contact.hash == hash) continue;
      if (revision == 0) revision = ++state.revision;
      stamp(state, id, contact, revision);
      contact.stamped = false;
      contact.hash = hash;
      ++changed;
    }
    std::vector<int32_t> gone;
    for (const auto& [id, contact] : state.contacts) {
      if (!present.contains(id)) gone.push_back(id);
    }
    if (!gone.empty()) {
      const uint64_t deletion = ++state.revision;
      for (int32_t id : gone) bury(state, id, deletion);
      vanished = static_cast<int>(gone.size());
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_load 2", static_cast<long long>(book.contacts.size() * sizeof(DavContact)));
    return false;
  }
  if (changed > 0 || vanished > 0) {
    LogEvent("CardDAV: %d contacts of %s changed and %d removed outside the server", changed, book.szAbookName,
             vanished);
  }
  return mark_open(book);
}

bool dav_save(AbookData& book) {
  DavState& state = book.dav;
  if (state.generation == 0 && !dav_start_generation(book)) return false;
  try {
    std::unordered_set<int32_t> present;
    present.reserve(book.contacts.size());
    for (size_t i = 0; i < book.contacts.size(); ++i) {
      const int32_t id = book.contacts[i].nID;
      if (!present.insert(id).second) continue;
      const uint64_t hash = dav_contact_hash(book.contacts[i], book.texts[i]);
      DavContact& contact = state.contacts[id];
      if (contact.revision == 0 || (contact.hash != hash && !contact.stamped)) {
        LogEvent("CardDAV: contact %d of %s changed without a revision", id, book.szAbookName);
        stamp(state, id, contact, ++state.revision);
      }
      contact.hash = hash;
      contact.stamped = false;
    }
    std::vector<int32_t> gone;
    for (const auto& [id, contact] : state.contacts) {
      if (!present.contains(id)) gone.push_back(id);
    }
    for (int32_t id : gone) {
      LogEvent("CardDAV: contact %d of %s changed without a revision", id, book.szAbookName);
      bury(state, id, ++state.revision);
    }
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_save", static_cast<long long>(book.contacts.size() * sizeof(DavContact)));
    return false;
  }
  return write_side_file(book);
}

bool dav_close(AbookData& book) {
  if (book.dav.generation == 0) return true;
  book.dav.closing = true;
  return write_side_file(book);
}

std::string dav_resource_name(const DavState& state, int32_t id) {
  if (auto found = state.contacts.find(id); found != state.contacts.end() && !found->second.name.empty()) {
    return found->second.name;
  }
  return std::to_string(id) + ".vcf";
}

std::string dav_uid(const DavState& state, int32_t id) {
  if (auto found = state.contacts.find(id); found != state.contacts.end() && !found->second.uid.empty()) {
    return found->second.uid;
  }
  // Made for every card served: one allocation.
  std::string out;
  out.reserve(kDavBookIdSize * 2 + 12);
  append_hex(out, state.book_id, kDavBookIdSize);
  out += '-';
  out += std::to_string(id);
  return out;
}

int32_t dav_contact_id_of_name(std::string_view name) {
  if (name.size() < 5 || name.substr(name.size() - 4) != ".vcf") return 0;
  uint64_t id = 0;
  if (!parse_decimal(name.substr(0, name.size() - 4), id) || id == 0 || id > INT32_MAX) return 0;
  return static_cast<int32_t>(id);
}

int32_t dav_find_resource(const AbookData& book, std::string_view name) {
  const DavState& state = book.dav;
  try {
    if (auto found = state.by_name.find(std::string(name)); found != state.by_name.end()) {
      return find_contact_position(book, found->second) >= 0 ? found->second : 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const int32_t contact_id = dav_contact_id_of_name(name);
  if (contact_id == 0 || find_contact_position(book, contact_id) < 0) return 0;
  const DavContact* contact = dav_contact(book, contact_id);
  return contact != nullptr && !contact->name.empty() ? 0 : contact_id;
}

int32_t dav_find_uid(const AbookData& book, std::string_view uid) {
  const DavState& state = book.dav;
  try {
    if (auto found = state.by_uid.find(std::string(uid)); found != state.by_uid.end()) {
      return find_contact_position(book, found->second) >= 0 ? found->second : 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const std::string prefix = hex(state.book_id, kDavBookIdSize) + "-";
  if (uid.size() <= prefix.size() || uid.substr(0, prefix.size()) != prefix) return 0;
  uint64_t id = 0;
  if (!parse_decimal(uid.substr(prefix.size()), id) || id == 0 || id > INT32_MAX) return 0;
  const int32_t contact_id = static_cast<int32_t>(id);
  if (find_contact_position(book, contact_id) < 0) return 0;
  const DavContact* contact = dav_contact(book, contact_id);
  return contact != nullptr && !contact->uid.empty() ? 0 : contact_id;
}

bool dav_set_names(AbookData& book, int32_t id, std::string_view name, std::string_view uid) {
  if (name.size() > kMaxResourceNameLength || uid.size() > kMaxUidLength) return false;
  DavState& state = book.dav;
  try {
    DavContact& contact = state.contacts[id];
    forget_names(state, id, contact);
    contact.name.assign(name);
    contact.uid.assign(uid);
    if (!contact.name.empty()) state.by_name[contact.name] = id;
    if (!contact.uid.empty()) state.by_uid[contact.uid] = id;
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_set_names", static_cast<long long>(name.size() + uid.size()));
    return false;
  }
  return true;
}

const DavGroup* dav_find_group(const DavState& state, std::string_view name) {
  try {
    auto found = state.groups.find(std::string(name));
    return found == state.groups.end() ? nullptr : &found->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string dav_find_group_uid(const DavState& state, std::string_view uid) {
  try {
    auto found = state.group_by_uid.find(std::string(uid));
    return found == state.group_by_uid.end() ? std::string() : found->second;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

bool dav_put_group(AbookData& book, std::string_view name, std::string_view uid, std::string_view card) {
  if (name.empty() || name.size() > kMaxResourceNameLength || uid.size() > kMaxUidLength ||
      card.size() > kMaxKeptBytes) {
    LogEvent("CardDAV: group card %.*s of %s is too large", static_cast<int>(std::min<size_t>(name.size(), 255)),
             name.data(), book.szAbookName);
    return false;
  }
  DavState& state = book.dav;
  try {
    DavGroup& group = state.groups[std::string(name)];
    if (!group.uid.empty()) {
      auto held = state.group_by_uid.find(group.uid);
      if (held != state.group_by_uid.end() && held->second == name) state.group_by_uid.erase(held);
    }
    group.name.assign(name);
    group.uid.assign(uid);
    group.card.assign(card);
    const uint64_t revision = state.revision + 1;
    state.groups_by_revision.emplace(revision, group.name);
    state.groups_by_revision.erase({group.revision, group.name});
    group.revision = revision;
    state.revision = revision;
    if (!group.uid.empty()) state.group_by_uid[group.uid] = group.name;
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_put_group", static_cast<long long>(name.size() + uid.size() + card.size()));
    return false;
  }
  return true;
}

bool dav_delete_group(AbookData& book, std::string_view name) {
  DavState& state = book.dav;
  try {
    auto found = state.groups.find(std::string(name));
    if (found == state.groups.end()) return false;
    if (!found->second.uid.empty()) {
      auto held = state.group_by_uid.find(found->second.uid);
      if (held != state.group_by_uid.end() && held->second == name) state.group_by_uid.erase(held);
    }
    state.groups_by_revision.erase({found->second.revision, found->second.name});
    std::string buried = std::move(found->second.name);
    state.groups.erase(found);
    add_tombstone(state, 0, ++state.revision, std::move(buried));
  } catch (const std::bad_alloc&) {
    LogAllocFailure("dav_delete_group", static_cast<long long>(name.size()));
    return false;
  }
  return true;
}

std::string dav_group_etag(const DavState& state, const DavGroup& group) {
  return "\"" + std::to_string(state.generation) + "-" + std::to_string(group.revision) + "\"";
}

DavContact* dav_contact(AbookData& book, int32_t id) {
  auto found = book.dav.contacts.find(id);
  return found == book.dav.contacts.end() ? nullptr : &found->second;
}

const DavContact* dav_contact(const AbookData& book, int32_t id) {
  auto found = book.dav.contacts.find(id);
  return found == book.dav.contacts.end() ? nullptr : &found->second;
}

std::string dav_sync_token(uint64_t generation, uint64_t revision) {
  return std::string(kTokenPrefix) + std::to_string(generation) + "-" + std::to_string(revision);
}

std::string dav_sync_token(const DavState& state) { return dav_sync_token(state.generation, state.revision); }

bool parse_sync_token(std::string_view token, uint64_t& generation, uint64_t& revision) {
  if (token.size() <= kTokenPrefix.size() || token.substr(0, kTokenPrefix.size()) != kTokenPrefix) return false;
  const std::string_view rest = token.substr(kTokenPrefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  return parse_decimal(rest.substr(0, dash), generation) && parse_decimal(rest.substr(dash + 1), revision) &&
         generation != 0;
}

SyncTokenCheck check_sync_token(const DavState& state, std::string_view token, uint64_t& revision) {
  uint64_t generation = 0;
  uint64_t token_revision = 0;
  if (!parse_sync_token(token, generation, token_revision)) return SyncTokenCheck::kMalformed;
  if (generation != state.generation) return SyncTokenCheck::kOtherGeneration;
  if (token_revision > state.revision) return SyncTokenCheck::kFuture;
  if (token_revision < state.tombstone_floor) return SyncTokenCheck::kTooOld;
  revision = token_revision;
  return SyncTokenCheck::kValid;
}

std::string dav_etag(const DavState& state, int32_t id) {
  auto found = state.contacts.find(id);
  if (found == state.contacts.end() || found->second.revision == 0) return std::string();
  // Made for every card listed or served: one allocation.
  std::string out;
  out.reserve(44);
  out += '"';
  out += std::to_string(state.generation);
  out += '-';
  out += std::to_string(found->second.revision);
  out += '"';
  return out;
}

}  // namespace voxal
