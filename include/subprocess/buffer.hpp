// Captured bytes: `ByteArray`, the growable array under every capture,
// and `Buffer`, the bytes a child wrote and how many. Part of <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_BUFFER_HPP
#define SUBPROCESS_BUFFER_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "subprocess/export.hpp"

namespace subprocess {

// A growable array of bytes with the interface of std::vector<char>. It grows
// without copying what it holds where the system can remap memory, and every
// byte it adds is zero.
class SUBPROCESS_API ByteArray {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = char&;
  using const_reference = const char&;
  using pointer = char*;
  using const_pointer = const char*;
  using iterator = char*;
  using const_iterator = const char*;

  ByteArray() noexcept = default;
  explicit ByteArray(std::size_t n);  // n zero bytes
  ByteArray(const ByteArray& other);
  ByteArray(ByteArray&& other) noexcept;
  ByteArray& operator=(const ByteArray& other);
  ByteArray& operator=(ByteArray&& other) noexcept;
  ~ByteArray();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  // Grows with zero bytes or drops bytes from the end; throws std::bad_alloc.
  void resize(std::size_t n);
  void reserve(std::size_t n);
  void push_back(char c);
  void clear() noexcept;

  char& operator[](std::size_t i) noexcept { return data_[i]; }
  const char& operator[](std::size_t i) const noexcept { return data_[i]; }
  char& at(std::size_t i);  // throws std::out_of_range
  const char& at(std::size_t i) const;
  char& front() noexcept { return data_[0]; }
  const char& front() const noexcept { return data_[0]; }
  char& back() noexcept { return data_[size_ - 1]; }
  const char& back() const noexcept { return data_[size_ - 1]; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

 private:
  void release() noexcept;
  void grow(std::size_t n);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes in [size_, capacity_) are always zero
  bool mapped_ = false;       // memory comes from mmap rather than malloc
};

SUBPROCESS_API bool operator==(const ByteArray& a, const ByteArray& b) noexcept;
SUBPROCESS_API bool operator==(const ByteArray& a, const std::vector<char>& b) noexcept;
inline bool operator==(const std::vector<char>& a, const ByteArray& b) noexcept { return b == a; }
inline bool operator!=(const ByteArray& a, const ByteArray& b) noexcept { return !(a == b); }
inline bool operator!=(const ByteArray& a, const std::vector<char>& b) noexcept {
  return !(a == b);
}
inline bool operator!=(const std::vector<char>& a, const ByteArray& b) noexcept {
  return !(b == a);
}

// Captured data: the first `length` bytes of `bytes` are what the child
// wrote; `bytes` can be longer, and every byte past `length` is zero.
struct SUBPROCESS_API Buffer {
  ByteArray bytes;
  std::size_t length = 0;

  // Resizes `bytes` to exactly n bytes (new bytes are zero); keeps `length`.
  void add_cap(std::size_t n) { bytes.resize(n); }

  // The bytes the child wrote, as text: a view into this Buffer (valid while
  // it lives and is not changed), or a string of their own.
  std::string_view view() const noexcept { return {bytes.data(), length}; }
  std::string str() const { return std::string(bytes.data(), length); }
};

}  // namespace subprocess

#endif  // SUBPROCESS_BUFFER_HPP
