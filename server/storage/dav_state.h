// CardDAV state of a book, kept beside it in "<book>.dav" (the .abk stays as
// it is): a random book id, a generation that changes whenever the history
// is lost, and a revision counter stamped on every change; per contact its
// revision, content hash, resource name, UID and the vCard lines the record
// has no place for; tombstones of the latest deletions. Sync tokens and
// ETags are made of generation and revision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace voxal {

struct AbItem;
struct AbookData;
struct ContactTexts;

constexpr int kDefaultDavTombstones = 10000;  // the "carddav tombstones" setting
constexpr size_t kDavBookIdSize = 16;
constexpr size_t kMaxResourceNameLength = 255;
// Longer UIDs and kept lines are refused by the card reader, so one contact's
// side data stays bounded.
constexpr size_t kMaxUidLength = 1024;
constexpr size_t kMaxKeptBytes = 1 << 20;
// A kept line with this field was a property without a place in the record.
constexpr uint16_t kKeptWholeLine = 0xFFFF;

// A vCard content line kept for a contact: a property without a place in the
// record (field kKeptWholeLine) or a mapped line that did not fit, together
// with the value it left in its field; the line is served again while the
// field still holds that value.
struct KeptLine {
  uint16_t field = kKeptWholeLine;
  std::string line;      // the unfolded content line as received, UTF-8, no CR LF
  std::string produced;  // the field's value the line produced, in the book's set
  bool operator==(const KeptLine&) const = default;
};

struct DavContact {
  uint64_t revision = 0;
  uint64_t hash = 0;  // of record, note and extra block at the last save or stamp
  std::string name;   // the client's resource name; empty: "<nID>.vcf"
  std::string uid;    // the client's UID; empty: made of book id and nID
  std::vector<KeptLine> kept;
  // The card as last received over CardDAV, served as it is while the
  // contact's revision is still card_revision.
  std::string card;
  uint64_t card_revision = 0;
  // In memory only: a revision was stamped since the hash was taken.
  bool stamped = false;
};

// A group card (KIND:group, X-ADDRESSBOOKSERVER-KIND:group) has no contact
// record: it lives here whole, under its client's resource name.
struct DavGroup {
  std::string name;  // the client's resource name
  std::string uid;
  uint64_t revision = 0;
  std::string card;  // as received, served unchanged
  bool operator==(const DavGroup&) const = default;
};

struct DavTombstone {
  int32_t nID = 0;  // 0 for a group card
  uint64_t revision = 0;  // the revision of the deletion
  std::string name;       // the resource name it had ("" for "<nID>.vcf")
  bool operator==(const DavTombstone&) const = default;
};

struct DavState {
  uint8_t book_id[kDavBookIdSize] = {};
  uint64_t generation = 0;  // 0: not yet loaded or made
  uint64_t revision = 0;    // the latest revision stamped
  // Tokens older than this lost deletions with dropped tombstones.
  uint64_t tombstone_floor = 0;
  std::unordered_map<int32_t, DavContact> contacts;  // by nID
  std::deque<DavTombstone> tombstones;               // oldest first
  // Client-given resource names and UIDs (compared byte-exact) to nIDs.
  std::unordered_map<std::string, int32_t> by_name;
  std::unordered_map<std::string, int32_t> by_uid;
  // Group cards by resource name, and their UIDs to resource names.
  std::unordered_map<std::string, DavGroup> groups;
  std::unordered_map<std::string, std::string> group_by_uid;
  // Every contact with a revision as (revision, nID), and every group card as
  // (revision, name): a delta since a token visits what changed after it and
  // nothing else. Kept by the functions below; tombstones need no index, as
  // they are appended in revision order.
  std::set<std::pair<uint64_t, int32_t>> contacts_by_revision;
  std::set<std::pair<uint64_t, std::string>> groups_by_revision;
  // The side file says the book is open while the server has it in memory;
  // found so at opening, the server stopped without saving, and tokens it
  // handed out may name revisions that were lost.
  bool open_in_file = false;  // as read from the file
  bool closing = false;       // the next write marks the book closed
};

// --- Stamping. Every path that changes contacts calls these (through the
// change tracking of the desktop sessions); saving finds what was missed. ---

// The contacts got a new revision each (added or changed). False on memory
// exhaustion (logged as "dav_stamp_changed").
bool dav_stamp_changed(AbookData& book, std::span<const int32_t> ids);
// The contacts were removed: their side data goes, a tombstone each comes.
bool dav_stamp_deleted(AbookData& book, std::span<const int32_t> ids);
// Private contacts appeared or vanished for CardDAV readers (bShowingPrivate
// changed): every private contact gets a new revision.
bool dav_stamp_private_contacts(AbookData& book);

// The 64-bit hash of a contact's record (without its in-memory addresses),
// note and extra block.
uint64_t dav_contact_hash(const AbItem& item, const ContactTexts& texts);

// --- The side file. ---

