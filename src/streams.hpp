// The stream set of one child: the descriptors of its standard streams, each
// with one owner, and the parent's stream handles. Internal to the library.
#ifndef SUBPROCESS_SRC_STREAMS_HPP
#define SUBPROCESS_SRC_STREAMS_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fd.hpp"

namespace subprocess::detail {

class Streams {
 public:
  // What the child gets on 0, 1 and 2; the parent closes them right after
  // the start.
  struct ChildEnds {
    UniqueFd stdin_read_fd;
    UniqueFd stdout_write_fd;
    UniqueFd stderr_write_fd;
  };
  // What the parent keeps: wrapped in stream handles before the start.
  struct ParentEnds {
    UniqueFd stdin_write_fd;
    UniqueFd stdout_read_fd;
    UniqueFd stderr_read_fd;
  };

  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams() { cleanup_fds(); }

  FILE* input() const noexcept { return input_file_.get(); }
  FILE* output() const noexcept { return output_file_.get(); }
  FILE* error() const noexcept { return error_file_.get(); }

  // Takes `fd` as the descriptor of `end`, one of this set's six ends; the
  // one it replaces is closed. A number that another end already holds is
  // duplicated (close-on-exec, above 2), so that each end closes its own.
  // Throws OSError "fcntl failed".
  void adopt(UniqueFd& end, int fd);
  // Standard error goes wherever standard output goes now: it shares the
  // child's standard output descriptor, and keeps it when a later option
  // gives standard output another one. False when standard output has none.
  bool follow_output() noexcept;
  bool error_follows_output() const noexcept { return stderr_follows_stdout_; }
  // A pipeline stage writes to the next one on `fd` (which this set takes):
  // it becomes the child's standard output, standard error that follows
  // standard output goes there too, and a parent's read end that an
  // `output{PIPE}` made is closed unused.
  void send_output_to(int fd) noexcept;
  // The descriptors the child's standard streams come from (-1: inherited).
  int child_stdin() const noexcept { return child_.stdin_read_fd.get(); }
  int child_stdout() const noexcept { return child_.stdout_write_fd.get(); }
  int child_stderr() const noexcept {
    return stderr_follows_stdout_ ? child_.stdout_write_fd.get() : child_.stderr_write_fd.get();
  }
  const ParentEnds& parent_ends() const noexcept { return parent_; }

  // Wraps the parent's ends in stream handles with the buffering of
  // `buf_size`. Throws OSError "fdopen failed".
  void setup_comm_channels();
  void close_child_fds() noexcept {
    child_ = ChildEnds{};
    stderr_follows_stdout_ = false;
  }
  // Everything still held: after a failed start or a failed exchange, and
  // at the end. Held input bytes go only as far as the pipe takes them now.
  void cleanup_fds() noexcept;
  // Closes the input stream (writing what it holds first, waiting for room)
  // so that the child sees its end; a broken pipe cannot raise SIGPIPE here.
  void release_input() noexcept;
  void close_output() noexcept { output_file_.reset(); }
  void close_error() noexcept { error_file_.reset(); }

  ChildEnds& child_ends() noexcept { return child_; }
  ParentEnds& parent_ends() noexcept { return parent_; }

  int buf_size = 0;  // as the bufsize option gives it

  // A pseudo-terminal of the child's: the parent's side kept for its window
  // size, and the input's end, typed when the input closes.
  UniqueFd terminal;
  bool input_is_terminal = false;
  char end_of_input = 4;
  bool end_of_input_typed = false;    // an exchange has it among its input already
  std::uint64_t terminal_device = 0;  // the child's side's device number

  // What send() holds for a buffered input (bufsize above 1), as a buffered
  // stream would: written when it fills the buffer, by the next exchange
  // (before its own input, without blocking past a deadline) or when the
  // input closes. Never handed to stdio, which drops a buffer it cannot
  // flush on a non-blocking descriptor.
  std::string input_held;
  // Writes the held bytes; `wait`: waits for room on a full pipe (a
  // descriptor made non-blocking included), else drops what does not go
  // at once. A child that stopped reading ends it (no SIGPIPE).
  void write_held(bool wait) noexcept;

 private:
  struct FileCloser {
    void operator()(FILE* fp) const noexcept { fclose(fp); }
  };
  using File = std::unique_ptr<FILE, FileCloser>;

  ChildEnds child_;
  ParentEnds parent_;
  bool stderr_follows_stdout_ = false;
  // The buffers of the stream handles, as large as `buf_size` says; each
  // outlives its handle (declared first, destroyed last).
  std::unique_ptr<char[]> buffers_[3];
  File input_file_;
  File output_file_;
  File error_file_;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_STREAMS_HPP
