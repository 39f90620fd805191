// Rooms for large captures: regions of a word's bits of rooms each, mapped
// once (their pages cost nothing until touched) and never unmapped; a bit
// per room says it is free. Lock-free: any number of threads take and give
// back rooms without waiting, and a process forked from a busy one finds
// no lock held.
#include "rooms.hpp"

#include "config.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if SUBPROCESS_HAVE_MREMAP
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace subprocess::util {

#if SUBPROCESS_HAVE_MREMAP

namespace {

using Bits = std::uintptr_t;  // a word each 32- and 64-bit target has atomic
constexpr std::size_t kRoomsPerRegion = sizeof(Bits) * 8;
constexpr std::size_t kRegionSize = kRoom * kRoomsPerRegion;
// Address space only, but a 32-bit process has little of it.
constexpr std::size_t kRegions = sizeof(void*) >= 8 ? 64 : 4;

struct Region {
  std::atomic<char*> base{nullptr};  // set once, after `free`
  std::atomic<Bits> free{0};         // a set bit: that room is free
};

Region regions[kRegions];
std::atomic<std::size_t> claimed{0};  // regions claimed, some maybe being made
std::atomic<bool> refused{false};     // the system would not map a region
std::atomic<bool> looked{false};      // whether the overcommit mode was read

// Under strict overcommit (mode 2) MAP_NORESERVE is ignored, and each
// region would be charged whole against the commit limit, leaving less for
// the rest of the program: no regions then.
bool overcommit_strict() noexcept {
  const int fd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char mode = 0;
  const bool strict = read(fd, &mode, 1) == 1 && mode == '2';
  close(fd);
  return strict;
}

std::size_t regions_seen() noexcept {
  const std::size_t n = claimed.load(std::memory_order_acquire);
  return n < kRegions ? n : kRegions;
}

char* take_from(Region& r) noexcept {
  char* base = r.base.load(std::memory_order_acquire);
  if (base == nullptr) return nullptr;
  Bits bits = r.free.load(std::memory_order_relaxed);
  while (bits != 0) {
    const int i = __builtin_ctzll(static_cast<unsigned long long>(bits));
    const Bits rest = bits & ~(Bits{1} << i);
    // Acquire: the pages the last owner freed are seen freed.
    if (r.free.compare_exchange_weak(bits, rest, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return base + static_cast<std::size_t>(i) * kRoom;
    }
  }
  return nullptr;
}

// Maps a new region and takes its first room.
char* new_region() noexcept {
  if (!looked.load(std::memory_order_acquire)) {
    if (overcommit_strict()) refused.store(true, std::memory_order_relaxed);
    looked.store(true, std::memory_order_release);
  }
  if (refused.load(std::memory_order_relaxed)) return nullptr;
  const std::size_t slot = claimed.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kRegions) return nullptr;
  void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    refused.store(true, std::memory_order_relaxed);
    return nullptr;
  }
#ifdef MADV_NOHUGEPAGE
  // A huge page would span two rooms: each freed room would split it.
  madvise(p, kRegionSize, MADV_NOHUGEPAGE);
#endif
  regions[slot].free.store(~Bits{1}, std::memory_order_relaxed);
  regions[slot].base.store(static_cast<char*>(p), std::memory_order_release);
  return static_cast<char*>(p);
}

Region* region_of(const char* p) noexcept {
  for (std::size_t i = 0, n = regions_seen(); i < n; ++i) {
    const char* base = regions[i].base.load(std::memory_order_acquire);
    if (base != nullptr && p >= base && p < base + kRegionSize) return &regions[i];
  }
  return nullptr;
}

}  // namespace

char* take_room() noexcept {
  for (std::size_t i = 0, n = regions_seen(); i < n; ++i) {
    if (char* room = take_from(regions[i])) return room;
  }
  return new_region();
}

bool is_room(const char* p) noexcept { return region_of(p) != nullptr; }

bool give_back_room(char* room, std::size_t used) noexcept {
  Region* r = region_of(room);
  if (r == nullptr) return false;
  const auto i = static_cast<std::size_t>(room - r->base.load(std::memory_order_relaxed)) / kRoom;
  if (madvise(room, kRoom, MADV_DONTNEED) != 0) {
    // Where the pages cannot be freed (a filter refuses madvise) they are
    // zeroed instead: never unmapped, since another mapping could then
    // land in the hole and be taken for a room.
    std::memset(room, 0, used < kRoom ? used : kRoom);
  }
  r->free.fetch_or(Bits{1} << i, std::memory_order_release);
  return true;
}

#else

char* take_room() noexcept { return nullptr; }
bool is_room(const char*) noexcept { return false; }
bool give_back_room(char*, std::size_t) noexcept { return false; }

#endif

}  // namespace subprocess::util
