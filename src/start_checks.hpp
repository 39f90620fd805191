// What every platform's start refuses before anything starts. Internal to
// the library.
#ifndef SUBPROCESS_SRC_START_CHECKS_HPP
#define SUBPROCESS_SRC_START_CHECKS_HPP

#include <map>
#include <string>
#include <vector>

namespace subprocess::detail {

struct PopenState;

// What the child is given must reach it whole: a C string ends at its first
// zero byte, so an argument, a name or a value holding one would be cut
// short without a word. Throws OSError "embedded null byte in ...".
void refuse_embedded_nul(const std::vector<std::string>& args, const std::string& exe,
                         const std::string& dir, const std::map<std::string, std::string>& vars);

// A callback reads what the parent reads: its stream must be the parent's
// to read. Throws std::invalid_argument.
void refuse_callbacks_without_pipes(const PopenState& s);

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_START_CHECKS_HPP
