// One poll loop on the calling thread over a child's (or a pipeline's)
// streams: an input written as its pipe takes it, outputs read as they
// come, a deadline, and a bounded read after the child has ended.
// Internal to the library.
#ifndef SUBPROCESS_SRC_EXCHANGE_HPP
#define SUBPROCESS_SRC_EXCHANGE_HPP

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

class Prefault;

// The input: `msg` from `*written` on; `close` ends the stream (the child
// sees the end of its input) once all is written or the child stopped
// reading. A failed write (not EPIPE) is noted in `*error` and ends it too.
struct Feed {
  FILE* fp = nullptr;
  const char* msg = nullptr;
  std::size_t len = 0;
  std::size_t* written = nullptr;
  int* error = nullptr;
  std::function<void()> close;
};

// An output read into `*buf` (whose `length` counts what it holds) until
// its end; a failed read is noted in `*error` and ends it too. `close`
// closes the stream when a drain ends the exchange early.
struct Sink {
  FILE* fp = nullptr;
  Buffer* buf = nullptr;
  bool* grown = nullptr;  // the pipe was asked to hold more
  bool* done = nullptr;
  int* error = nullptr;
  const char* failure = nullptr;  // the text of a failed read
  std::function<void()> close;
  // When set, what arrives goes here instead of into `buf`: in chunks, or
  // with `lines` one line at a time (the rest waits in `pending`).
  std::function<void(std::string_view)> deliver;
  bool lines = false;
  Buffer pending;
  // When set, the room a large capture grows by is faulted in there, ahead
  // of the reads (`slot` is this sink's in it).
  Prefault* prefault = nullptr;
  int slot = 0;
  // Every writer of the stream has closed its end: what the pipe holds is
  // all that is left. Known once seen, for good.
  bool writers_gone = false;
};

// Whether every writer of the sink's stream has closed its end (asked of
// the system until it says so).
bool writers_gone(Sink& sink);

// Reads what is there into the sink (its buffer or its callback): 1 at the
// end of the stream, 0 when something (or nothing yet) was read, -1 on a
// failed read (errno tells why); `got`, when given, hears the count. A
// callback's exception passes through.
int read_some(Sink& sink, std::size_t* got = nullptr);

// Hands bytes to the sink's callback as if they had just been read (whole,
// or the lines they complete). The callback's exception passes through.
void deliver_now(Sink& sink, std::string_view bytes);

// Ends a sink early (a drain that ran out): takes what its pipe holds now
// without waiting for more, hands a callback its last partial line, and
// closes the stream. -1 (errno set) when a read failed.
int finish_sink(Sink& sink);

// `t + d`, or the latest time point where that is past it.
inline std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point t,
                                                   std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return t;
  if (d > std::chrono::steady_clock::time_point::max() - t) {
    return std::chrono::steady_clock::time_point::max();
  }
  return t + d;
}

// Writes what the feed's pipe takes now; true when a byte moved. A failed
// write ends the feed (noted in *error unless the child stopped reading).
bool write_some(Feed& feed, bool reader_gone = false) noexcept;

// Makes a descriptor non-blocking; its old flags, or -1.
int make_nonblocking(int fd) noexcept;
// Gives a descriptor the flags make_nonblocking returned (nothing for -1).
void restore_flags(int fd, int flags) noexcept;
// Hands what a read brought to the sink's callback, whole or line by line;
// at the end (`last`) a partial line goes too. The callback's exception
// passes through.
void deliver_bytes(Sink& sink, std::string_view chunk, bool last);
// Makes room in a partial line for `more` bytes past what it holds.
void make_line_room(Buffer& pending, std::size_t more);
// The partial line has grown from `from` on: every line it completes goes
// out; at the end (`last`) the rest goes too.
void complete_lines(Sink& sink, std::size_t from, bool last);

// When the child ends, `ended` (which reaps it) turns true; `exit_fd`, when
// not -1, becomes readable then. With `drain`, the outputs are read for that
// long after the end at most.
struct EndWatch {
  bool ended_already = false;
  int exit_fd = -1;
  std::function<bool()> ended;
  std::optional<std::chrono::nanoseconds> drain;
};

enum class PumpEnd { finished, deadline };

// Runs the loop until every stream is done (or drained), or the deadline
// passes (the streams are left open, with their old flags). An interrupted
// poll is resumed. Throws OSError when poll fails, with the text of the
// first open output.
PumpEnd pump(Feed* feed, Sink* sinks, int sink_count,
             std::optional<std::chrono::steady_clock::time_point> deadline, const EndWatch& watch);

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_EXCHANGE_HPP
