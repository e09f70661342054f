#include "server/storage/pending_ids.h"

#include <algorithm>
#include <new>

namespace voxal {

PendingIds::PendingIds(std::initializer_list<int32_t> ids) {
  for (int32_t id : ids) add(id);
}

bool PendingIds::add(int32_t id) {
  if (contains(id)) return true;
  // An id removed earlier still stands at its old place: drop the stale
  // entries first so the id moves to the end, as a fresh note does.
  if (removed_.count(id) != 0) compact();
  try {
    // Room for the push below is made first, so a failure leaves both lists
    // alike; it grows by doubling, as reserving one more each time would copy
    // the whole list on every add.
    if (order_.size() == order_.capacity()) order_.reserve(std::max<size_t>(16, order_.capacity() * 2));
    members_.insert(id);
  } catch (const std::bad_alloc&) {
    return false;
  }
  order_.push_back(id);
  return true;
}

void PendingIds::remove(int32_t id) {
  if (members_.erase(id) == 0) return;
  try {
    removed_.insert(id);
  } catch (const std::bad_alloc&) {
    // No room to remember it: compact now, which needs no memory.
    compact();
    size_t kept = 0;
    for (int32_t other : order_) {
      if (other != id) order_[kept++] = other;
    }
    order_.resize(kept);
  }
}

void PendingIds::clear() {
  order_.clear();
  members_.clear();
  removed_.clear();
}

const FallibleVector<int32_t>& PendingIds::ids() const {
  compact();
  return order_;
}

bool PendingIds::assign(const int32_t* ids, size_t count) {
  clear();
  try {
    order_.reserve(count);
    members_.reserve(count);
    for (size_t index = 0; index < count; ++index) {
      if (members_.insert(ids[index]).second) order_.push_back(ids[index]);
    }
  } catch (const std::bad_alloc&) {
    clear();
    return false;
  }
  return true;
}

void PendingIds::compact() const {
  if (removed_.empty()) return;
  size_t kept = 0;
  for (int32_t id : order_) {
    if (removed_.count(id) == 0) order_[kept++] = id;
  }
  order_.resize(kept);
  removed_.clear();
}

}  // namespace voxal
