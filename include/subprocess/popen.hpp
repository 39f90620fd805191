// One child: `Popen` (start it, talk to it, wait for it, signal it) and
// `check_output` (run a command and take what it wrote). Part of <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_POPEN_HPP
#define SUBPROCESS_POPEN_HPP

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "subprocess/buffer.hpp"
#include "subprocess/errors.hpp"
#include "subprocess/options.hpp"
#include "subprocess/status.hpp"

namespace subprocess {

class Popen;
class Pipeline;

namespace detail {

// SIGKILL, which Windows does not name: there kill() ends the child as
// terminate() does.
#ifdef SIGKILL
inline constexpr int kill_signal = SIGKILL;
#else
inline constexpr int kill_signal = 9;
#endif

// What a Popen holds (the stream set, the exchange, what is known about the
// child); defined inside the library.
struct PopenState;

// Applies one option to a Popen.
struct SUBPROCESS_API ArgumentDeducer {
  explicit ArgumentDeducer(Popen* p) noexcept : popen(p) {}
  void set_option(executable&& exe);
  void set_option(cwd&& dir);
  void set_option(bufsize&& size);
  void set_option(environment&& env);
  void set_option(unset_environment&& names);
  void set_option(clear_environment&& clear);
  void set_option(defer_spawn&& defer);
  void set_option(close_fds&& close);
  void set_option(pass_fd&& fd);
  void set_option(new_session&& session);
  void set_option(process_group&& group);
  void set_option(timeout&& limit);
  void set_option(drain_limit&& limit);
  void set_option(on_output&& handler);
  void set_option(on_error&& handler);
  void set_option(input&& in);
  void set_option(output&& out);
  void set_option(error&& err);
  void set_option(input_data&& data);
  void set_option(capture&& both);
  void set_option(user&& u);
  void set_option(group&& g);
  void set_option(extra_groups&& groups);
  void set_option(file_mode_mask&& mask);
  void set_option(resource_limit&& limit);
  void set_option(niceness&& nice);
  void set_option(death_signal&& sig);
  void set_option(contain&& c);
  void set_option(terminal&& t);
#if defined(_WIN32)
  void set_option(pass_handle&& h);
  void set_option(raw_command_line&& line);
  void set_option(console&& c);
#endif
  Popen* popen;
};

template <typename T>
constexpr bool carries_fds =
    std::is_same_v<T, input> || std::is_same_v<T, output> || std::is_same_v<T, error>;

// The rest of check_output once its Popen exists (defined in the library).
SUBPROCESS_API Buffer finish_check_output(Popen& p);

// The one way the library's drivers (pipelines, child sets, check_output)
// reach a Popen's state; null for a moved-from Popen.
PopenState* state_of(Popen& p) noexcept;
const PopenState* state_of(const Popen& p) noexcept;

struct SUBPROCESS_API ArgumentList {};  // tags of Popen's own constructors
struct SUBPROCESS_API CommandString {};
struct SUBPROCESS_API FromCommand {};

}  // namespace detail

// One child process.
//
// The constructors take the command (a list of arguments, program first, or
// a command string cut at every blank and tab with no shell) and any options,
// and start the child unless `defer_spawn{true}` is given. They throw what an
// option throws, OSError for a failed system call ("pipe failure", "fork
// failed", ...) and CalledProcessError with the child's report when it could
// not be started; no child is left unreaped and no descriptor left open then.
//
// A Popen moves (so it can live in a std::vector) but is not copied. A
// moved-from Popen has no child: pid() and retcode() give -1, input(),
// output() and error() null, wait() and poll() 0, send() -1, communicate()
// two empty Buffers, and start_process() throws std::logic_error.
class SUBPROCESS_API Popen {
 public:
  template <typename... Args>
  explicit Popen(std::initializer_list<const char*> cmd_args, Args&&... args)
      : Popen(detail::ArgumentList{}, std::vector<std::string>(cmd_args.begin(), cmd_args.end())) {
    init_args(std::forward<Args>(args)...);
    start_unless_deferred();
  }

