#include "server/core/name_value_pairs.h"

#include <cctype>
#include <strings.h>

namespace voxal {
namespace {

// Bytes lower-cased as strcasecmp does (tolower of the locale, which is set
// once at start), filled whenever an index is built.
unsigned char lower_case[256];

// FNV-1a over the lower-cased bytes up to the first NUL, so names that
// strcasecmp calls equal land in the same slot chain.
uint64_t name_hash(const unsigned char (&lower)[256], const char* name) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
    hash ^= lower[*c];
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

const NameValuePair* NameValuePairs::scan(const char* name) const {
  for (const NameValuePair& pair : pairs_) {
    if (strcasecmp(pair.name.c_str(), name) == 0) return &pair;
  }
  return nullptr;
}

bool NameValuePairs::build_index() const {
  if (pairs_.size() >= UINT32_MAX / 4) return false;
  size_t slot_count = 64;
  while (slot_count < pairs_.size() * 2) slot_count *= 2;
  try {
    slots_.assign(slot_count, 0);
  } catch (const std::bad_alloc&) {
    slots_.clear();
    return false;
  }
  const size_t mask = slot_count - 1;
  for (int c = 0; c < 256; ++c) lower_case[c] = static_cast<unsigned char>(std::tolower(c));
  for (size_t position = 0; position < pairs_.size(); ++position) {
    const char* name = pairs_[position].name.c_str();
    for (size_t slot = name_hash(lower_case, name) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == 0) {
        slots_[slot] = static_cast<uint32_t>(position + 1);
        break;
      }
      // A later pair of a name already entered is never found by name.
      if (strcasecmp(pairs_[slots_[slot] - 1].name.c_str(), name) == 0) break;
    }
  }
  index_built_ = true;
  return true;
}

const NameValuePair* NameValuePairs::find_first(const char* name) const {
  if (pairs_.size() < kPairIndexThreshold) return scan(name);
  if (!index_built_ && !build_index()) return scan(name);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = name_hash(lower_case, name) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const NameValuePair& pair = pairs_[slots_[slot] - 1];
    if (strcasecmp(pair.name.c_str(), name) == 0) return &pair;
  }
  return nullptr;
}

}  // namespace voxal
