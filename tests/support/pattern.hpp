// The bytes the probe helper writes: position i of stream s.
#ifndef SUBPROCESS_TESTS_PATTERN_HPP
#define SUBPROCESS_TESTS_PATTERN_HPP

#include <cstddef>
#include <string>

inline char pattern_byte(std::size_t i, int stream) {
  return static_cast<char>((i * 131 + static_cast<std::size_t>(stream) * 17 + (i >> 9)) & 0xff);
}

inline std::string pattern(std::size_t n, int stream) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = pattern_byte(i, stream);
  return s;
}

#endif