// Reads "<book>.dav" and reconciles it with the contacts just read: a missing
// or damaged file, or one left open by a server that stopped without saving,
// makes a new generation (logged); contacts whose hash changed get new
// revisions, vanished ones tombstones. The file is then marked open. Called
// by OpenAbookFromDisk; false only on memory exhaustion.
bool dav_load(AbookData& book);
// Re-hashes every contact (stamping and logging unstamped changes) and
// writes "<book>.dav" atomically. Called by save_abook after the .abk.
bool dav_save(AbookData& book);
// Marks the side file closed when the book leaves memory without a save
// (release_abook saves dirty books with the mark themselves).
bool dav_close(AbookData& book);
// Gives a book that has no state yet a fresh generation and every contact a
// revision (a new book, or after a lost side file).
bool dav_start_generation(AbookData& book);

// Encodes and decodes the side file's bytes (tests and tools); decode is
// false for anything damaged.
bool dav_encode(const DavState& state, std::string& out);
bool dav_decode(std::string_view bytes, DavState& state);
// The checksum that ends the side file, over every byte before it.
uint64_t dav_file_checksum(std::string_view bytes);

// --- Names. ---

// The resource name of a contact: the client's, else "<nID>.vcf".
std::string dav_resource_name(const DavState& state, int32_t id);
// The UID of a contact: the client's, else book id and nID.
std::string dav_uid(const DavState& state, int32_t id);
// n for a name "<n>.vcf" (n decimal without sign or leading zero, 1 to
// INT32_MAX): the name contact n has while no client named it. 0 otherwise.
int32_t dav_contact_id_of_name(std::string_view name);
// The nID a resource name answers for, 0 for none. A name a client gave
// answers only for that contact; "<nID>.vcf" answers only for contacts
// without a client name.
int32_t dav_find_resource(const AbookData& book, std::string_view name);
// The nID holding a UID (a client's or a made one), 0 for none.
int32_t dav_find_uid(const AbookData& book, std::string_view uid);
// Sets the client's resource name and UID of a contact (empty: none).
bool dav_set_names(AbookData& book, int32_t id, std::string_view name, std::string_view uid);
// The per-contact side data, nullptr when the contact has none yet.
DavContact* dav_contact(AbookData& book, int32_t id);
const DavContact* dav_contact(const AbookData& book, int32_t id);

// --- Group cards. ---

// The group card under a resource name, nullptr for none.
const DavGroup* dav_find_group(const DavState& state, std::string_view name);
// The resource name of the group card holding a UID, empty for none.
std::string dav_find_group_uid(const DavState& state, std::string_view uid);
// Stores a group card under name (new or replacing the one there) with a new
// revision. False on memory exhaustion or oversized parts (logged).
bool dav_put_group(AbookData& book, std::string_view name, std::string_view uid, std::string_view card);
// Removes a group card, leaving a tombstone (nID 0, its name). False when
// there is none.
bool dav_delete_group(AbookData& book, std::string_view name);
// Calls visit(const DavGroup&) for every group card, in no set order.
template <class Visit>
void dav_for_each_group(const DavState& state, Visit visit) {
  for (const auto& entry : state.groups) visit(entry.second);
}
// "\"<generation>-<revision>\"" of a group card.
std::string dav_group_etag(const DavState& state, const DavGroup& group);

// --- What changed since a revision. ---

// Calls visit(int32_t id, uint64_t revision) for every contact whose
// revision is after since, oldest first, ids ascending within a revision.
// Contacts removed from the book without a stamp may still be visited.
template <class Visit>
void dav_for_each_contact_since(const DavState& state, uint64_t since, Visit visit) {
  for (auto at = state.contacts_by_revision.upper_bound({since, INT32_MAX}); at != state.contacts_by_revision.end();
       ++at) {
    visit(at->second, at->first);
  }
}
// Calls visit(const DavGroup&) for every group card whose revision is after
// since, oldest first.
template <class Visit>
void dav_for_each_group_since(const DavState& state, uint64_t since, Visit visit) {
  if (since == UINT64_MAX) return;
  for (auto at = state.groups_by_revision.lower_bound({since + 1, std::string()}); at != state.groups_by_revision.end();
       ++at) {
    if (auto found = state.groups.find(at->second); found != state.groups.end()) visit(found->second);
  }
}
// Calls visit(const DavTombstone&) for every tombstone whose revision is
// after since, oldest first.
template <class Visit>
void dav_for_each_tombstone_since(const DavState& state, uint64_t since, Visit visit) {
  auto at = std::partition_point(state.tombstones.begin(), state.tombstones.end(),
                                 [since](const DavTombstone& tombstone) { return tombstone.revision <= since; });
  for (; at != state.tombstones.end(); ++at) visit(*at);
}

// --- Sync tokens and ETags. ---

// "http://voxal.invalid/sync/<generation>-<revision>".
std::string dav_sync_token(const DavState& state);
std::string dav_sync_token(uint64_t generation, uint64_t revision);
// Strict parse: the exact prefix, two decimal numbers without sign, leading
// zeros or overflow, nothing else.
bool parse_sync_token(std::string_view token, uint64_t& generation, uint64_t& revision);
enum class SyncTokenCheck { kValid, kMalformed, kOtherGeneration, kTooOld, kFuture };
// Checks a client's token against the book; revision is set when valid.
SyncTokenCheck check_sync_token(const DavState& state, std::string_view token, uint64_t& revision);
// "\"<generation>-<revision>\"" of a contact; empty when it has no state.
std::string dav_etag(const DavState& state, int32_t id);

}  // namespace voxal
