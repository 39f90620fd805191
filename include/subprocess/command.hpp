// A command that has not started, as a value (`Command`), and the one call
// for the common job (`run`, with its `CompletedProcess`). Part of
// <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_COMMAND_HPP
#define SUBPROCESS_COMMAND_HPP

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "subprocess/buffer.hpp"
#include "subprocess/errors.hpp"
#include "subprocess/options.hpp"
#include "subprocess/popen.hpp"
#include "subprocess/status.hpp"

namespace subprocess {

namespace detail {
// An option this build can apply (see option_traits).
template <typename T>
constexpr bool usable_option = is_option<T> && !refused_here<T>;
template <typename... Options>
using if_options = std::enable_if_t<(usable_option<std::decay_t<Options>> && ...)>;
}  // namespace detail

// The argument vector (program first; or a command string, split on spaces
// and tabs as Popen splits it) and any options, in the order written. It
// can be copied, stored, changed and started any number of times: each
// start makes its own pipes and files from the stream options (a file
// named by `output("f")` is opened at each start, and once when the option
// is built). `check{}` is an option of a Command too (run() raises then).
// Adding `error{true}` before any `output` throws std::invalid_argument("Set
// output before redirecting error to output"). A default `input{}`,
// `output{}` or `error{}` says the stream is the caller's own (as without
// the option; a Pool then adds none of its defaults for it).
class SUBPROCESS_API Command {
 public:
  explicit Command(std::vector<std::string> args) : args_(std::move(args)) {}
  explicit Command(std::initializer_list<const char*> args) : args_(args.begin(), args.end()) {}
  explicit Command(const std::string& command_line);
  template <typename... Options, typename = detail::if_options<Options...>>
  explicit Command(std::vector<std::string> args, Options&&... options) : Command(std::move(args)) {
    (add(std::forward<Options>(options)), ...);
  }
  template <typename... Options, typename = detail::if_options<Options...>>
  explicit Command(std::initializer_list<const char*> args, Options&&... options) : Command(args) {
    (add(std::forward<Options>(options)), ...);
  }
  template <typename... Options, typename = detail::if_options<Options...>>
  explicit Command(const std::string& command_line, Options&&... options) : Command(command_line) {
    (add(std::forward<Options>(options)), ...);
  }

  // Adds options after those already there; returns this Command.
  template <typename... Options, typename = detail::if_options<Options...>>
  Command& with(Options&&... options) {
    (add(std::forward<Options>(options)), ...);
    return *this;
  }

  const std::vector<std::string>& args() const noexcept { return args_; }
  bool checks() const noexcept { return check_; }  // check{} was given
  // Whether an option sets the child's standard input, output or error.
  bool sets_input() const noexcept { return sets_[0]; }
  bool sets_output() const noexcept { return sets_[1]; }
  bool sets_error() const noexcept { return sets_[2]; }

 private:
  friend class Popen;

  template <typename Option>
  void add(Option&& option) {
    using T = std::decay_t<Option>;
    if constexpr (std::is_same_v<T, check>) {
      check_ = option.value;
    } else if constexpr (std::is_same_v<T, input>) {
      add_stream(0, option.recipe_, false, option.read_fd, option.write_fd);
    } else if constexpr (std::is_same_v<T, output>) {
      add_stream(1, option.recipe_, false, option.read_fd, option.write_fd);
    } else if constexpr (std::is_same_v<T, error>) {
      add_stream(2, option.recipe_, option.to_output, option.read_fd, option.write_fd);
    } else {
      const detail::StreamsSet sets = detail::option_traits<T>::streams(option);
      sets_[0] = sets_[0] || sets.input;
      sets_[1] = sets_[1] || sets.output;
      sets_[2] = sets_[2] || sets.error;
      options_.push_back([value = T(std::forward<Option>(option))](detail::ArgumentDeducer& d) {
        d.set_option(T(value));
      });
    }
  }
  // Records how a stream option was made; which: 0 input, 1 output, 2
  // error. A descriptor of the caller's own that the option carries (set
  // through read_fd or write_fd) is taken by the Command, which gives each
  // start a duplicate; what the option made itself closes with the value.
  void add_stream(int which, const detail::StreamRecipe& recipe, bool to_output, int& read_fd,
                  int& write_fd);
  // Applies every option to a Popen being built.
  void apply(detail::ArgumentDeducer& d) const;

