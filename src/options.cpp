// Option values that make descriptors, and how each option is applied to a
// Popen and its stream set.
#include <cassert>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "fd.hpp"
#include "pipe.hpp"
#include "state.hpp"
#include "subprocess/subprocess.hpp"
#include "terminal.hpp"

namespace subprocess {

namespace {

constexpr const char* kNoOutputYet = "Set output before redirecting error to output";

// A file option's file that cannot be opened: the message stays the
// call's, and the path goes with it as data.
OSError file_not_found(const char* filename) {
  OSError e("File not found: ", errno);
  e.path = filename;
  return e;
}

int open_for_output(const char* filename) {
  int fd = util::open_for_appending(filename);
  if (fd == -1) throw file_not_found(filename);
  return fd;
}

void close_if_set(int& fd) noexcept {
  if (fd != -1) util::close_fd(fd);
  fd = -1;
}

// The two ends an `input`, `output` or `error` owns.
template <typename Option>
void release_ends(Option& option) noexcept {
  close_if_set(option.read_fd);
  close_if_set(option.write_fd);
}

template <typename Option>
Option& take_ends(Option& to, Option& from) noexcept {
  if (&to != &from) {
    release_ends(to);
    std::swap(to.read_fd, from.read_fd);
    std::swap(to.write_fd, from.write_fd);
  }
  return to;
}

// The read end is what the reader (child for input, parent otherwise) reads.
template <typename Option>
void make_pipe(Option& option) {
  auto fds = util::pipe_for_child(!std::is_same_v<Option, input>);
  option.read_fd = fds.first;
  option.write_fd = fds.second;
}

// The null device, opened close-on-exec like every file of the library.
int open_null(bool for_reading) {
  int fd = util::open_null(for_reading);
  if (fd == -1) throw file_not_found(util::kNullDevice);
  return fd;
}

// The ends of an `output` or `error` of kind PIPE, DEVNULL or SOCKET.
template <typename Option>
void make_output_end(Option& option, IOTYPE typ) {
  if (typ == DEVNULL) {
    option.write_fd = open_null(false);
  } else if (typ == SOCKET) {
    std::tie(option.read_fd, option.write_fd) = util::socket_pair_cloexec();
  } else {
    make_pipe(option);
  }
}

// A kind an option does not take is a programming error: an assertion (with
// the text) where assertions are on, else std::invalid_argument with the
// same text, never a different stream.
#define SUBPROCESS_REQUIRE_KIND(accepted, text)           \
  do {                                                    \
    assert((accepted) && (text));                         \
    if (!(accepted)) throw std::invalid_argument((text)); \
  } while (false)

}  // namespace

input& input::operator=(input&& other) noexcept {
  recipe_ = std::move(other.recipe_);
  return take_ends(*this, other);
}
input::~input() { release_ends(*this); }
output& output::operator=(output&& other) noexcept {
  recipe_ = std::move(other.recipe_);
  return take_ends(*this, other);
}
output::~output() { release_ends(*this); }
error& error::operator=(error&& other) noexcept {
  to_output = other.to_output;
  recipe_ = std::move(other.recipe_);
  return take_ends(*this, other);
}
error::~error() { release_ends(*this); }

input::input(const char* filename) {
  recipe_.path = util::absolute_path(filename);
  read_fd = util::open_for_reading(filename);
  if (read_fd == -1) throw file_not_found(filename);
}

input::input(IOTYPE typ) {
  SUBPROCESS_REQUIRE_KIND(typ == PIPE || typ == DEVNULL, "input takes PIPE or DEVNULL");
  recipe_.kind = typ;
  if (typ == DEVNULL) {
    read_fd = open_null(true);
    return;
  }
  make_pipe(*this);
}

output::output(const char* filename) {
  // A Command opens the path again at each start: as it named a file when
  // this option was built.
  recipe_.path = util::absolute_path(filename);
  write_fd = open_for_output(filename);
}

output::output(IOTYPE typ) {
  SUBPROCESS_REQUIRE_KIND(typ == PIPE || typ == DEVNULL || typ == SOCKET,
                          "STDOUT/STDERR not allowed");
  recipe_.kind = typ;
  make_output_end(*this, typ);
}

error::error(const char* filename) {
  recipe_.path = util::absolute_path(filename);
  write_fd = open_for_output(filename);
}

// error(STDOUT) is error(true), as other process APIs spell it.
error::error(IOTYPE typ) : to_output(typ == STDOUT) {
  if (to_output) return;
  SUBPROCESS_REQUIRE_KIND(typ == PIPE || typ == DEVNULL || typ == SOCKET, "STDERR not allowed");
  recipe_.kind = typ;
  make_output_end(*this, typ);
}

namespace detail {

void ArgumentDeducer::set_option(executable&& exe) {
  popen->state_->settings.exe_path = std::move(exe.value);
}

void ArgumentDeducer::set_option(cwd&& dir) {
  popen->state_->settings.work_dir = std::move(dir.value);
}

void ArgumentDeducer::set_option(bufsize&& size) { popen->state_->streams.buf_size = size.value; }

void ArgumentDeducer::set_option(environment&& env) {
  popen->state_->settings.env_vars = std::move(env.value);
}

void ArgumentDeducer::set_option(unset_environment&& names) {
  for (std::string& name : names.value) popen->state_->settings.env_unset.insert(std::move(name));
}

void ArgumentDeducer::set_option(clear_environment&& clear) {
  popen->state_->settings.env_clear = clear.value;
}

void ArgumentDeducer::set_option(defer_spawn&& defer) {
  popen->state_->settings.spawn_deferred = defer.value;
}

void ArgumentDeducer::set_option(close_fds&& close) {
  popen->state_->settings.close_other_fds = close.value;
}

void ArgumentDeducer::set_option(pass_fd&& fd) {
  popen->state_->settings.passed_fds[fd.child_fd] = fd.parent_fd;
}

void ArgumentDeducer::set_option(new_session&& session) {
  popen->state_->settings.new_session = session.value;
}

void ArgumentDeducer::set_option(process_group&& group) {
  popen->state_->settings.process_group = group.value;
}

void ArgumentDeducer::set_option(timeout&& limit) { popen->state_->settings.timeout = limit.value; }

void ArgumentDeducer::set_option(drain_limit&& limit) {
  popen->state_->settings.drain_limit = limit.value;
}

void ArgumentDeducer::set_option(on_output&& handler) {
  popen->state_->settings.output_handler = std::move(handler);
}

void ArgumentDeducer::set_option(on_error&& handler) {
  popen->state_->settings.error_handler = std::move(handler);
}

namespace {

// Each descriptor an option carries passes to the stream set and the option
// forgets it, so that the same value applied twice cannot hand one
// descriptor to two owners. A descriptor is taken by the set before
// anything can throw, so none is lost on the way.
void hand_over(Streams& streams, UniqueFd& end, int& fd) {
  if (fd == -1) return;
  int taken = fd;
  fd = -1;
  streams.adopt(end, taken);
}

constexpr const char* kCaptureConflict =
    "capture: cannot be given with an output or error option that sends the stream elsewhere "
    "(a file, the null device, a descriptor, error{true}): one of them would be lost";

// An output or error option that gives the parent no pipe: what capture{}
// would capture goes elsewhere.
void sent_elsewhere(Settings& set) {
  if (set.captured) throw std::invalid_argument(kCaptureConflict);
  set.stream_sent_elsewhere = true;
}

}  // namespace

void ArgumentDeducer::set_option(input&& in) {
  Streams& streams = popen->state_->streams;
  hand_over(streams, streams.child_ends().stdin_read_fd, in.read_fd);
  // What is written to the input is typed on a terminal only while the
  // parent's input end is the terminal's.
  if (in.write_fd != -1) streams.input_is_terminal = false;
  hand_over(streams, streams.parent_ends().stdin_write_fd, in.write_fd);
}

void ArgumentDeducer::set_option(output&& out) {
  if (out.write_fd != -1 && out.read_fd == -1) sent_elsewhere(popen->state_->settings);
  Streams& streams = popen->state_->streams;
  hand_over(streams, streams.child_ends().stdout_write_fd, out.write_fd);
  hand_over(streams, streams.parent_ends().stdout_read_fd, out.read_fd);
}

void ArgumentDeducer::set_option(error&& err) {
  if (err.to_output || (err.write_fd != -1 && err.read_fd == -1)) {
    sent_elsewhere(popen->state_->settings);
  }
  Streams& streams = popen->state_->streams;
  if (err.to_output) {
    // Any descriptors the value also carries are its own to close.
    // The refusal is a bare text by design; callers catch a const char*.
    if (!streams.follow_output())
      throw kNoOutputYet;  // NOLINT(misc-throw-by-value-catch-by-reference)
    return;
  }
  if (err.write_fd == -1 && err.read_fd == -1) {
    throw kNoOutputYet;  // NOLINT(misc-throw-by-value-catch-by-reference)
  }
  hand_over(streams, streams.child_ends().stderr_write_fd, err.write_fd);
  hand_over(streams, streams.parent_ends().stderr_read_fd, err.read_fd);
}

void ArgumentDeducer::set_option(input_data&& data) {
  // Into the input an earlier option already gave the parent (a pipe, a
  // terminal's master): a new pipe only where there is none, so that bytes
  // given to a terminal child are typed on its terminal.
  if (!popen->state_->streams.parent_ends().stdin_write_fd) set_option(input(PIPE));
  popen->state_->settings.input_data = data.bytes();
  popen->state_->settings.input_owner = data.owner();
}

void ArgumentDeducer::set_option(user&& u) { popen->state_->settings.as_user = std::move(u); }

void ArgumentDeducer::set_option(group&& g) { popen->state_->settings.as_group = std::move(g); }

void ArgumentDeducer::set_option(extra_groups&& groups) {
  popen->state_->settings.groups = std::move(groups.ids);
}

void ArgumentDeducer::set_option(file_mode_mask&& mask) {
  popen->state_->settings.mode_mask = mask.value;
}

void ArgumentDeducer::set_option(resource_limit&& limit) {
  std::vector<resource_limit>& limits = popen->state_->settings.limits;
  for (resource_limit& l : limits) {
    if (l.resource == limit.resource) {
      l = limit;
      return;
    }
  }
  limits.push_back(limit);
}

void ArgumentDeducer::set_option(niceness&& nice) {
  popen->state_->settings.nice_value = nice.value;
}

void ArgumentDeducer::set_option(death_signal&& sig) {
  popen->state_->settings.parent_death_signal = sig.value;
}

void ArgumentDeducer::set_option(contain&& c) {
  // A share of processors is a positive finite number: anything else has
  // no cpu.max that means it.
  if (c.cpu_max && !(std::isfinite(*c.cpu_max) && *c.cpu_max > 0)) {
    throw std::invalid_argument("contain: cpu_max must be a positive number of processors");
  }
  popen->state_->settings.containment = std::move(c);
}

void ArgumentDeducer::set_option(terminal&& t) {
  PopenState& s = *popen->state_;
  util::Terminal term = util::open_terminal(t.rows, t.columns, t.echo, t.raw);
  Streams& streams = s.streams;
  Streams::ChildEnds& child = streams.child_ends();
  Streams::ParentEnds& parent = streams.parent_ends();
  // Each end gets a descriptor of its own (adopt duplicates a number that
  // another end holds); the originals close with `term`.
  if (t.input) {
    streams.adopt(child.stdin_read_fd, term.slave.get());
    streams.adopt(parent.stdin_write_fd, term.master.get());
  }
  if (t.output) {
    streams.adopt(child.stdout_write_fd, term.slave.get());
    streams.adopt(parent.stdout_read_fd, term.master.get());
  }
  if (t.error) {
    streams.adopt(child.stderr_write_fd, term.slave.get());
    if (!t.output) streams.adopt(parent.stderr_read_fd, term.master.get());
  }
  // The adopted numbers are the ends' now: the first end of each side took
  // the original, so only what nobody took is closed here.
  auto owned = [&](int fd) {
    return child.stdin_read_fd.get() == fd || child.stdout_write_fd.get() == fd ||
           child.stderr_write_fd.get() == fd || parent.stdin_write_fd.get() == fd ||
           parent.stdout_read_fd.get() == fd || parent.stderr_read_fd.get() == fd;
  };
  // The parent's side kept for the window size, whatever later options do
  // with the standard streams; which of them is the child's controlling
  // terminal is decided at the start, from the streams as they are then.
  UniqueFd kept(util::dup_cloexec(term.master.get()));
  if (!kept) throw OSError("fcntl failed", errno);
  streams.terminal_device = util::terminal_device(term.slave.get());
  if (owned(term.master.get())) (void)term.master.release();
  if (owned(term.slave.get())) (void)term.slave.release();
  streams.terminal = std::move(kept);
  // A raw terminal has no end-of-input character: nothing is typed at the
  // input's end (the child's own end is its end).
  streams.input_is_terminal = t.input && !t.raw;
  streams.end_of_input = term.end_of_input;
  s.settings.new_session = true;
  s.settings.controlling_terminal = t.input ? 0 : t.output ? 1 : t.error ? 2 : -1;
}

void ArgumentDeducer::set_option(capture&&) {
  Settings& set = popen->state_->settings;
  if (set.stream_sent_elsewhere) throw std::invalid_argument(kCaptureConflict);
  set_option(output(PIPE));
  set_option(error(PIPE));
  set.captured = true;
}

}  // namespace detail

}  // namespace subprocess
