// Faulting in the pages of a range ahead of the thread that will write
// them. Internal to the library.
#ifndef SUBPROCESS_SRC_MEMORY_HPP
#define SUBPROCESS_SRC_MEMORY_HPP

#include <cstddef>
#include <cstdint>

#include "config.h"

#if SUBPROCESS_HAVE_POPULATE_WRITE
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace subprocess::util {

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
