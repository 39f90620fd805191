// A child's command line. Windows hands a child one string, which the
// child's C runtime splits back into argv; a batch file's string is read by
// cmd.exe instead, by rules of its own.
#ifndef SUBPROCESS_WINDOWS_COMMAND_LINE_HPP
#define SUBPROCESS_WINDOWS_COMMAND_LINE_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace subprocess::detail::win {

// The longest command line CreateProcessW takes, in UTF-16 units without
// the final null.
constexpr std::size_t kMaxCommandLine = 32766;

// The longest command cmd.exe runs: a longer one is not run at all.
constexpr std::size_t kMaxBatchCommandLine = 8191;

// Appends `arg`, with a space before it unless `line` is empty, so that the
// Microsoft C runtime's parser (and CommandLineToArgvW) gives it back
// unchanged: quoted where it is empty or holds a blank or a quote,
// backslashes doubled only where they come before a quote.
void append_argument(std::wstring& line, std::wstring_view arg);

// The whole line for an argument vector. The program's name (args[0]) is
// read by other rules, where quotes only toggle and backslashes are plain:
// a name with a quote cannot be written and raises std::invalid_argument.
std::wstring command_line(const std::vector<std::wstring>& args);

// Whether Windows runs `program` through cmd.exe: a name ending in .bat or
// .cmd, in any case, once trailing dots and spaces are dropped (as Windows
// drops them when it opens the file).
bool is_batch_file(std::wstring_view program);

// cmd.exe's line for running `script` with `args` (args[0] is the script's
// own name and is not repeated): AutoRun and delayed expansion off, every
// argument quoted so that cmd's metacharacters (& | < > ^ ( ) and the
// rest) stay text, quotes doubled so cmd's idea of what is quoted never
// drifts from the argument's, and backslashes before a quote doubled, so
// that a program the script hands its arguments to (%* or %1) splits them
// back unchanged. An argument that cmd would still act on (a percent sign,
// which cmd expands even inside quotes, or a line break, which ends the
// command), or a line longer than cmd takes, raises std::invalid_argument.
std::wstring batch_command_line(std::wstring_view cmd_exe, std::wstring_view script,
                                const std::vector<std::wstring>& args);

}  // namespace subprocess::detail::win

#endif
