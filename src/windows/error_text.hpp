// The C runtime's text for an errno value, thread-safe, and Windows' own
// text for an error of Windows that no errno value stands for.
#ifndef SUBPROCESS_SRC_ERROR_TEXT_HPP
#define SUBPROCESS_SRC_ERROR_TEXT_HPP

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "errno_map.hpp"

namespace subprocess::util {

inline const char* error_text(int error_number, char* buf, std::size_t size) {
  return strerror_s(buf, size, error_number) == 0 ? buf : "Unknown error";
}

// "<Windows' description> (Windows error N)" for an error errno has no
// value for; empty for 0 and for the errors that map to one.
inline std::string unmapped_windows_error_text(unsigned long code) {
  if (code == 0 || detail::win::errno_or_zero(code) != 0) return {};
  char buf[512] = {};
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  if (n == 0) {
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buf, sizeof buf, nullptr);
  }
  std::string text(buf, n);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Unknown error";
  return text + " (Windows error " + std::to_string(code) + ")";
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_ERROR_TEXT_HPP
