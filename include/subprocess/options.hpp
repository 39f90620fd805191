// The options of a `Popen`: the kinds of standard stream (`IOTYPE`), then
// one plain value per setting, applied in the order written. Part of <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_OPTIONS_HPP
#define SUBPROCESS_OPTIONS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "subprocess/status.hpp"

namespace subprocess {

// The kinds of standard stream an option can name; `input`, `output` and
// `error` accept `PIPE` and `DEVNULL` (the null device), `error` also
// `STDOUT`.
// `output` and `error` also accept `SOCKET`: a Unix stream socket pair in
// place of a pipe (see there).
enum IOTYPE { STDOUT = 1, STDERR = 2, PIPE = 3, DEVNULL = 4, SOCKET = 5 };

// Values written after the command in a `Popen` constructor and applied in
// the order written, so a later option overrides an earlier one.
//
// `input`, `output` and `error` own the descriptors they carry (they move,
// never copy, and close what they still hold when destroyed). Applied to a
// `Popen`, the descriptors become the Popen's and the option is left with
// -1, also when it was passed by name: the Popen closes the child's ends in
// the parent right after the start, the parent's ends with its stream
// handles, and everything at once if the start fails, a later option is
// refused or the child is never started. The other options are plain
// values; passed by name they are copied, so one can configure many Popens.

struct SUBPROCESS_API executable {  // program file to run in place of the first argument
  explicit executable(std::string v) : value(std::move(v)) {}
  std::string value;
};

struct SUBPROCESS_API cwd {  // directory the child changes to before the exec
  explicit cwd(std::string v) : value(std::move(v)) {}
  std::string value;
};

struct SUBPROCESS_API
    bufsize {  // 0, 1 or negative: unbuffered parent streams; else a buffer of v bytes
  explicit bufsize(int v) : value(v) {}
  int value;
};

struct SUBPROCESS_API environment {  // variables added to (or replaced in) the child's env
  explicit environment(std::map<std::string, std::string> v) : value(std::move(v)) {}
  // One name and value, as written in environment({{"K", "V"}}) and
  // environment({{"A", "1"}, {"B", "2"}}); a later pair of the same name wins.
  struct variable {
    variable(std::string_view n, std::string_view v) : name(n), value(v) {}
    std::string name;
    std::string value;
  };
  explicit environment(std::initializer_list<variable> vars) {
    for (const variable& var : vars) value[var.name] = var.value;
  }
  std::map<std::string, std::string> value;
};

// Names removed from the environment the child inherits (every definition
// of each); several such options add up. Variables an `environment` option
// sets are set after the removal, so they are there.
struct SUBPROCESS_API unset_environment {
  explicit unset_environment(std::initializer_list<std::string> names) : value(names) {}
  explicit unset_environment(std::vector<std::string> names) : value(std::move(names)) {}
  std::vector<std::string> value;
};

// true: the child starts from an empty environment, holding only what an
// `environment` option sets. A program name without a slash is then searched
// in the PATH that option sets, or in /bin:/usr/bin without one.
struct SUBPROCESS_API clear_environment {
  explicit clear_environment(bool v) : value(v) {}
  bool value;
};

struct SUBPROCESS_API defer_spawn {  // true: the child is started later by start_process()
  explicit defer_spawn(bool v) : value(v) {}
  bool value;
};

struct SUBPROCESS_API close_fds {  // true: the child closes every descriptor but 0, 1, 2
  explicit close_fds(bool v) : value(v) {}
  bool value;
};

// The child gets the caller's descriptor `parent_fd` as its own number
// `child_fd` (3 or more; 0, 1 and 2 are the stream options' own), kept
// across close_fds{true}. The caller keeps its descriptor: the library never
// closes it, and it must stay open until the start. Several add up; a later
// one for the same number replaces the earlier. Throws std::invalid_argument
// for a child_fd below 3 or a negative parent_fd; the start throws it for a
// parent_fd that is not open and a child_fd not below the descriptor limit.
struct SUBPROCESS_API pass_fd {
  pass_fd(int child, int parent) : child_fd(child), parent_fd(parent) {
    if (child < 3) throw std::invalid_argument("pass_fd: the child's number must be 3 or more");
    if (parent < 0) throw std::invalid_argument("pass_fd: no such descriptor");
  }
  int child_fd;
  int parent_fd;
};

#if defined(_WIN32)
// Windows only, where pass_fd has no meaning: the child inherits the
// caller's handle `handle` (a HANDLE) under the same value, beside its
// standard handles, and learns that value from its arguments or
// environment, as Windows programs do. The caller keeps its handle (the
// library never closes it), which is inheritable only during the start.
// Several add up. Throws std::invalid_argument for a null handle.
struct SUBPROCESS_API pass_handle {
  explicit pass_handle(void* h) : handle(h) {
    if (h == nullptr) throw std::invalid_argument("pass_handle: no such handle");
  }
  void* handle;
};

// Windows only: the child's whole command line, given to CreateProcessW as
// it is, in place of the one the library quotes from the argument vector;
// for programs that split their command line their own way (msiexec,
// `cmd /c` with its own quoting). The program is still the one the first
// argument (or `executable`) names, found as ever; the line should begin
// with the name the program expects to see as its own. Nothing in it is
// quoted or checked but its length and its text (UTF-8 without a null):
// whatever it holds reaches the program. A batch file, whose line cmd.exe
// reads, is refused with std::invalid_argument: run cmd.exe itself with
// the line instead.
struct SUBPROCESS_API raw_command_line {
  explicit raw_command_line(std::string v) : value(std::move(v)) {}
  std::string value;
};

// Windows only: how the child meets a console. `inherit` (without the
// option): the caller's console, if it has one; `new_console`: a console
// of its own (CREATE_NEW_CONSOLE); `no_window`: a console without a window
// (CREATE_NO_WINDOW), for a console program started from a program with
// no console of its own; `detached`: no console at all (DETACHED_PROCESS).
// The standard streams the options give the child are its own either way.
struct SUBPROCESS_API console {
  enum mode { inherit, new_console, no_window, detached };
  explicit console(mode m) : value(m) {
    if (m < inherit || m > detached) throw std::invalid_argument("console: no such mode");
  }
  mode value;
};
#endif

// true: the child starts a new session (setsid) before the exec, so it leads
// a new session and a new process group, and has no controlling terminal.
// A failure is the child's report "setsid failed : ...".
struct SUBPROCESS_API new_session {
  explicit new_session(bool v) : value(v) {}
  bool value;
};

// The child joins process group `value` (setpgid) before the exec; 0 makes
// it the leader of a new group of its own. A failure is the child's report
// "setpgid failed : ...". Without it the child stays in the caller's group.
//
// On Windows only 0 has a meaning: the child leads a new process group
// (CREATE_NEW_PROCESS_GROUP), which `send_signal_to_group` reaches with
// CTRL_BREAK, Windows' nearest to SIGTERM, and a deadline's first step too,
// before the grace ends in the job's end. Another value is refused with
// std::invalid_argument when the child starts.
struct SUBPROCESS_API process_group {
  explicit process_group(int v) : value(v) {}
  int value;
};

// Linux, cgroup v2: the child starts in a cgroup made for it under the
// caller's own (or under `under`, a cgroup directory), which it joins
// before anything else; every process it starts stays there, daemons and
// setsid() included, since leaving a cgroup takes privileges. A deadline
// (check_output, the `timeout` option, a ChildSet, a Pool, a Pipeline) and
// every clean-up then end the whole tree: SIGTERM to each of its processes,
// SIGKILL to all at once after the grace (cgroup.kill); `send_signal_to_tree`
// and `wait_tree` reach it too. The cgroup is removed once it is empty, at
// the latest when the Popen is destroyed. Where no cgroup can be made (no
// cgroup v2 mounted, not delegated to this user, another system) the start
// throws OSError("contain: <what was missing>"), or with `fall_back` the
// child leads a new process group instead (when no other group or session
// was asked for); `Popen::contained()` says which is in force.
//
// Limits for the whole tree, each written to the new cgroup before the
// child starts; each needs its controller enabled for the parent cgroup
// (its cgroup.subtree_control lists "memory", "pids" or "cpu"), else the
// start throws OSError("contain: the <name> controller is not enabled for
// \"<parent>\"") — also with `fall_back`, since a limit cannot be had
// without a cgroup.
struct SUBPROCESS_API contain {
  bool fall_back = false;
  std::string under = {};                        // empty: the caller's own cgroup
  std::optional<std::uint64_t> memory_max = {};  // bytes (memory.max)
  std::optional<std::uint64_t> pids_max = {};    // processes at once (pids.max)
  std::optional<double> cpu_max = {};            // processors' worth of time (cpu.max)
};

// A new pseudo-terminal for the child, as the standard streams chosen (all
// three by default) and as its controlling terminal in a session of its own
// (the child calls setsid; `process_group` cannot be given with it), with a
// window of `rows` x `columns`. The parent talks to it as to pipes: what is
// written to input (`send`, `communicate`) is typed on the terminal, what
// the child writes arrives as output (with "\r\n" line ends, as a terminal
// makes them; standard error too when it is the terminal and output is, and
// as `error` only when output is not), and closing the input types the
// end-of-input character twice (^D: the first ends a partial line, the
// second ends the input). With `echo` false what is typed is not echoed
// back. The terminal's end (EIO once the child's side is closed) is the end
// of the output. `Popen::resize_terminal` changes the window size.
//
// The terminal is in its usual cooked mode: the input is edited a line at
// a time, and bytes in it act as a terminal's keys do: ^C (0x03), ^\ (0x1c)
// and ^Z (0x1a) send SIGINT, SIGQUIT and SIGTSTP to the child's
// foreground group, ^D (0x04) at the start of a line ends the input early,
// and the erase and kill characters edit the line. For programs fed bytes,
// `raw` turns all of that off (no signals, no line editing, no echo, no
// CR/LF translation either way, as cfmakeraw does): the bytes arrive as
// written, and since a raw terminal has no end-of-input character, closing
// the input types nothing (the child ends by itself, or by its deadline).
// Input the child never reads is dropped once its side of the terminal is
// closed, as with a pipe. The controlling terminal is the first standard
// stream still on the terminal when the child starts (later `input`,
// `output` or `error` options take theirs off it); when none is, the start
// throws std::invalid_argument.
struct SUBPROCESS_API terminal {
  unsigned short rows = 24;
  unsigned short columns = 80;
  bool echo = true;
  bool input = true;
  bool output = true;
  bool error = true;
  bool raw = false;
};

// ------------------------------------------------- the child's attributes
//
// Each is set in the child before the exec, in this order: file_mode_mask,
// resource_limit, niceness, extra_groups, group, user, death_signal. A step
// the system refuses is the child's report, "<call> failed : <reason>",
// raised by the start as CalledProcessError with `failed_call` and
// `error_number`, like the other start steps.

// The child runs as this user (setuid), after everything else it sets, so
// that the steps before it keep the caller's privileges. A name is looked
// up in the parent before the start (std::invalid_argument when there is no
// such user). Without `group` the child keeps the caller's group: name it
// too. Needs the privilege to change user ("setuid failed : Operation not
// permitted" otherwise).
struct SUBPROCESS_API user {
  explicit user(std::uint32_t id) : id(id) {}
  explicit user(std::string name) : name(std::move(name)) {}
  std::optional<std::uint32_t> id;
  std::string name;
};

// The child's group (setgid), set before `user`; a name is looked up in the
// parent before the start. Failure: "setgid failed : ...".
struct SUBPROCESS_API group {
  explicit group(std::uint32_t id) : id(id) {}
  explicit group(std::string name) : name(std::move(name)) {}
  std::optional<std::uint32_t> id;
  std::string name;
};

// The child's supplementary groups (setgroups), in place of the caller's;
// an empty list leaves it none. Set before `group`. Failure: "setgroups
// failed : ...".
struct SUBPROCESS_API extra_groups {
  extra_groups(std::initializer_list<std::uint32_t> ids) : ids(ids) {}
  explicit extra_groups(std::vector<std::uint32_t> ids) : ids(std::move(ids)) {}
  std::vector<std::uint32_t> ids;
};

// The child's file mode creation mask (umask), for example 077.
struct SUBPROCESS_API file_mode_mask {
  explicit file_mode_mask(unsigned v) : value(v) {}
  unsigned value;
};

// A resource limit of the child (setrlimit): `resource` is one of the
// system's RLIMIT_* numbers, `soft` and `hard` its new limits (RLIM_INFINITY
// for none). Several add up; a later one for the same resource replaces the
// earlier. Raising a hard limit needs privilege. Failure: "setrlimit failed
// : ...".
struct SUBPROCESS_API resource_limit {
  resource_limit(int resource, std::uint64_t soft, std::uint64_t hard)
      : resource(resource), soft(soft), hard(hard) {}
  int resource;
  std::uint64_t soft;
  std::uint64_t hard;
};

// The child's nice value (setpriority; -20 to 19): a lower one than the
// caller's needs privilege. Failure: "setpriority failed : ...".
struct SUBPROCESS_API niceness {
  explicit niceness(int v) : value(v) {}
  int value;
};

// Linux: the child gets signal `sig` when the thread that started it ends
// (the kernel's rule for PR_SET_PDEATHSIG: the starting thread, not the
// whole process). Set last, after `user` (a change of user would clear
// it); a caller that ended before the child got there is seen, and the
// signal sent at once. Elsewhere the start throws OSError("death_signal:
// not supported on this system", ENOSYS). Failure: "prctl failed : ...".
struct SUBPROCESS_API death_signal {
  explicit death_signal(int sig) : value(sig) {}
  int value;
};

// The deadline of `communicate()` and `wait()` called without one, counted
// from each call, and the deadline of `check_output` (which then ends the
// command, see there). Every limit of the library saturates: one too long
// for a deadline (hours::max()) is none, zero or a negative one is "now".
struct SUBPROCESS_API timeout {
  template <typename Rep, typename Period>
  explicit timeout(std::chrono::duration<Rep, Period> d) : value(detail::saturated_ns(d)) {}
  std::chrono::nanoseconds value;
};

// How long `communicate` goes on reading the pipes once the child has ended
// and been reaped: a descendant that still holds them (a daemon started by
// the child) then cannot keep the exchange waiting. When it passes, what the
// pipes hold then is taken (so nothing the child wrote is lost), they are
// closed and what was captured is returned. Without it the pipes are read to
// their end, however long that takes.
struct SUBPROCESS_API drain_limit {
  template <typename Rep, typename Period>
  explicit drain_limit(std::chrono::duration<Rep, Period> d) : value(detail::saturated_ns(d)) {}
  std::chrono::nanoseconds value;
};

// What the child writes on its piped standard output (`on_output`) or error
// (`on_error`), handed to `fn` as it arrives during an exchange (communicate,
// a ChildSet, a Pool) instead of being captured: in whole chunks, or with
// `lines` one line at a time, newline included (a last line without one is
// delivered at the end). The calls come on the exchanging thread; an
// exception thrown by `fn` ends the exchange (every stream released) and
// leaves it. The start throws std::invalid_argument when the stream is not
// the parent's to read (no output{PIPE} or output{SOCKET}).
struct SUBPROCESS_API on_output {
  explicit on_output(std::function<void(std::string_view)> f, bool by_line = false)
      : fn(std::move(f)), lines(by_line) {}
  std::function<void(std::string_view)> fn;
  bool lines;
};
struct SUBPROCESS_API on_error {
  explicit on_error(std::function<void(std::string_view)> f, bool by_line = false)
      : fn(std::move(f)), lines(by_line) {}
  std::function<void(std::string_view)> fn;
  bool lines;
};

// The child's standard input: `read_fd` is what the child reads, `write_fd`
// the parent's writing end; -1 where not set.
class Command;

namespace detail {
// How a stream option was made (its kind, or its file), so that a Command
// can make a fresh one for every start.
struct SUBPROCESS_API StreamRecipe {
  int kind = 0;  // an IOTYPE, or 0
  std::string path;
};
}  // namespace detail

struct SUBPROCESS_API input {
  input() = default;
  input(input&& other) noexcept
      : read_fd(other.read_fd), write_fd(other.write_fd), recipe_(std::move(other.recipe_)) {
    other.read_fd = other.write_fd = -1;
  }
  input& operator=(input&& other) noexcept;
  input(const input&) = delete;
  input& operator=(const input&) = delete;
  ~input();  // closes what was never handed to a Popen
  // Opens the file read-only. Throws OSError "File not found: ".
  explicit input(const char* filename);
  explicit input(const std::string& filename) : input(filename.c_str()) {}
  // PIPE: a close-on-exec pipe whose write end is the parent's (throws
  // OSError "pipe failure"); DEVNULL: /dev/null, read-only (throws OSError
  // "File not found: "). Any other kind is a programming error: an
  // assertion ("input takes PIPE or DEVNULL"), or without assertions
  // std::invalid_argument with that text.
  explicit input(IOTYPE typ);
  int read_fd = -1;
  int write_fd = -1;

