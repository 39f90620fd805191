// The captured bytes of a Buffer as a string.
#ifndef SUBPROCESS_TESTS_TEXT_HPP
#define SUBPROCESS_TESTS_TEXT_HPP

#include <string>

#include <subprocess/subprocess.hpp>

inline std::string text(const subprocess::Buffer& b) {
  return std::string(b.bytes.data(), b.length);
}

#endif
