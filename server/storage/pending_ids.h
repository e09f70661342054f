// The contact ids a desktop session has yet to fetch with GETUPDATES: kept in
// the order they were noted (the order they go out on the wire and into the
// installation file), without duplicates. Membership is a flat open-addressing
// hash table, so add, contains and remove cost O(1) on average without a heap
// node per id; removals are compacted lazily, so noting or dropping thousands
// of ids (a category rename, a delete-all, an import) stays linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "server/core/fallible.h"

namespace voxal {

class PendingIds {
 public:
  PendingIds() = default;
  PendingIds(std::initializer_list<int32_t> ids);

  // Notes id at the end unless it is already there; an id removed earlier
  // goes to the end. False when memory runs out, leaving the list as it was.
  bool add(int32_t id);
  void remove(int32_t id);
  bool contains(int32_t id) const { return find_index(id) != kAbsent; }
  // Empties the list; a table of up to 65,536 slots (512 KiB) is kept for the
  // next burst, a larger one released.
  void clear();
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The ids in the order they were noted.
  const FallibleVector<int32_t>& ids() const;
  // Replaces the list with ids (as read from a data file), dropping repeats;
  // false when memory runs out, leaving the list empty.
  bool assign(const int32_t* ids, size_t count);
  // Keeps only the ids for which keep(id) is true, in order.
  template <class Keep>
  void retain(Keep keep);

  bool operator==(const PendingIds& other) const { return ids() == other.ids(); }

 private:
  // One table entry: the id and its place in order_ plus one; 0 marks a free
  // slot, so a freshly zeroed table is empty and every int32 id can be stored.
  struct Slot {
    int32_t id;
    uint32_t position;
  };

  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  // The table index holding id, or kAbsent.
  size_t find_index(int32_t id) const;
  size_t home_of(int32_t id) const;
  // Makes room for `count` ids in the table; false when memory runs out.
  bool reserve_table(size_t count);
  void place(int32_t id, uint32_t position) const;
  void erase_slot(size_t index);
  // Fills the table again from order_ (which holds no stale entries).
  void rebuild_table();
  void compact() const;

  // Every id noted, including stale entries for ids removed since: an entry
  // counts only while the table points back at its place.
  mutable FallibleVector<int32_t> order_;
  mutable FallibleVector<Slot> table_;  // size a power of two, or empty
  size_t size_ = 0;
  mutable size_t stale_ = 0;
};

template <class Keep>
void PendingIds::retain(Keep keep) {
  compact();
  size_t kept = 0;
  for (int32_t id : order_) {
    if (keep(id)) order_[kept++] = id;
  }
  if (kept == order_.size()) return;
  order_.resize(kept);
  size_ = kept;
  rebuild_table();
}

}  // namespace voxal
