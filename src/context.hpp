// What an error says about its command: the argument vector and directory
// of the Popen it is about. Internal to the library.
#ifndef SUBPROCESS_SRC_CONTEXT_HPP
#define SUBPROCESS_SRC_CONTEXT_HPP

#include <exception>
#include <string>
#include <vector>

#include "state.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

template <typename Error>
void add_context(Error& e, const PopenState& s) {
  if (e.args.empty()) e.args = s.settings.arg_list;
  if (e.cwd.empty()) e.cwd = s.settings.work_dir;
}

// The error with its context added, to be thrown as a temporary.
template <typename Error>
Error with_context(Error e, const PopenState& s) {
  add_context(e, s);
  return e;
}

// What run() with check{} says of a command that did not exit with 0:
// 'command "<args>" exited with code N' (or ended by a signal, or ended
// how is unknown).
std::string failure_text(const std::vector<std::string>& args, const ExitStatus& status);

// What run() says of a command that could not start: 'command "<args>"
// could not start: <report>', with ' in "<dir>"' after the command when a
// directory is given.
std::string start_failure_text(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& report);

// The same from what the start threw: a CalledProcessError's text and
// directory, any other exception's text (an option's bare refusal too).
std::string start_failure_text(const std::vector<std::string>& args,
                               const std::exception_ptr& thrown);

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_CONTEXT_HPP
