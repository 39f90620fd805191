// The system's text for an errno value, thread-safe.
#ifndef SUBPROCESS_SRC_ERROR_TEXT_HPP
#define SUBPROCESS_SRC_ERROR_TEXT_HPP

#include <cstddef>
#include <cstring>
#include <string>

namespace subprocess::util {

namespace text_detail {
// strerror_r comes in two forms: the GNU one returns the text, the POSIX one
// fills the buffer and returns 0. Unlike strerror, both are thread-safe.
[[maybe_unused]] inline const char* description(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] inline const char* description(const char* text, const char*) { return text; }
}  // namespace text_detail

// The text of `error_number`, in `buf` or in the system's own storage.
inline const char* error_text(int error_number, char* buf, std::size_t size) {
  return text_detail::description(strerror_r(error_number, buf, size), buf);
}

// Windows' errors do not arise here.
inline std::string unmapped_windows_error_text(unsigned long) { return {}; }

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_ERROR_TEXT_HPP