 private:
  friend class Command;
  detail::StreamRecipe recipe_;
};

// The child's standard output: `write_fd` is what the child writes to,
// `read_fd` the parent's reading end; -1 where not set.
struct SUBPROCESS_API output {
  output() = default;
  output(output&& other) noexcept
      : read_fd(other.read_fd), write_fd(other.write_fd), recipe_(std::move(other.recipe_)) {
    other.read_fd = other.write_fd = -1;
  }
  output& operator=(output&& other) noexcept;
  output(const output&) = delete;
  output& operator=(const output&) = delete;
  ~output();  // closes what was never handed to a Popen
  // Opens (creates with mode 0640) the file for appending. Throws OSError
  // "File not found: " (the path is not part of the message).
  explicit output(const char* filename);
  explicit output(const std::string& filename) : output(filename.c_str()) {}
  // PIPE: a close-on-exec pipe whose read end is the parent's; DEVNULL:
  // /dev/null, write-only; SOCKET: a close-on-exec Unix stream socket pair
  // with large buffers, faster than a pipe for big captures (the child
  // writes to a socket: opening /dev/stdout fails there with ENXIO, and
  // fstat shows a socket). Throws OSError "pipe failure" ("socketpair
  // failed" for SOCKET). STDOUT and STDERR are programming errors caught by
  // an assertion ("STDOUT/STDERR not allowed"), or without assertions
  // raised as std::invalid_argument with that text.
  explicit output(IOTYPE typ);
  int read_fd = -1;
  int write_fd = -1;

