// Containers whose allocation failures come back to the caller instead of
// reaching the process-wide new-handler (which writes a crash report). Every
// buffer whose size comes from the network or a file uses these, and the call
// site catches std::bad_alloc and logs it with its own label and size.
#pragma once

#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace voxal {

// malloc, except that blocks of several MiB (whole address books, large
// responses) are aligned for and marked as huge pages, which makes filling
// them several times cheaper. Freed with std::free either way.
void* allocate_bytes(std::size_t size);

template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() noexcept = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* memory = allocate_bytes(count * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) noexcept { std::free(memory); }

  template <class U>
  bool operator==(const MallocAllocator<U>&) const noexcept { return true; }
};

template <class T>
using FallibleVector = std::vector<T, MallocAllocator<T>>;

// The same, but resize() leaves new elements uninitialised: responses are
// written over in full, so zero-filling them first would be wasted work.
template <class T>
struct UninitializedMallocAllocator : MallocAllocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitializedMallocAllocator<U>;
  };
  UninitializedMallocAllocator() noexcept = default;
  template <class U>
  UninitializedMallocAllocator(const UninitializedMallocAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Arguments>
  void construct(U* place, Arguments&&... arguments) {
    ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
  }
};

template <class T>
using UninitializedVector = std::vector<T, UninitializedMallocAllocator<T>>;

// A complete response (header and body) ready to send.
using ResponseBytes = std::vector<char, UninitializedMallocAllocator<char>>;

using ByteVector = FallibleVector<char>;

}  // namespace voxal
