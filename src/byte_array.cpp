// ByteArray: the storage behind Buffer::bytes. Large arrays live in their own
// anonymous mapping, so growing one remaps pages instead of copying them, and
// fresh pages are already zero (nothing is touched before the data lands).
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "config.h"
#include "subprocess/subprocess.hpp"

#if SUBPROCESS_HAVE_MREMAP
#include <sys/mman.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace subprocess {

namespace {

#if defined(_WIN32) && !SUBPROCESS_HAVE_MREMAP
// From this size on an array gets address space of its own, reserved ahead
// and committed as it grows: the pages stay where they are (no copy) until
// the reservation is full, and fresh pages are zero.
constexpr std::size_t kMapThreshold = std::size_t{256} << 10;
constexpr std::size_t kPage = std::size_t{64} << 10;  // the reservation granularity

std::size_t page_round(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

// The reservation behind a capacity: a power of two, 64 MiB at least.
std::size_t reservation(std::size_t capacity) {
  std::size_t r = std::size_t{64} << 20;
  while (r < capacity) r *= 2;
  return r;
}
#endif

#if SUBPROCESS_HAVE_MREMAP
// From this size on an array gets a mapping of its own.
constexpr std::size_t kMapThreshold = std::size_t{256} << 10;
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;

std::size_t page_round(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
#endif

}  // namespace

ByteArray::ByteArray(std::size_t n) { resize(n); }

ByteArray::ByteArray(const ByteArray& other) {
  resize(other.size_);
  if (size_ != 0) std::memcpy(data_, other.data_, size_);
}

ByteArray::ByteArray(ByteArray&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), mapped_(other.mapped_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
  other.mapped_ = false;
}

ByteArray& ByteArray::operator=(const ByteArray& other) {
  if (this != &other) {
    ByteArray copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    mapped_ = other.mapped_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

ByteArray::~ByteArray() { release(); }

void ByteArray::release() noexcept {
  if (data_ == nullptr) return;
#if SUBPROCESS_HAVE_MREMAP
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
#elif defined(_WIN32)
  if (mapped_) {
    VirtualFree(data_, 0, MEM_RELEASE);
  } else {
    std::free(data_);
  }
#else
  std::free(data_);
#endif
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ByteArray::resize(std::size_t n) {
  if (n <= size_) {
    // Keep the bytes past the end zero, so that growing again adds zeros.
    if (n < size_) std::memset(data_ + n, 0, size_ - n);
    size_ = n;
    return;
  }
  if (n > capacity_) grow(n);
  size_ = n;
}

void ByteArray::reserve(std::size_t n) {
  if (n > capacity_) grow(n);
}

void ByteArray::push_back(char c) {
  if (size_ == capacity_) grow(size_ + 1);
  data_[size_++] = c;
}

char& ByteArray::at(std::size_t i) {
  if (i >= size_) throw std::out_of_range("ByteArray::at");
  return data_[i];
}

const char& ByteArray::at(std::size_t i) const {
  if (i >= size_) throw std::out_of_range("ByteArray::at");
  return data_[i];
}

namespace {

bool same_bytes(const char* a, std::size_t na, const char* b, std::size_t nb) noexcept {
  return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
}

}  // namespace

bool operator==(const ByteArray& a, const ByteArray& b) noexcept {
  return same_bytes(a.data(), a.size(), b.data(), b.size());
}

bool operator==(const ByteArray& a, const std::vector<char>& b) noexcept {
  return same_bytes(a.data(), a.size(), b.data(), b.size());
}

void ByteArray::clear() noexcept {
  if (size_ != 0) std::memset(data_, 0, size_);
  size_ = 0;
}

void ByteArray::grow(std::size_t n) {
#if SUBPROCESS_HAVE_MREMAP
  if (mapped_ || n >= kMapThreshold) {
    std::size_t cap = page_round(n);
    if (mapped_) {
      void* p = mremap(data_, capacity_, cap, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
    } else {
      void* p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (size_ != 0) std::memcpy(p, data_, size_);
      std::free(data_);
      data_ = static_cast<char*>(p);
      mapped_ = true;
    }
    capacity_ = cap;
#ifdef MADV_HUGEPAGE
    if (cap >= kHugeThreshold) madvise(data_, cap, MADV_HUGEPAGE);
#endif
    return;
  }
#elif defined(_WIN32)
  if (mapped_ || n >= kMapThreshold) {
    const std::size_t cap = page_round(n);
    if (mapped_ && reservation(cap) == reservation(capacity_)) {
      if (VirtualAlloc(data_ + capacity_, cap - capacity_, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        throw std::bad_alloc();
      }
      capacity_ = cap;
      return;
    }
    // A new reservation (four times the old one at least): the one copy.
    const std::size_t reserved = reservation(cap);
    char* p = static_cast<char*>(VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
    if (p != nullptr && VirtualAlloc(p, cap, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
      VirtualFree(p, 0, MEM_RELEASE);
      p = nullptr;
    }
    if (p != nullptr) {
      if (size_ != 0) std::memcpy(p, data_, size_);
      if (mapped_) {
        VirtualFree(data_, 0, MEM_RELEASE);
      } else {
        std::free(data_);
      }
      data_ = p;
      capacity_ = cap;
      mapped_ = true;
      return;
    }
    if (mapped_) throw std::bad_alloc();
    // No address space to reserve (a 32-bit process): the heap serves.
  }
#endif
  // Geometric growth keeps repeated small resizes linear overall.
  std::size_t cap = capacity_ + capacity_ / 2;
  if (cap < n) cap = n;
  void* p = std::realloc(data_, cap);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  std::memset(data_ + capacity_, 0, cap - capacity_);
  capacity_ = cap;
}

}  // namespace subprocess
