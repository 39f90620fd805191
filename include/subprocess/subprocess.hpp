// subprocess: start child programs on POSIX systems and talk to them.
//
// A `Popen` starts one child. Its standard input, output and error are wired
// by typed options (`input`, `output`, `error`), the program is configured by
// `executable`, `cwd`, `environment`, `close_fds`, `bufsize` and
// `defer_spawn`, and `communicate` feeds the input, captures output and error
// and reaps the child. `check_output` runs a command string and returns what
// it wrote on standard output. `wait` and `communicate` take deadlines
// (`TimeoutExpired`), `send_signal`/`terminate`/`kill` reach only this
// Popen's unreaped child, and `exit_status` tells how it ended. A `Pipeline`
// joins children end to end; a `ChildSet` or a `Pool` drives many from one
// thread.
//
// Errors: a failed system call raises `OSError` ("<call> failed : <system
// description>"); a child that cannot be started raises `CalledProcessError`
// whose message is the child's own report ("execve failed : No such file or
// directory", "chdir failed : ..."), so the cause of a failed start is never
// guessed from an exit status.
//
// Threads and fork: the child runs only async-signal-safe code between the
// fork and the exec (everything it needs is prepared before), so children can
// be started from a program with many threads. Every descriptor the library
// makes is close-on-exec, so a child started on another thread never inherits
// it. A `Popen` is driven from one thread at a time.
//
// Signals: the library never changes a signal disposition. Writing to a child
// that exited without reading its input cannot kill the caller with SIGPIPE:
// the write blocks the signal on the writing thread and reports a short write.
//
// Zombies: a `Popen` destroyed before its child was waited for (`wait`,
// `poll` seeing the exit, or `communicate`) neither waits for nor signals the
// child; it stays a zombie until the program reaps it or ends.
#ifndef SUBPROCESS_SUBPROCESS_HPP
#define SUBPROCESS_SUBPROCESS_HPP

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace subprocess {

// The kinds of standard stream an option can name; `input`, `output` and
// `error` accept `PIPE` and `DEVNULL` (the null device), `error` also
// `STDOUT`.
// `output` and `error` also accept `SOCKET`: a Unix stream socket pair in
// place of a pipe (see there).
enum IOTYPE { STDOUT = 1, STDERR = 2, PIPE = 3, DEVNULL = 4, SOCKET = 5 };

// A growable array of bytes with the interface of std::vector<char>. It grows
// without copying what it holds where the system can remap memory, and every
// byte it adds is zero.
class ByteArray {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = char&;
  using const_reference = const char&;
  using pointer = char*;
  using const_pointer = const char*;
  using iterator = char*;
  using const_iterator = const char*;

  ByteArray() noexcept = default;
  explicit ByteArray(std::size_t n);  // n zero bytes
  ByteArray(const ByteArray& other);
  ByteArray(ByteArray&& other) noexcept;
  ByteArray& operator=(const ByteArray& other);
  ByteArray& operator=(ByteArray&& other) noexcept;
  ~ByteArray();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  // Grows with zero bytes or drops bytes from the end; throws std::bad_alloc.
  void resize(std::size_t n);
  void reserve(std::size_t n);
  void push_back(char c);
  void clear() noexcept;

  char& operator[](std::size_t i) noexcept { return data_[i]; }
  const char& operator[](std::size_t i) const noexcept { return data_[i]; }
  char& at(std::size_t i);  // throws std::out_of_range
  const char& at(std::size_t i) const;
  char& front() noexcept { return data_[0]; }
  const char& front() const noexcept { return data_[0]; }
  char& back() noexcept { return data_[size_ - 1]; }
  const char& back() const noexcept { return data_[size_ - 1]; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

 private:
  void release() noexcept;
  void grow(std::size_t n);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes in [size_, capacity_) are always zero
  bool mapped_ = false;       // memory comes from mmap rather than malloc
};

bool operator==(const ByteArray& a, const ByteArray& b) noexcept;
bool operator==(const ByteArray& a, const std::vector<char>& b) noexcept;
inline bool operator==(const std::vector<char>& a, const ByteArray& b) noexcept { return b == a; }
inline bool operator!=(const ByteArray& a, const ByteArray& b) noexcept { return !(a == b); }
inline bool operator!=(const ByteArray& a, const std::vector<char>& b) noexcept {
  return !(a == b);
}
inline bool operator!=(const std::vector<char>& a, const ByteArray& b) noexcept {
  return !(b == a);
}

// Captured data: the first `length` bytes of `bytes` are what the child
// wrote; `bytes` can be longer, and every byte past `length` is zero.
struct Buffer {
  ByteArray bytes;
  std::size_t length = 0;

  // Resizes `bytes` to exactly n bytes (new bytes are zero); keeps `length`.
  void add_cap(std::size_t n) { bytes.resize(n); }
};

// ----------------------------------------------------------------- errors

namespace detail {
struct Captured;  // a TimeoutExpired's output and error, shared
}  // namespace detail

// A failed system call: the message is the text, " : " and the system's
// description of the error number, which `error_number` keeps (errno), and
// `code()` gives as a std::error_code (comparable with std::errc values).
class OSError : public std::runtime_error {
 public:
  OSError(const std::string& text, int error_number);
  std::error_code code() const noexcept { return {error_number, std::generic_category()}; }
  int error_number = 0;
};

// A child that could not be started (the message is its report) or a command
// of `check_output` that ended with a non-zero return code ("Command
// failed"). For the latter, `returncode` is the command's code (as `wait`
// gives it: the exit status, or the signal number) and `output` and `error`
// what it wrote on its piped streams; for a failed start they stay -1 and
// empty.
class CalledProcessError : public std::runtime_error {
 public:
  explicit CalledProcessError(const std::string& text);
  CalledProcessError(const std::string& text, int code, Buffer out, Buffer err,
                     int stage_index = -1);
  // A failed start: the message is "<call> failed : <description>".
  CalledProcessError(const std::string& call, int error_number);
  int returncode = -1;
  Buffer output;
  Buffer error;
  int stage = -1;  // for a pipeline: the stage that failed (0 is the first)
  // For a failed start, the child's own report as data: the call it could
  // not make ("execve", "chdir", "dup2", "setsid", "setpgid", "sysconf")
  // and its errno; empty and 0 otherwise.
  std::string failed_call;
  int error_number = 0;
};

// A deadline passed: `wait` ("wait timed out"), `communicate` ("communicate
// timed out") or `check_output` ("Command timed out"). `output` and `error`
// hold what the child wrote on its piped streams until then (every byte
// since the exchange began); a `communicate` called again after it goes on
// where it stopped.
//
// The bytes are shared, not copied: copies of the exception share them with
// each other and with the `Popen` that goes on from there, so a timed-out
// exchange costs nothing in proportion to what it had captured. A retry
// copies them only while an exception that shares them is still alive.
class TimeoutExpired : public std::runtime_error {
 private:
  std::shared_ptr<const detail::Captured> captured_;  // owns what the two refer to

 public:
  TimeoutExpired(const std::string& text, Buffer out, Buffer err);
  TimeoutExpired(const std::string& text, std::shared_ptr<const detail::Captured> captured);
  const Buffer& output;
  const Buffer& error;
};

// How a child ended: it exited with a code, or a signal ended it (perhaps
// with a core dump). A default ExitStatus is unknown: the child was reaped
// by somebody else (SIGCHLD ignored, a handler or another thread calling
// waitpid(-1)), so its status was never seen.
class ExitStatus {
 public:
  ExitStatus() noexcept = default;
  static ExitStatus exited_with(int code) noexcept { return ExitStatus(kExited, code, false); }
  static ExitStatus killed_by(int signal, bool core_dumped = false) noexcept {
    return ExitStatus(kSignaled, signal, core_dumped);
  }

  bool exited() const noexcept { return kind_ == kExited; }
  bool signaled() const noexcept { return kind_ == kSignaled; }
  bool known() const noexcept { return kind_ != kUnknown; }
  bool success() const noexcept { return exited() && value_ == 0; }
  int code() const noexcept { return exited() ? value_ : -1; }      // -1 unless exited()
  int signal() const noexcept { return signaled() ? value_ : -1; }  // -1 unless signaled()
  bool core_dumped() const noexcept { return core_; }
  // One number as wait() and poll() give it: the exit code or the signal
  // number; -1 when unknown.
  int returncode() const noexcept { return known() ? value_ : -1; }

  friend bool operator==(const ExitStatus& a, const ExitStatus& b) noexcept {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.core_ == b.core_;
  }
  friend bool operator!=(const ExitStatus& a, const ExitStatus& b) noexcept { return !(a == b); }

 private:
  enum Kind : unsigned char { kUnknown, kExited, kSignaled };
  ExitStatus(Kind kind, int value, bool core) noexcept : kind_(kind), value_(value), core_(core) {}
  Kind kind_ = kUnknown;
  int value_ = -1;
  bool core_ = false;
};

namespace detail {

// A limit as nanoseconds, saturated: one too long for them (hours::max(), an
// infinite or NaN floating-point count) is the longest they hold, a zero or
// negative one is zero ("now"). No limit ever overflows into a past deadline.
template <typename Rep, typename Period>
constexpr std::chrono::nanoseconds saturated_ns(std::chrono::duration<Rep, Period> d) noexcept {
  using Ns = std::chrono::nanoseconds;
  const long double x = std::chrono::duration<long double, std::nano>(d).count();
  if (!(x < static_cast<long double>(Ns::max().count()))) return Ns::max();
  if (!(x > 0)) return Ns::zero();
  if constexpr (std::is_integral_v<Rep>) {
    if (x < 4.0e18L) return std::chrono::ceil<Ns>(d);  // exact, and far from overflow
  }
  auto r = static_cast<Ns::rep>(x);
  if (static_cast<long double>(r) < x) ++r;  // rounded up, as ceil would
  return Ns(r);
}

// The time `limit` from now; the latest time point there is when that is
// past it.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point deadline_in(
    std::chrono::duration<Rep, Period> limit) noexcept {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds ns = saturated_ns(limit);
  if (ns > std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + ns;
}

}  // namespace detail

// ---------------------------------------------------------------- options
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

struct executable {  // program file to run in place of the first argument
  explicit executable(std::string v) : value(std::move(v)) {}
  std::string value;
};

struct cwd {  // directory the child changes to before the exec
  explicit cwd(std::string v) : value(std::move(v)) {}
  std::string value;
};

struct bufsize {  // 0, 1 or negative: unbuffered parent streams; else a buffer of v bytes
  explicit bufsize(int v) : value(v) {}
  int value;
};

struct environment {  // variables added to (or replaced in) the child's env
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
struct unset_environment {
  explicit unset_environment(std::initializer_list<std::string> names) : value(names) {}
  explicit unset_environment(std::vector<std::string> names) : value(std::move(names)) {}
  std::vector<std::string> value;
};

// true: the child starts from an empty environment, holding only what an
// `environment` option sets. A program name without a slash is then searched
// in the PATH that option sets, or in /bin:/usr/bin without one.
struct clear_environment {
  explicit clear_environment(bool v) : value(v) {}
  bool value;
};

struct defer_spawn {  // true: the child is started later by start_process()
  explicit defer_spawn(bool v) : value(v) {}
  bool value;
};

struct close_fds {  // true: the child closes every descriptor but 0, 1, 2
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
struct pass_fd {
  pass_fd(int child, int parent) : child_fd(child), parent_fd(parent) {
    if (child < 3) throw std::invalid_argument("pass_fd: the child's number must be 3 or more");
    if (parent < 0) throw std::invalid_argument("pass_fd: no such descriptor");
  }
  int child_fd;
  int parent_fd;
};

// true: the child starts a new session (setsid) before the exec, so it leads
// a new session and a new process group, and has no controlling terminal.
// A failure is the child's report "setsid failed : ...".
struct new_session {
  explicit new_session(bool v) : value(v) {}
  bool value;
};

// The child joins process group `value` (setpgid) before the exec; 0 makes
// it the leader of a new group of its own. A failure is the child's report
// "setpgid failed : ...". Without it the child stays in the caller's group.
struct process_group {
  explicit process_group(int v) : value(v) {}
  int value;
};

// The deadline of `communicate()` and `wait()` called without one, counted
// from each call, and the deadline of `check_output` (which then ends the
// command, see there). Every limit of the library saturates: one too long
// for a deadline (hours::max()) is none, zero or a negative one is "now".
struct timeout {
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
struct drain_limit {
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
struct on_output {
  explicit on_output(std::function<void(std::string_view)> f, bool by_line = false)
      : fn(std::move(f)), lines(by_line) {}
  std::function<void(std::string_view)> fn;
  bool lines;
};
struct on_error {
  explicit on_error(std::function<void(std::string_view)> f, bool by_line = false)
      : fn(std::move(f)), lines(by_line) {}
  std::function<void(std::string_view)> fn;
  bool lines;
};

// The child's standard input: `read_fd` is what the child reads, `write_fd`
// the parent's writing end; -1 where not set.
struct input {
  input() = default;
  input(input&& other) noexcept : read_fd(other.read_fd), write_fd(other.write_fd) {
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
};

// The child's standard output: `write_fd` is what the child writes to,
// `read_fd` the parent's reading end; -1 where not set.
struct output {
  output() = default;
  output(output&& other) noexcept : read_fd(other.read_fd), write_fd(other.write_fd) {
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
};

// The child's standard error. `error{true}` sends it wherever standard output
// goes and must come after the `output` option; PIPE and a file name work as
// for `output`. A value with no destination is refused: applying it raises
// the bare text "Set output before redirecting error to output" (a const
// char*, not an exception object).
struct error {
  error() = default;
  explicit error(bool to_stdout) : to_output(to_stdout) {}
  error(error&& other) noexcept
      : to_output(other.to_output), read_fd(other.read_fd), write_fd(other.write_fd) {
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
};

class Popen;
class Pipeline;

namespace detail {

// What a Popen holds (the stream set, the exchange, what is known about the
// child); defined inside the library.
struct PopenState;

// Applies one option to a Popen.
struct ArgumentDeducer {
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
  Popen* popen;
};

template <typename T>
constexpr bool carries_fds =
    std::is_same_v<T, input> || std::is_same_v<T, output> || std::is_same_v<T, error>;

// The rest of check_output once its Popen exists (defined in the library).
Buffer finish_check_output(Popen& p);

// The one way the library's drivers (pipelines, child sets, check_output)
// reach a Popen's state; null for a moved-from Popen.
PopenState* state_of(Popen& p) noexcept;
const PopenState* state_of(const Popen& p) noexcept;

struct ArgumentList {};  // tags of Popen's own constructors
struct CommandString {};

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
class Popen {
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
  // waitpid(WNOHANG) between sleeps growing from 50 us to 5 ms. No signal
  // disposition changes and no thread is made.
  template <typename Rep, typename Period>
  int wait(std::chrono::duration<Rep, Period> limit) {
    return wait_until(detail::deadline_in(limit));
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
  bool terminate() { return send_signal(SIGTERM); }  // SIGTERM
  bool kill() { return send_signal(SIGKILL); }       // SIGKILL
  // Sends `sig` to the child's whole process group, when this Popen put the
  // child in one (`new_session` or `process_group`) and the child is not
  // reaped yet; false (nothing sent) otherwise. Throws OSError "kill failed".
  bool send_signal_to_group(int sig);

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
    return communicate_until(msg.data(), msg.size(), detail::deadline_in(limit));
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

  template <typename F, typename... Args>
  void init_args(F&& farg, Args&&... args) {
    // A refused option stops the chain; the options not applied yet close
    // their own descriptors when the caller's expression ends, and this
    // Popen (already built) closes the ones applied before.
    detail::ArgumentDeducer argd(this);
    using Option = std::decay_t<F>;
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
  int wait_until(std::chrono::steady_clock::time_point deadline);
  std::pair<Buffer, Buffer> communicate_until(const char* msg, std::size_t len,
                                              std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<detail::PopenState> state_;
};

// ------------------------------------------------------- many children

// One child's result from a ChildSet or a Pool.
struct Finished {
  std::size_t index = 0;    // the order it was added in (0 first)
  Buffer output;            // its captured standard output (empty: not piped, or a callback's)
  Buffer error;             // its captured standard error
  ExitStatus status;        // how it ended (unknown: it never started, or was reaped elsewhere)
  bool timed_out = false;   // its deadline passed, and it was ended
  std::string start_error;  // a Pool's command that could not start: why; empty else
};

// A descriptor for the caller's own event loop: wait until it is ready for
// `events` (POLLIN or POLLOUT, as poll() spells them).
struct WatchedFd {
  int fd;
  short events;
};

// Drives the exchanges of any number of started children from one thread:
// feeds each one's piped input, captures (or hands to its callbacks) its
// piped output and error, reaps it, and hands back each child's result as
// soon as it has finished, in the order they finish. Each child can have a
// deadline: when it passes, the child (its group if it leads one, never a
// group it only joined) gets SIGTERM, SIGKILL 200 ms later if it still runs
// (to the child itself as well), is reaped, its pipes are read 100 ms more
// at most, and its result says timed_out. On Linux it sleeps in epoll over
// the pipes and the children's pidfds, in an epoll set that lives as long as
// the ChildSet (a wake-up costs nothing for the children that are idle);
// elsewhere in poll over the pipes, looking for ended children every 5 ms at
// most once their pipes are at their end. No thread is made. A ChildSet destroyed with children
// still in it kills and reaps them; a moved-from one is empty and usable again. A callback may add
// children and may destroy the set (its children are then ended once the
// round is over); next() or step() from a callback throws std::logic_error.
class ChildSet {
 public:
  ChildSet();
  ChildSet(ChildSet&&) noexcept;
  ChildSet& operator=(ChildSet&&) noexcept;
  ~ChildSet();

  // Takes a started Popen: its piped input gets `input` (then it is closed),
  // and `limit`, when given, is its deadline from now. Returns its index.
  // Throws std::invalid_argument for a Popen that was never started.
  std::size_t add(Popen child, std::string input = {});
  template <typename Rep, typename Period>
  std::size_t add(Popen child, std::string input,  // NOLINT(performance-unnecessary-value-param)
                  std::chrono::duration<Rep, Period> limit) {
    return add_until(std::move(child), std::move(input), detail::deadline_in(limit));
  }

  std::size_t size() const noexcept;  // children added and not handed back yet

  // Blocks until a child has finished and hands back its result; nullopt
  // when no child is left. Throws OSError ("read to obuf failed", ...) for a
  // child whose exchange failed (that child is killed and reaped first) and
  // what a callback throws.
  std::optional<Finished> next();

  // For the caller's own event loop: the descriptors to wait on, how long to
  // sleep at most (-1: until a descriptor is ready), and a call that does
  // whatever work is ready without blocking and hands back what finished.
  // `descriptor()` is one descriptor that is readable whenever one of
  // `descriptors()` is ready (Linux: the set's epoll descriptor), to wait on
  // instead of the list; -1 where the system has none.
  std::vector<WatchedFd> descriptors() const;
  int descriptor() const noexcept;
  int timeout_ms() const;
  std::vector<Finished> step();

 private:
  std::size_t add_until(Popen child, std::string input,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a list of commands with at most `jobs` at once (at least 1, else
// std::invalid_argument; each with its input on the null device and its
// output and error captured), starting the next as one finishes, and hands
// back each result as it finishes. A command that cannot start is a result
// with `start_error` set; one refused for want of descriptors, processes or
// memory while others run waits for one of them to end and is tried again.
// `limit`, when given, is each command's deadline from its start.
class Pool {
 public:
  Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs);
  template <typename Rep, typename Period>
  Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs,
       std::chrono::duration<Rep, Period> limit)
      : Pool(std::move(commands), jobs) {
    limit_ = detail::saturated_ns(limit);
  }

  // The next result in finishing order; nullopt once every command is done.
  std::optional<Finished> next();

 private:
  void fill();

  std::vector<std::vector<std::string>> commands_;
  std::size_t jobs_;
  std::size_t next_command_ = 0;
  std::optional<std::chrono::nanoseconds> limit_;
  std::vector<std::size_t> index_of_;  // a ChildSet index -> the command's
  std::deque<Finished> failed_;        // commands that did not start, not handed back yet
  ChildSet set_;
};

// ------------------------------------------------------------- pipelines

// What a pipeline's exchange gives back.
struct PipelineResult {
  Buffer output;                     // the last stage's piped output
  std::vector<Buffer> errors;        // each stage's piped error (empty where not piped)
  std::vector<ExitStatus> statuses;  // how each stage ended
  // Every stage exited with 0.
  bool success() const noexcept {
    for (const ExitStatus& s : statuses) {
      if (!s.success()) return false;
    }
    return true;
  }
};

// Stages run as `a | b | c`: each stage's standard output is connected
// straight to the next stage's standard input by a pipe of its own (the
// parent copies nothing between stages and holds no end of those pipes).
//
// Each stage is a Popen built with defer_spawn{true} and the options of
// that stage: the first stage's `input`, the last stage's `output`, any
// stage's `error`, `cwd`, `environment`, ... (a pipe, a file or the null
// device, as for a single child). The constructor starts every stage with
// the same start as a single child, first to last, or none: when a stage
// cannot start, the ones already started are killed and reaped and the
// error is thrown (CalledProcessError with the stage's report, OSError).
// Throws std::invalid_argument for no stage, a stage that is not deferred
// or already started, an `input` option on a stage but the first or an
// `output` option on a stage but the last.
class Pipeline {
 public:
  explicit Pipeline(std::vector<Popen> stages);
  // The same with the stages written out: Pipeline(Popen(...), Popen(...)).
  template <typename... More>
  Pipeline(Popen&& first, Popen&& second, More&&... more)
      : Pipeline(collect(std::move(first), std::move(second), std::forward<More>(more)...)) {}
  // Each stage's argument list, with no options: the first stage reads the
  // caller's standard input, the last writes to the caller's output.
  explicit Pipeline(const std::vector<std::vector<std::string>>& commands);
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;
  ~Pipeline() = default;  // like Popen's: closes streams, leaves the stages running

  std::size_t size() const noexcept { return stages_.size(); }
  Popen& stage(std::size_t i) { return stages_.at(i); }

  // Writes `input` to the first stage's piped input and closes it, reads
  // the last stage's piped output and every stage's piped error to their
  // ends on the calling thread, then waits for every stage. Throws OSError
  // as Popen::communicate does; after a throw every stream is released and
  // the stages are not reaped yet: call wait().
  PipelineResult communicate(std::string_view input = {});

  // Waits for every stage and gives how each ended.
  std::vector<ExitStatus> wait();

 private:
  template <typename... Stages>
  static std::vector<Popen> collect(Stages&&... stages) {
    std::vector<Popen> all;
    all.reserve(sizeof...(stages));
    (all.push_back(std::forward<Stages>(stages)), ...);
    return all;
  }

  std::vector<Popen> stages_;
};

// Runs the commands as a pipeline with the last stage's output on a pipe
// and returns what it wrote. Throws CalledProcessError "Pipeline stage N
// failed" for the last stage (counting from 0) that did not exit with 0
// (`stage`, `returncode`, `output` tell which and what), and what Pipeline
// throws.
Buffer check_pipeline(const std::vector<std::vector<std::string>>& commands);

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

#endif  // SUBPROCESS_SUBPROCESS_HPP
