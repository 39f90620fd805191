// UTF-8 in, UTF-16 to the system: every name, argument, variable and path
// crosses here.
#ifndef SUBPROCESS_WINDOWS_UNICODE_HPP
#define SUBPROCESS_WINDOWS_UNICODE_HPP

#include <string>
#include <string_view>

namespace subprocess::detail::win {

// Whether `text` is UTF-8 that Windows can take.
bool is_utf8(std::string_view text) noexcept;

// Raises std::invalid_argument for text that is not UTF-8, instead of
// passing replacement characters to the child.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace subprocess::detail::win

#endif