 private:
  friend class Command;
  detail::StreamRecipe recipe_;
};

// The child's standard error. `error{true}` sends it wherever standard output
// goes and must come after the `output` option; PIPE and a file name work as
// for `output`. A value with no destination is refused: applying it raises
// the bare text "Set output before redirecting error to output" (a const
// char*, not an exception object).
struct SUBPROCESS_API error {
  error() = default;
  explicit error(bool to_stdout) : to_output(to_stdout) {}
  error(error&& other) noexcept
      : to_output(other.to_output),
        read_fd(other.read_fd),
        write_fd(other.write_fd),
        recipe_(std::move(other.recipe_)) {
    other.read_fd = other.write_fd = -1;
  }
  error& operator=(error&& other) noexcept;
  error(const error&) = delete;
  error& operator=(const error&) = delete;
  ~error();  // closes what was never handed to a Popen
  explicit error(const char* filename);
  explicit error(const std::string& filename) : error(filename.c_str()) {}
  explicit error(IOTYPE typ);
  bool to_output = false;
  int read_fd = -1;
  int write_fd = -1;

 private:
  friend class Command;
  detail::StreamRecipe recipe_;
};

// Bytes the child reads on its standard input: the input becomes a pipe (as
// with input{PIPE}) unless an earlier option already piped it or gave it a
// terminal (then they are typed there), and the first exchange
// (communicate, check_output, run, a ChildSet, a pipeline's first stage)
// writes them when it is given no input of its own, then closes the input.
// The bytes are held once, however often the option is copied (a Command
// run many times, a Pool's commands): a std::string given as an rvalue is
// moved in, other forms are copied once. `borrowed` copies nothing: the
// caller keeps the bytes alive and unchanged until every child given them
// has had its exchange.
struct SUBPROCESS_API input_data {
  explicit input_data(std::string bytes)
      : owned_(std::make_shared<const std::string>(std::move(bytes))), bytes_(*owned_) {}
  explicit input_data(std::string_view bytes) : input_data(std::string(bytes)) {}
  explicit input_data(const char* bytes) : input_data(std::string(bytes)) {}
  explicit input_data(const std::vector<char>& bytes)
      : input_data(std::string(bytes.begin(), bytes.end())) {}
  static input_data borrowed(std::string_view bytes) noexcept { return input_data(bytes, 0); }

