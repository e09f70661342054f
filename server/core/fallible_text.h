// Fallible strings, for texts built from file data, and the switch with which
// tests make a fallible allocation fail. Kept apart from fallible.h so that
// only the modules that read files depend on them.
#pragma once

#include <string>

#include "server/core/fallible.h"

namespace voxal {

// A string whose allocation failures come back as std::bad_alloc, like the
// containers of fallible.h, instead of reaching the new-handler.
using FallibleString = std::basic_string<char, std::char_traits<char>, MallocAllocator<char>>;

// For tests: the count-th call of allocate_bytes from now on fails as if
// memory had run out (0 turns it off). Returns how many calls were still to
// go before the failing one, so a test can tell whether it was reached.
long fail_allocation_after(long count);

}  // namespace voxal