  template <typename... Args>
  explicit Popen(const std::vector<std::string>& cmd_args, Args&&... args)
      : Popen(detail::ArgumentList{}, cmd_args) {
    init_args(std::forward<Args>(args)...);
    start_unless_deferred();
  }

  template <typename... Args>
  explicit Popen(const std::string& cmd_args, Args&&... args)
      : Popen(detail::CommandString{}, cmd_args) {
    init_args(std::forward<Args>(args)...);
    start_unless_deferred();
  }

  // Starts a Command (each start makes its own pipes and files); `args`
  // are more options, applied after the Command's own.
  template <typename... Args>
  explicit Popen(const Command& command, Args&&... args) : Popen(detail::FromCommand{}, command) {
    init_args(std::forward<Args>(args)...);
    start_unless_deferred();
  }

  Popen(Popen&& other) noexcept;
  // Gives up this Popen's own child first, as the destructor does.
  Popen& operator=(Popen&& other) noexcept;
  Popen(const Popen&) = delete;
  Popen& operator=(const Popen&) = delete;
  ~Popen();  // closes the parent's streams; neither waits for nor signals the child

  // Starts a deferred child. A Popen starts (or tries to start) once: on a
  // Popen built without defer_spawn{true} an assertion ends the program, and
  // any second call (also after a failed start, whose descriptors are gone)
  // throws std::logic_error and starts nothing. Throws as the constructors do.
  void start_process();

  // Blocks until the child ends and returns its exit status, or its signal
  // number when a signal ended it. Once the child is reaped, every later
  // call returns what was recorded then. 0 when the child was never started,
  // and when somebody else reaped it (its status is then lost). With a
  // `timeout` option, waits that long at most (see the timed form). Throws
  // OSError "waitpid failed".
  int wait();

  // The same, for at most `limit`: throws TimeoutExpired ("wait timed out")
  // when the child still runs then, and leaves it untouched. On Linux it
  // sleeps in poll() on the child's pidfd; elsewhere it looks with
  // waitpid(WNOHANG) between sleeps growing from 50 us to 50 ms. No signal
  // disposition changes and no thread is made.
  template <typename Rep, typename Period>
  int wait(std::chrono::duration<Rep, Period> limit) {
    return wait_until(detail::deadline_in(limit), detail::saturated_ns(limit));
  }

  // Looks once without blocking: records and returns the code when the
  // child has ended (the recorded one once it is reaped), 0 while it runs or
  // before the start. Throws OSError "waitpid failed".
  int poll();

  // Looks once without blocking, like poll(), but tells a running child
  // (nullopt, also before the start) from one that exited 0.
  std::optional<ExitStatus> try_wait();

  // How the child ended, once it is reaped (by wait, poll, try_wait or
  // communicate); nullopt before.
  std::optional<ExitStatus> exit_status() const noexcept;
  // What the child used, once it is reaped by this Popen (nullopt before,
  // and when somebody else reaped it).
  std::optional<ResourceUsage> resource_usage() const noexcept;

  int pid() const noexcept;  // -1 before the start
  // The child's code once it is reaped (the exit status, or the signal
  // number); -1 before, and -1 when somebody else reaped it.
  int retcode() const noexcept;

