#include "server/core/fallible.h"

#include <sys/mman.h>

namespace voxal {

namespace {
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kHugeBlockMinimum = 4 * kHugePage;
}  // namespace

void* allocate_bytes(std::size_t size) {
  if (size < kHugeBlockMinimum) return std::malloc(size);
  void* memory = nullptr;
  if (posix_memalign(&memory, kHugePage, size) != 0) return nullptr;
  madvise(memory, size, MADV_HUGEPAGE);
  return memory;
}

}  // namespace voxal
