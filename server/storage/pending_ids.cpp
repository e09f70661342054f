#include "server/storage/pending_ids.h"

#include <algorithm>
#include <bit>
#include <new>

namespace voxal {

namespace {

constexpr size_t kMinimumSlots = 16;
// clear() keeps a table up to this size for the next burst (512 KiB); a
// larger one, left by an unusual burst, is released.
constexpr size_t kKeptSlots = 65536;
// Stale entries allowed in the order list beyond the live ids before add()
// compacts it, so repeated remove/add cycles cannot grow it without bound.
constexpr size_t kCompactSlack = 64;

// The table is at most three quarters full, so a probe run stays short.
bool fits(size_t count, size_t slots) { return count * 4 <= slots * 3; }

}  // namespace

PendingIds::PendingIds(std::initializer_list<int32_t> ids) {
  for (int32_t id : ids) add(id);
}

size_t PendingIds::home_of(int32_t id) const {
  // Ids are mostly consecutive (a book numbers its contacts in order), so
  // eight consecutive ids keep eight neighbouring slots, one cache line, and
  // the blocks of eight are spread by Fibonacci hashing, in which the high
  // bits of an id take part as well as the low ones.
  const uint32_t key = static_cast<uint32_t>(id);
  const int bits = std::countr_zero(table_.size());
  const size_t block = static_cast<size_t>((static_cast<uint64_t>(key >> 3) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  return (block & ~size_t{7}) | (key & 7u);
}

size_t PendingIds::find_index(int32_t id) const {
  if (size_ == 0) return kAbsent;
  const size_t mask = table_.size() - 1;
  for (size_t index = home_of(id);; index = (index + 1) & mask) {
    const Slot& slot = table_[index];
    if (slot.position == 0) return kAbsent;
    if (slot.id == id) return index;
  }
}

void PendingIds::place(int32_t id, uint32_t position) const {
  const size_t mask = table_.size() - 1;
  size_t index = home_of(id);
  while (table_[index].position != 0) index = (index + 1) & mask;
  table_[index] = Slot{id, position};
}

bool PendingIds::reserve_table(size_t count) {
  if (count == 0 || (!table_.empty() && fits(count, table_.size()))) return true;
  size_t slots = std::max(kMinimumSlots, table_.size());
  while (!fits(count, slots)) slots *= 2;
  FallibleVector<Slot> fresh;
  try {
    fresh.resize(slots);
  } catch (const std::bad_alloc&) {
    return false;
  }
  fresh.swap(table_);
  for (const Slot& slot : fresh) {
    if (slot.position != 0) place(slot.id, slot.position);
  }
  return true;
}

void PendingIds::erase_slot(size_t index) {
  // Backward-shift deletion: later entries of the probe run move up into the
  // hole when their home allows it, so lookups need no tombstones.
  const size_t mask = table_.size() - 1;
  size_t hole = index;
  for (size_t next = (hole + 1) & mask; table_[next].position != 0; next = (next + 1) & mask) {
    const size_t home = home_of(table_[next].id);
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      table_[hole] = table_[next];
      hole = next;
    }
  }
  table_[hole] = Slot{};
}

void PendingIds::rebuild_table() {
  std::fill(table_.begin(), table_.end(), Slot{});
  for (size_t index = 0; index < order_.size(); ++index) place(order_[index], static_cast<uint32_t>(index + 1));
}

bool PendingIds::add(int32_t id) {
  // One probe finds the id or the free slot it goes into.
  size_t free_slot = kAbsent;
  if (!table_.empty()) {
    const size_t mask = table_.size() - 1;
    size_t index = home_of(id);
    for (; table_[index].position != 0; index = (index + 1) & mask) {
      if (table_[index].id == id) return true;
    }
    free_slot = index;
  }
  // Compaction renumbers places but moves no slot, so free_slot holds.
  if (stale_ > size_ + kCompactSlack) compact();
  try {
    // Room for the push below is made first, so a failure leaves the list as
    // it was; it grows by doubling, as reserving one more each time would
    // copy the whole list on every add.
    if (order_.size() == order_.capacity()) order_.reserve(std::max<size_t>(16, order_.capacity() * 2));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const uint32_t position = static_cast<uint32_t>(order_.size() + 1);
  if (free_slot == kAbsent || !fits(size_ + 1, table_.size())) {
    if (!reserve_table(size_ + 1)) return false;
    place(id, position);
  } else {
    table_[free_slot] = Slot{id, position};
  }
  order_.push_back(id);
  ++size_;
  return true;
}

void PendingIds::remove(int32_t id) {
  const size_t index = find_index(id);
  if (index == kAbsent) return;
  // The entry in order_ stays as a stale one until the next compaction; an
  // id noted again later gets a fresh place at the end.
  erase_slot(index);
  --size_;
  if (size_ == 0) {
    order_.clear();
    stale_ = 0;
  } else {
    ++stale_;
  }
}

void PendingIds::clear() {
  order_.clear();
  if (table_.size() > kKeptSlots) {
    FallibleVector<Slot>().swap(table_);
  } else if (size_ != 0) {
    std::fill(table_.begin(), table_.end(), Slot{});
  }
  size_ = 0;
  stale_ = 0;
}

const FallibleVector<int32_t>& PendingIds::ids() const {
  compact();
  return order_;
}

bool PendingIds::assign(const int32_t* ids, size_t count) {
  clear();
  try {
    order_.reserve(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!reserve_table(count)) {
    clear();
    return false;
  }
  for (size_t index = 0; index < count; ++index) {
    if (find_index(ids[index]) != kAbsent) continue;
    place(ids[index], static_cast<uint32_t>(order_.size() + 1));
    order_.push_back(ids[index]);
    ++size_;
  }
  return true;
}

void PendingIds::compact() const {
  if (stale_ == 0) return;
  // An entry is live when the table points back at its place; a stale entry
  // of an id noted again later finds the table pointing further on.
  size_t kept = 0;
  for (size_t index = 0; index < order_.size(); ++index) {
    const int32_t id = order_[index];
    const size_t found = find_index(id);
    if (found == kAbsent || table_[found].position != index + 1) continue;
    table_[found].position = static_cast<uint32_t>(kept + 1);
    order_[kept++] = id;
  }
  order_.resize(kept);
  stale_ = 0;
}

}  // namespace voxal
