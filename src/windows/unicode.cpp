#include "unicode.hpp"

#include <windows.h>

#include <climits>
#include <stdexcept>
#include <system_error>

namespace subprocess::detail::win {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

int length_of(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    fail("text too long for the system");
  }
  return static_cast<int>(n);
}

}  // namespace

bool is_utf8(std::string_view text) noexcept {
  if (text.empty()) return true;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), nullptr, 0) != 0;
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int in = length_of(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n == 0) throw std::invalid_argument("text that is not UTF-8 cannot reach Windows");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int in = length_of(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  if (n == 0) fail("text is not UTF-16");
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace subprocess::detail::win
