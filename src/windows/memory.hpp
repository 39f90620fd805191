// Memory of a large array's own: address space reserved ahead and
// committed as the array grows, so its pages stay where they are (no
// copy) until the reservation is full, and fresh pages are zero. Internal
// to the library.
#ifndef SUBPROCESS_SRC_MEMORY_HPP
#define SUBPROCESS_SRC_MEMORY_HPP

#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace subprocess::util {

// From this size on an array gets memory of its own.
constexpr std::size_t kLargeArray = std::size_t{256} << 10;

namespace memory_detail {
constexpr std::size_t kGranule = std::size_t{64} << 10;  // the reservation granularity
// The reservation behind a capacity: a power of two, 64 MiB at least.
inline std::size_t reservation(std::size_t capacity) noexcept {
  std::size_t r = std::size_t{64} << 20;
  while (r < capacity) r *= 2;
  return r;
}
}  // namespace memory_detail

// As on POSIX: grows an array to hold `n` bytes in memory of its own
// (`own`: `data` is already; else it is on the heap: copied, and freed by
// the caller). The
// new start, `capacity` updated; nullptr where no address space can be
// reserved (a 32-bit process) and the array is still on the heap, which
// then serves; std::bad_alloc where the commit fails.
inline char* grow_large(char* data, std::size_t size, std::size_t& capacity, bool own,
                        std::size_t n) {
  using memory_detail::reservation;
  const std::size_t cap =
      (n + memory_detail::kGranule - 1) / memory_detail::kGranule * memory_detail::kGranule;
  if (own && reservation(cap) == reservation(capacity)) {
    if (VirtualAlloc(data + capacity, cap - capacity, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      throw std::bad_alloc();
    }
    capacity = cap;
    return data;
  }
  // A new reservation (four times the old one at least): the one copy.
  const std::size_t reserved = reservation(cap);
  char* p = static_cast<char*>(VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
  if (p != nullptr && VirtualAlloc(p, cap, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(p, 0, MEM_RELEASE);
    p = nullptr;
  }
  if (p == nullptr) {
    if (own) throw std::bad_alloc();
    return nullptr;
  }
  if (size != 0) std::memcpy(p, data, size);
  if (own) VirtualFree(data, 0, MEM_RELEASE);
  capacity = cap;
  return p;
}

// Gives back memory grow_large made.
inline void free_large(char* data, std::size_t, std::size_t) noexcept {
  VirtualFree(data, 0, MEM_RELEASE);
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_MEMORY_HPP
