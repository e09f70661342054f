// The contact ids a desktop session has yet to fetch with GETUPDATES: kept in
// the order they were noted, without duplicates. Membership is a hash lookup
// and removals are compacted lazily, so noting or dropping thousands of ids
// (a category rename, a delete-all, an import) stays linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_set>

#include "server/core/fallible.h"

namespace voxal {

class PendingIds {
 public:
  PendingIds() = default;
  PendingIds(std::initializer_list<int32_t> ids);

  // Notes id at the end unless it is already there; false when memory runs
  // out, leaving the list as it was.
  bool add(int32_t id);
  void remove(int32_t id);
  bool contains(int32_t id) const { return members_.count(id) != 0; }
  void clear();
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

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
  void compact() const;

  mutable FallibleVector<int32_t> order_;
  std::unordered_set<int32_t> members_;
  // Removed ids still standing in order_ until the next compaction.
  mutable std::unordered_set<int32_t> removed_;
};

template <class Keep>
void PendingIds::retain(Keep keep) {
  compact();
  size_t kept = 0;
  for (int32_t id : order_) {
    if (keep(id)) {
      order_[kept++] = id;
    } else {
      members_.erase(id);
    }
  }
  order_.resize(kept);
}

}  // namespace voxal
