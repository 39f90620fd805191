// The C runtime's text for an errno value, thread-safe.
#ifndef SUBPROCESS_SRC_ERROR_TEXT_HPP
#define SUBPROCESS_SRC_ERROR_TEXT_HPP

#include <cstddef>
#include <cstring>

namespace subprocess::util {

inline const char* error_text(int error_number, char* buf, std::size_t size) {
  return strerror_s(buf, size, error_number) == 0 ? buf : "Unknown error";
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_ERROR_TEXT_HPP
