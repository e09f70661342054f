// A request's decoded name/value pairs in arrival order, and the lookup the
// pages use: the first pair with a given name, letter case ignored. Large
// forms (one row of fields per user or category) are looked up through an
// index built on the first lookup, so a form of n pairs costs O(n) once
// instead of O(n) per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/core/fallible.h"

namespace voxal {

using FallibleString = std::basic_string<char, std::char_traits<char>, MallocAllocator<char>>;

struct NameValuePair {
  FallibleString name;
  FallibleString value;
};

// Below this many pairs a plain scan is as quick as building an index.
constexpr size_t kPairIndexThreshold = 16;

class NameValuePairs {
 public:
  using iterator = FallibleVector<NameValuePair>::iterator;
  using const_iterator = FallibleVector<NameValuePair>::const_iterator;

  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

  // Read access keeps the index; any access that may change a pair drops it
  // (a reference taken that way must not be kept across a lookup).
  const NameValuePair& operator[](size_t position) const { return pairs_[position]; }
  const NameValuePair& back() const { return pairs_.back(); }
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  NameValuePair& operator[](size_t position) {
    drop_index();
    return pairs_[position];
  }
  NameValuePair& back() {
    drop_index();
    return pairs_.back();
  }
  iterator begin() {
    drop_index();
    return pairs_.begin();
  }
  iterator end() {
    drop_index();
    return pairs_.end();
  }

  // May throw std::bad_alloc, as the vector does.
  NameValuePair& emplace_back() {
    drop_index();
    return pairs_.emplace_back();
  }
  void clear() {
    drop_index();
    pairs_.clear();
  }

  // The first pair whose name equals name without regard to letter case (as
  // strcasecmp compares), or nullptr.
  const NameValuePair* find_first(const char* name) const;

 private:
  void drop_index() { index_built_ = false; }
  // False when there was no memory for the index; lookups then scan.
  bool build_index() const;
  const NameValuePair* scan(const char* name) const;

  FallibleVector<NameValuePair> pairs_;
  // Open addressing: each slot holds a pair's position + 1, 0 when empty;
  // only the first pair of each name is entered.
  mutable FallibleVector<uint32_t> slots_;
  mutable bool index_built_ = false;
};

}  // namespace voxal