  std::vector<std::string> args_;
  std::vector<std::function<void(detail::ArgumentDeducer&)>> options_;
  bool check_ = false;
  bool sets_[3] = {false, false, false};
};

// What run() gives back: the command, how it ended, and what it wrote on
// the streams that were captured (empty Buffers for the others).
struct SUBPROCESS_API CompletedProcess {
  std::vector<std::string> args;
  std::string cwd;  // the directory it ran in (empty: the caller's)
  ExitStatus status;
  Buffer output;
  Buffer error;
  // Whether `output` and `error` hold what the command wrote there (the
  // stream was piped and not handed to a callback): an empty Buffer of a
  // stream nobody captured is told from a command that wrote nothing.
  bool output_captured = false;
  bool error_captured = false;
  std::optional<ResourceUsage> usage;  // what it used (nullopt: reaped elsewhere)

  int returncode() const noexcept { return status.returncode(); }
  // Raises what run() with check{} raises when the command did not exit
  // with 0 (a CalledProcessError with every member of this result); else
  // nothing.
  void check() const;
};

namespace detail {
SUBPROCESS_API CompletedProcess run_command(const Command& command);
// A list of Commands, apart from a list of argument lists. Made only with
// its tag, so that a braced list of argument lists (which a vector of
// Commands would take as a pair of iterators) never means one.
struct SUBPROCESS_API Commands {
  struct Made {};
  Commands(Made, std::vector<Command> commands) : list(std::move(commands)) {}
  std::vector<Command> list;
};
}  // namespace detail

// Runs a command to its end and gives back how it ended and what it wrote.
// Nothing is captured or fed unless an option asks (`capture{}`, or
// `output{PIPE}` / `error{PIPE}`; `input_data{bytes}`); the child's other
// streams are the caller's. With `timeout{d}` the command is ended at the
// deadline as check_output ends it (SIGTERM to it or the group it leads,
// SIGKILL 200 ms later, a last bounded read), and TimeoutExpired
// ("command \"...\" timed out after 2 s") carries what it wrote. With
// `check{}`, a command that does not exit with 0 raises CalledProcessError
// ("command \"...\" exited with code 1", "... ended by signal 9 (SIGKILL)").
// A command that cannot start raises CalledProcessError ("command \"...\"
// could not start: execve failed : No such file or directory"). Every one
// of them carries `args`, `cwd` and what the command wrote; each is a
// standard exception (the bare-text refusal of a Popen is an
// std::invalid_argument here).
template <typename... Options, typename = detail::if_options<Options...>>
CompletedProcess run(std::vector<std::string> args, Options&&... options) {
  return detail::run_command(Command(std::move(args), std::forward<Options>(options)...));
}
template <typename... Options, typename = detail::if_options<Options...>>
CompletedProcess run(std::initializer_list<const char*> args, Options&&... options) {
  return detail::run_command(Command(args, std::forward<Options>(options)...));
}
template <typename... Options, typename = detail::if_options<Options...>>
CompletedProcess run(const std::string& command_line, Options&&... options) {
  return detail::run_command(Command(command_line, std::forward<Options>(options)...));
}
template <typename... Options, typename = detail::if_options<Options...>>
CompletedProcess run(Command command, Options&&... options) {
  command.with(std::forward<Options>(options)...);
  return detail::run_command(command);
}

}  // namespace subprocess

#endif  // SUBPROCESS_COMMAND_HPP