  std::string_view bytes() const noexcept { return bytes_; }
  // What keeps the bytes alive (null when borrowed).
  const std::shared_ptr<const std::string>& owner() const noexcept { return owned_; }

 private:
  input_data(std::string_view bytes, int) noexcept : bytes_(bytes) {}
  std::shared_ptr<const std::string> owned_;
  std::string_view bytes_;
};

// Standard output and standard error each on a pipe of its own, captured by
// the exchange: output{PIPE} and error{PIPE} in one option.
struct SUBPROCESS_API capture {};

// For a Command and run(): a command that does not exit with 0 raises
// CalledProcessError (a Popen takes no such option).
struct SUBPROCESS_API check {
  explicit check(bool v = true) : value(v) {}
  bool value;
};

namespace detail {

// Every option says here, once, what it is: the platforms that give it a
// meaning and the child's standard streams it sets. `Command` and `run`
// take exactly these types; `Popen`, `Command` and `run` refuse at compile
// time an option this platform gives no meaning; a Command records the
// streams each option sets, and a Pool's defaults leave those alone.
enum Platforms : unsigned { kPosix = 1u, kWindows = 2u, kEverywhere = kPosix | kWindows };

// The child's standard streams an option sets.
struct SUBPROCESS_API StreamsSet {
  bool input = false;
  bool output = false;
  bool error = false;
};

template <typename T>
struct option_traits {
  static constexpr bool is_option = false;
  static constexpr unsigned platforms = 0;
};

// An option of these platforms that sets no standard stream.
template <unsigned Where>
struct option_of {
  static constexpr bool is_option = true;
  static constexpr unsigned platforms = Where;
  template <typename T>
  static constexpr StreamsSet streams(const T&) noexcept {
    return {};
  }
};

// An option of these platforms that sets these standard streams, whatever
// its value.
template <unsigned Where, bool Input, bool Output, bool Error>
struct option_setting : option_of<Where> {
  template <typename T>
  static constexpr StreamsSet streams(const T&) noexcept {
    return {Input, Output, Error};
  }
};

// Where the child runs and what it is given.
template <>
struct option_traits<executable> : option_of<kEverywhere> {};
template <>
struct option_traits<cwd> : option_of<kEverywhere> {};
template <>
struct option_traits<environment> : option_of<kEverywhere> {};
template <>
struct option_traits<unset_environment> : option_of<kEverywhere> {};
template <>
struct option_traits<clear_environment> : option_of<kEverywhere> {};
template <>
struct option_traits<close_fds> : option_of<kEverywhere> {};
template <>
struct option_traits<pass_fd> : option_of<kPosix> {};
#if defined(_WIN32)
template <>
struct option_traits<pass_handle> : option_of<kWindows> {};
template <>
struct option_traits<raw_command_line> : option_of<kWindows> {};
template <>
struct option_traits<console> : option_of<kWindows> {};
#endif
// How it is started, bounded and contained.
template <>
struct option_traits<defer_spawn> : option_of<kEverywhere> {};
template <>
struct option_traits<new_session> : option_of<kPosix> {};
template <>
struct option_traits<process_group> : option_of<kEverywhere> {};
template <>
struct option_traits<contain> : option_of<kEverywhere> {};
template <>
struct option_traits<timeout> : option_of<kEverywhere> {};
template <>
struct option_traits<drain_limit> : option_of<kEverywhere> {};
template <>
struct option_traits<check> : option_of<kEverywhere> {};
// The child's attributes.
template <>
struct option_traits<user> : option_of<kPosix> {};
template <>
struct option_traits<group> : option_of<kPosix> {};
template <>
struct option_traits<extra_groups> : option_of<kPosix> {};
template <>
struct option_traits<file_mode_mask> : option_of<kPosix> {};
template <>
struct option_traits<resource_limit> : option_of<kPosix> {};
template <>
struct option_traits<niceness> : option_of<kPosix> {};
template <>
struct option_traits<death_signal> : option_of<kPosix> {};
// The parent's side of the streams: buffering and callbacks, which need the
// stream piped but do not set it.
template <>
struct option_traits<bufsize> : option_of<kEverywhere> {};
template <>
struct option_traits<on_output> : option_of<kEverywhere> {};
template <>
struct option_traits<on_error> : option_of<kEverywhere> {};
// The options that set standard streams.
template <>
struct option_traits<input> : option_setting<kEverywhere, true, false, false> {};
template <>
struct option_traits<output> : option_setting<kEverywhere, false, true, false> {};
template <>
struct option_traits<error> : option_setting<kEverywhere, false, false, true> {};
template <>
struct option_traits<input_data> : option_setting<kEverywhere, true, false, false> {};
template <>
struct option_traits<capture> : option_setting<kEverywhere, false, true, true> {};
template <>
struct option_traits<terminal> : option_of<kPosix> {
  static constexpr StreamsSet streams(const terminal& t) noexcept {
    return {t.input, t.output, t.error};
  }
};

#if defined(_WIN32)
constexpr unsigned kThisPlatform = kWindows;
#else
constexpr unsigned kThisPlatform = kPosix;
#endif

template <typename T>
constexpr bool is_option = option_traits<T>::is_option;
// An option this platform gives no meaning: refused where it is written.
template <typename T>
constexpr bool refused_here = is_option<T> && (option_traits<T>::platforms & kThisPlatform) == 0;

}  // namespace detail

}  // namespace subprocess

#endif  // SUBPROCESS_OPTIONS_HPP