  // Sends `sig` to the child. Only a child of this Popen that is not reaped
  // yet is signalled: true when the signal was sent, false when there is no
  // such child (not started, reaped, or reaped behind the library's back).
  // On Linux the signal goes through the child's pidfd, so a pid that was
  // reused can never be hit. Throws OSError "kill failed" (a bad signal
  // number, no permission).
  bool send_signal(int sig);
  bool terminate() { return send_signal(SIGTERM); }         // SIGTERM
  bool kill() { return send_signal(detail::kill_signal); }  // SIGKILL
  // Sends `sig` to the child's whole process group, when this Popen put the
  // child in one (`new_session` or `process_group`) and the child is not
  // reaped yet; false (nothing sent) otherwise. Throws OSError "kill failed".
  bool send_signal_to_group(int sig);
  // A child on a `terminal`: its window's new size (its foreground process
  // group gets SIGWINCH). False when the child has no terminal of ours.
  // Throws OSError "ioctl failed".
  bool resize_terminal(unsigned short rows, unsigned short columns);
  // Whether the child's tree is in a cgroup of its own (`contain`).
  bool contained() const noexcept;
  // What a contained tree has used so far (its last figures once its
  // cgroup is removed); nullopt when it is not contained.
  std::optional<TreeUsage> tree_usage() const;
  // Sends `sig` to the child's whole tree: every process of its cgroup when
  // it is contained, else what a deadline reaches (its group when it leads
  // one, else the child). False when nothing was there to get it. Throws
  // OSError "kill failed".
  bool send_signal_to_tree(int sig);
  // Waits until the child has ended and, when it is contained, every
  // process of its tree too (asleep on cgroup.events, no polling), then
  // reaps the child and removes the cgroup. The timed form throws
  // TimeoutExpired ("tree wait timed out") when the tree still runs then,
  // and leaves it untouched. Throws OSError "waitpid failed".
  void wait_tree();
  template <typename Rep, typename Period>
  void wait_tree(std::chrono::duration<Rep, Period> limit) {
    wait_tree_until(detail::deadline_in(limit), detail::saturated_ns(limit));
  }

  // Writes msg (if not null) to the child's piped input and closes it,
  // captures its piped output and error to their ends, then waits for the
  // child and records its return code. Returns (output, error); a stream that
  // is not piped gives an empty Buffer. Blocks (with a `timeout` option, that
  // long at most). Throws OSError ("fwrite error", "read to obuf failed",
  // "read to ebuf failed", "waitpid failed"); after such a throw every
  // stream is released and the child is not reaped yet: call wait().
  // Throws std::logic_error, doing nothing, for input data when the child's
  // input is not a pipe (or was closed).
  std::pair<Buffer, Buffer> communicate(const char* msg, std::size_t len);
  std::pair<Buffer, Buffer> communicate(std::string_view msg = {}) {
    return communicate(msg.data(), msg.size());
  }
  std::pair<Buffer, Buffer> communicate(const std::vector<char>& msg) {
    return communicate(msg.data(), msg.size());
  }

  // The same, for at most `limit`: at the deadline throws TimeoutExpired
  // ("communicate timed out") with every byte captured so far and leaves the
  // child running and the streams open. A later communicate (timed or not)
  // goes on where this one stopped: it writes the rest of the first call's
  // input (its own is ignored) and returns everything from the first byte.
  template <typename Rep, typename Period>
  std::pair<Buffer, Buffer> communicate(std::string_view msg,
                                        std::chrono::duration<Rep, Period> limit) {
    return communicate_until(msg.data(), msg.size(), detail::deadline_in(limit),
                             detail::saturated_ns(limit));
  }
  template <typename Rep, typename Period>
  std::pair<Buffer, Buffer> communicate(std::chrono::duration<Rep, Period> limit) {
    return communicate(std::string_view{}, limit);
  }

  // Writes to the child's piped input without closing it (with bufsize{n},
  // held until n bytes, the next exchange or the close); the count written
  // or held, -1 without a piped input.
  int send(const char* msg, std::size_t len);
  int send(std::string_view msg) { return send(msg.data(), msg.size()); }
  // Closes the child's piped input (flushing what send() left buffered), so
  // that the child sees the end of its input; a later communicate() only
  // reads. False when there was no input stream to close.
  bool close_input() noexcept;

  // The parent's stream handles (null where the stream is not piped); they
  // stay owned by this Popen.
  FILE* input() const noexcept;
  FILE* output() const noexcept;
  FILE* error() const noexcept;

