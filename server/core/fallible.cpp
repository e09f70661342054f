/*
 * Provides allocate_bytes, the allocator behind FallibleVector and ResponseBytes. Requests under 8
 * MiB come from malloc; larger ones are aligned to 2 MiB and advised as huge pages. A counter can
 * make one chosen allocation fail.
 */
#include "server/core/fallible.h"

#include <sys/mman.h>

#include "server/core/fallible_text.h"

namespace voxal {

namespace {
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kHugeBlockMinimum = 4 * kHugePage;
// 0 turns it off; after fail_allocation_after(3) the third allocation returns nullptr once and the
// counter stays at 0.
long allocations_until_failure = 0;  // one thread: no lock
}  // namespace

long fail_allocation_after(long count) {
  const long left = allocations_until_failure;
  allocations_until_failure = count;
  return left;
}

void* allocate_bytes(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
  if (size < kHugeBlockMinimum) return std::malloc(size);
  void* memory = nullptr;
  if (posix_memalign(&memory, kHugePage, size) != 0) return nullptr;
  // The advice is a hint, and its result is ignored.
  madvise(memory, size, MADV_HUGEPAGE);
  return memory;
}

}  // namespace voxal
