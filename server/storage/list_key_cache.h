// Room in an open book for the list pages' sort keys of one column, kept
// between requests so that a long list is not formatted again for every
// page; the web pages fill and check it, the book only holds and frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/core/fallible.h"
#include "server/storage/countries.h"

namespace voxal {

// The key of the contact at the same position in the book: the first
// sixteen folded text bytes as two numbers, the whole text in the arena.
struct ListKey {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint32_t offset = 0;  // of the text in the arena
  uint32_t length = 0;
};

// What the keys were made from: they serve a request only while all of it
// is the same (see ListKeyCache users in server/web/contact_list.cpp).
struct ListKeySource {
  int column = -1;
  uint64_t book_changes = 0;  // AbookData::bDirty.changes()
  uint64_t dav_generation = 0;
  uint64_t dav_revision = 0;
  size_t contacts = 0;
  int32_t viewer_id = 0;
  int32_t viewer_calling_code = 0;
  std::string viewer_name;
  std::string viewer_area_code;
  bool operator==(const ListKeySource&) const = default;
};

struct ListKeyCache {
  bool filled = false;
  ListKeySource source;
  FallibleVector<ListKey> keys;  // one per contact, in book order
  std::string arena;
  uint64_t fills = 0;  // how often the keys were made (tests look at it)

  void clear() {
    filled = false;
    keys = FallibleVector<ListKey>();
    arena = std::string();
  }
};

}  // namespace voxal
