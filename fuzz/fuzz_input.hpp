// The fuzzers' reader of their input: bytes, then zeros once it runs out.
#ifndef SUBPROCESS_FUZZ_FUZZ_INPUT_HPP
#define SUBPROCESS_FUZZ_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A short text (up to 11 bytes) of any bytes.
  std::string text() {
    std::size_t n = byte() % 12;
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(byte());
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace fuzzing

#endif
