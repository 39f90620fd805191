// ByteArray: the storage behind Buffer::bytes. Large arrays live in memory of
// their own (the platform's grow_large), so growing one moves pages instead
// of copying them where the system allows, and fresh pages are already zero
// (nothing is touched before the data lands).
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "memory.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess {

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
  if (mapped_) {
    util::free_large(data_, size_, capacity_);
  } else {
    std::free(data_);
  }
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
  if (mapped_ || n >= util::kLargeArray) {
    std::size_t cap = capacity_;
    if (char* p = util::grow_large(data_, size_, cap, mapped_, n)) {
      if (!mapped_) std::free(data_);  // the heap block the bytes were copied from
      data_ = p;
      capacity_ = cap;
      mapped_ = true;
      return;
    }
  }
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
