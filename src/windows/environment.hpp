// A child's environment block: UTF-16 "name=value" strings, each ended by
// a null, sorted by name as Windows expects, the block ended by one more.
#ifndef SUBPROCESS_WINDOWS_ENVIRONMENT_HPP
#define SUBPROCESS_WINDOWS_ENVIRONMENT_HPP

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace subprocess::detail::win {

// Starts from this process's environment (none where `clear`), drops the
// `unset` names, then sets `set`. Names compare without regard to case, as
// Windows compares them: setting "path" replaces "Path". A name that is
// empty or holds '=' or a null raises std::invalid_argument.
std::wstring environment_block(bool clear, const std::vector<std::string>& unset,
                               const std::map<std::string, std::string>& set);

// The entry of `set` that the block above keeps for `name` (compared
// without case): of "PATH" and "Path", the later in the map's order.
// nullptr where `set` has none.
const std::string* set_value(const std::map<std::string, std::string>& set, std::wstring_view name);

}  // namespace subprocess::detail::win

#endif