 private:
  friend struct detail::ArgumentDeducer;
  friend detail::PopenState* detail::state_of(Popen& p) noexcept;
  friend const detail::PopenState* detail::state_of(const Popen& p) noexcept;

  Popen(detail::ArgumentList, std::vector<std::string> args);
  Popen(detail::CommandString, const std::string& cmd);
  Popen(detail::FromCommand, const Command& command);

  template <typename F, typename... Args>
  void init_args(F&& farg, Args&&... args) {
    // A refused option stops the chain; the options not applied yet close
    // their own descriptors when the caller's expression ends, and this
    // Popen (already built) closes the ones applied before.
    detail::ArgumentDeducer argd(this);
    using Option = std::decay_t<F>;
    static_assert(!detail::refused_here<Option>,
                  "this option has no meaning on this platform (the reference's Platforms "
                  "section lists where each has one)");
    if constexpr (std::is_lvalue_reference_v<F> && !detail::carries_fds<Option>) {
      // A named settings value stays usable for the next Popen.
      Option copy(farg);
      argd.set_option(std::move(copy));
    } else {
      // Descriptors have one owner: the option gives them up, even when it
      // was passed by name.
      argd.set_option(std::move(farg));  // NOLINT(bugprone-move-forwarding-reference)
    }
    init_args(std::forward<Args>(args)...);
  }
  void init_args() { populate_c_argv(); }
  void populate_c_argv();
  void start_unless_deferred();
  void execute_process();
  // `limit`, when given, is what the deadline was made from: a
  // TimeoutExpired says it.
  int wait_until(std::chrono::steady_clock::time_point deadline,
                 std::optional<std::chrono::nanoseconds> limit = std::nullopt);
  void wait_tree_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::optional<std::chrono::nanoseconds> limit);
  std::pair<Buffer, Buffer> communicate_until(
      const char* msg, std::size_t len, std::chrono::steady_clock::time_point deadline,
      std::optional<std::chrono::nanoseconds> limit = std::nullopt);

  std::unique_ptr<detail::PopenState> state_;
};

namespace detail {

template <typename Command, typename... Args>
Buffer check_output_impl(const Command& cmd, Args&&... args) {
  Popen p(cmd, output(PIPE), std::forward<Args>(args)...);
  if (p.pid() == -1) p.start_process();
  return finish_check_output(p);
}

}  // namespace detail

// Runs a command string with its standard output on a pipe (the options
// follow that pipe, so `error{true}` among them joins standard error to the
// capture) and returns everything it wrote there. Standard input and error
// stay the caller's unless an option says otherwise. Throws
// CalledProcessError "Command failed" when the return code is not 0 (with
// the code and the captured output), and what Popen and communicate throw;
// when the exchange fails, the command is killed and reaped before the
// exception leaves. With a `timeout{d}` option the call takes about d at
// most: at the deadline the command (its group, when it leads one through
// new_session or process_group{0}; never a group it only joined) gets
// SIGTERM, SIGKILL 200 ms later if it still runs (the command itself too),
// is reaped, its pipe is read 100 ms more at most, and TimeoutExpired
// "Command timed out" carries what it wrote.
template <typename... Args>
Buffer check_output(const std::string& cmd, Args&&... args) {
  return detail::check_output_impl(cmd, std::forward<Args>(args)...);
}

// The same for an argument list, program first (no splitting at all).
template <typename... Args>
Buffer check_output(std::initializer_list<const char*> cmd, Args&&... args) {
  return detail::check_output_impl(cmd, std::forward<Args>(args)...);
}
template <typename... Args>
Buffer check_output(const std::vector<std::string>& cmd, Args&&... args) {
  return detail::check_output_impl(cmd, std::forward<Args>(args)...);
}

}  // namespace subprocess

#endif  // SUBPROCESS_POPEN_HPP
