// Memory of a large array's own, which grows without a copy, and faulting
// in the pages of a range ahead of the thread that will write them.
// Internal to the library.
#ifndef SUBPROCESS_SRC_MEMORY_HPP
#define SUBPROCESS_SRC_MEMORY_HPP

#include <cstddef>
#include <cstdint>

#include "config.h"
#include "rooms.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#if SUBPROCESS_HAVE_POPULATE_WRITE || SUBPROCESS_HAVE_MREMAP
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace subprocess::util {

// From this size on an array gets memory of its own: up to kRoom a room of
// the regions the process maps once (rooms.hpp), past it a mapping.
constexpr std::size_t kLargeArray = std::size_t{256} << 10;

// Grows an array to hold `n` bytes in memory of its own: `data` holds
// `size` bytes in `capacity`, in memory of its own when `own` (else on the
// heap: the bytes are copied, and the caller frees the heap block). The
// new start, `capacity` updated; fresh bytes are zero. nullptr where the
// system has no such memory (then the heap serves, `data` untouched);
// std::bad_alloc where it has but cannot give more.
inline char* grow_large(char* data, std::size_t size, std::size_t& capacity, bool own,
                        std::size_t n) {
#if SUBPROCESS_HAVE_MREMAP
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t cap = (n + page - 1) / page * page;
  void* p = nullptr;
  if (!own && cap <= kRoom) {
    // A room of the shared regions: no mapping made, none to unmap.
    if (char* room = take_room()) {
      if (size != 0) std::memcpy(room, data, size);
      capacity = kRoom;
      return room;
    }
  }
  if (own && is_room(data)) {
    // Outgrown its room: to memory of its own, the room given back.
    p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    std::memcpy(p, data, size);
    give_back_room(data, size);
  } else if (own) {
    p = mremap(data, capacity, cap, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else {
    p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (size != 0) std::memcpy(p, data, size);
  }
  capacity = cap;
#ifdef MADV_HUGEPAGE
  // Large captures ask for huge pages: fewer faults as the data lands.
  constexpr std::size_t kHuge = std::size_t{4} << 20;
  if (cap >= kHuge) madvise(p, cap, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
#else
  (void)data;
  (void)size;
  (void)capacity;
  (void)own;
  (void)n;
  return nullptr;
#endif
}

// Gives back memory grow_large made, whose bytes past its first `size` are
// all zero.
inline void free_large(char* data, std::size_t size, std::size_t capacity) noexcept {
#if SUBPROCESS_HAVE_MREMAP
  if (give_back_room(data, size)) return;
  munmap(data, capacity);
#else
  (void)data;
  (void)size;
  (void)capacity;
#endif
}

// Whether this build can fault pages in without writing them.
constexpr bool kCanPopulate = SUBPROCESS_HAVE_POPULATE_WRITE != 0;

// Makes the whole pages inside [from, to) present and writable without
// changing a byte (another thread may be writing them meanwhile). False
// when the system cannot (a kernel before 5.14, a filter): the caller stops
// asking then.
static inline bool populate_write(char* from, char* to) noexcept {
#if SUBPROCESS_HAVE_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The whole pages inside: moved inward from each end, by pointer offsets.
  const auto lead = (page - reinterpret_cast<std::uintptr_t>(from) % page) % page;
  const auto tail = reinterpret_cast<std::uintptr_t>(to) % page;
  if (to - from <= static_cast<std::ptrdiff_t>(lead + tail)) return true;
  char* a = from + lead;
  char* b = to - tail;
  return madvise(a, static_cast<std::size_t>(b - a), MADV_POPULATE_WRITE) == 0;
#else
  (void)from;
  (void)to;
  return false;
#endif
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_MEMORY_HPP
