// The exchange with a started child: feed its input, capture its output and
// error to their ends, all on the calling thread: one piped stream with
// plain blocking calls, more (or a deadline) with one poll loop over all.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "config.h"
#if SUBPROCESS_HAVE_FPENDING
#include <stdio_ext.h>
#endif

#include "communication.hpp"

#include "exchange.hpp"
#include "state.hpp"
#include "wait.hpp"

#include "io.hpp"
#include "pipe.hpp"
#include "sigpipe.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

namespace {

struct Capture {
  std::int64_t count;  // bytes captured, or -1
  int error;           // errno of the failed read
};

// Room for the first bytes of a capture; it grows as the child writes more.
constexpr std::size_t kFirstCapacity = 8192;

// A child that has filled this much of the pipe writes a lot: let the pipe
// hold more, so that each read takes more at once.
constexpr std::size_t kLargeOutput = std::size_t{64} * 1024;

// Bytes that a buffered stream already read ahead (a caller's fgets before
// the exchange) are the first of the capture. They are taken through the
// stream with the descriptor non-blocking for the moment, so that only what
// is there already is read; the descriptor's flags are restored after. A
// read that fills the room may have left more in the stream's buffer, so
// the stream is read until it comes back short: then its buffer is empty.
std::size_t take_read_ahead(FILE* fp, Buffer& buf) {
  int fd = fileno(fp);
  int flags = make_nonblocking(fd);
  if (flags == -1) return 0;
  std::size_t held = 0;
  for (;;) {
    std::size_t room = buf.bytes.size() - held;
    std::size_t got = fread(buf.bytes.data() + held, 1, room, fp);
    held += got;
    if (got < room) break;
    buf.bytes.resize(buf.bytes.size() + buf.bytes.size() / 2 + 8192);
  }
  restore_flags(fd, flags);
  clearerr(fp);
  return held;
}

// Reads the stream to its end into buf, whose bytes hold the first
// capacity.
Capture capture(FILE* fp, bool buffered, Buffer& buf) {
  int fd = fileno(fp);
  std::size_t held = buffered ? take_read_ahead(fp, buf) : 0;
  bool pipe_grown = false;
  std::int64_t n = util::read_all(
      fd, buf.bytes,
      [fd, &pipe_grown](std::size_t total) {
        if (!pipe_grown && total >= kLargeOutput) {
          pipe_grown = true;
          util::grow_pipe(fd);
        }
      },
      held);
  if (n != -1) return {n, 0};
  return {-1, errno};
}

// Writes all of msg to the child's input. A child that stopped reading makes
// the write short with EPIPE (never a SIGPIPE here), which is not an error;
// false with errno for any other failure. A descriptor the caller made
// non-blocking is waited on when the pipe is full.
bool write_input(FILE* in, const char* msg, std::size_t len) {
#if SUBPROCESS_HAVE_FPENDING
  if (msg == nullptr && __fpending(in) == 0) return true;  // nothing to flush, nothing to write
#endif
  util::SigpipeGuard guard;
  int fd = fileno(in);
  // Whatever send() left in the stream's buffer goes first.
  while (fflush(in) != 0) {
    if (errno == EPIPE || errno == EINVAL) return true;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    clearerr(in);
    if (errno != EINTR && util::wait_writable(fd) == -1 && errno != EINTR) return false;
  }
  if (util::write_waiting(fd, msg, len, true) == len) return true;
  return errno == EPIPE || errno == EINVAL;
}

}  // namespace

std::pair<Buffer, Buffer> Communication::communicate(const char* msg, std::size_t len,
                                                     const ExchangeLimits& limits) {
  given_input(msg, len);
  if (!progress_ && msg != nullptr && len > 0 && state_.streams.input() == nullptr) {
    // The data would be dropped while the child reads the caller's input.
    throw std::logic_error(
        "communicate: input data needs input{PIPE} (the child's input is not a pipe, or was "
        "closed)");
  }
  try {
    return exchange(msg, len, limits);
  } catch (const TimeoutExpired&) {
    throw;  // the streams and the progress stay for the next call
  } catch (...) {
    // A failed exchange releases every stream it owned, so that the child
    // sees the end of its input and cannot block on a full pipe that nobody
    // reads: a wait() after the throw returns.
    progress_.reset();
    state_.streams.cleanup_fds();
    throw;
  }
}

void Communication::given_input(const char*& msg, std::size_t& len) const noexcept {
  const std::optional<std::string_view>& data = state_.settings.input_data;
  if ((msg == nullptr || len == 0) && data && !progress_ && state_.streams.input() != nullptr) {
    msg = data->data();
    len = data->size();
  }
}

void Communication::keep(std::pair<Buffer, Buffer> result) {
  progress_ = std::make_unique<ExchangeProgress>();
  progress_->out() = std::move(result.first);
  progress_->err() = std::move(result.second);
  progress_->streams_done = true;
}

std::shared_ptr<const Captured> Communication::kept() const noexcept {
  return progress_ ? progress_->captured : nullptr;
}

void ExchangeProgress::own() {
  if (captured.use_count() > 1) captured = std::make_shared<Captured>(*captured);
}

std::pair<Buffer, Buffer> ExchangeProgress::take_result() {
  own();
  return {std::move(captured->output), std::move(captured->error)};
}

std::pair<Buffer, Buffer> Communication::exchange(const char* msg, std::size_t len,
                                                  const ExchangeLimits& limits) {
  Streams& streams = state_.streams;
  if (progress_) {
    // A stopped exchange goes on; the input of this call is not used.
    auto pr = std::move(progress_);
    if (pr->streams_done) return pr->take_result();
    progress_ = std::move(pr);
    absorb_held(*progress_);
    return drive(*progress_, limits);
  }
  int piped =
      (streams.input() != nullptr) + (streams.output() != nullptr) + (streams.error() != nullptr);
  const bool handlers = state_.settings.output_handler || state_.settings.error_handler;
  // A terminal ends with EIO, which only the loop takes for an end.
  const bool terminal = static_cast<bool>(streams.terminal);
  if (piped <= 1 && !limits.deadline && !limits.drain && !handlers && !terminal) {
    return sequential(msg, len);
  }
  progress_ = take_exchange(msg, len);
  return drive(*progress_, limits);
}

std::unique_ptr<ExchangeProgress> Communication::take_exchange(const char* msg, std::size_t len,
                                                               std::string* owned) {
  if (progress_) {
    absorb_held(*progress_);
    return std::move(progress_);
  }
  Streams& streams = state_.streams;
  auto pr = std::make_unique<ExchangeProgress>();
  if (owned != nullptr && owned->empty()) owned = nullptr;
  if (owned == nullptr) given_input(msg, len);
  if (owned != nullptr) {
    pr->input = std::move(*owned);
    pr->msg = pr->input.data();
    pr->len = pr->input.size();
  } else {
    pr->msg = msg;
    pr->len = msg != nullptr ? len : 0;
  }
  const bool buffered = streams.buf_size > 1 && util::kBufferedReads;
  struct Output {
    FILE* fp;
    Buffer& buf;
    bool handled;
    std::string& early;
  };
  Output outputs[2] = {
      {streams.output(), pr->out(), state_.settings.output_handler.has_value(), pr->out_early},
      {streams.error(), pr->err(), state_.settings.error_handler.has_value(), pr->err_early}};
  for (Output& o : outputs) {
    if (o.fp == nullptr) continue;
    o.buf.add_cap(kFirstCapacity);
    if (buffered) o.buf.length = take_read_ahead(o.fp, o.buf);
    if (o.handled && o.buf.length > 0) {
      // A callback's stream is not captured: what was read ahead is its own.
      o.early.assign(o.buf.bytes.data(), o.buf.length);
      std::fill_n(o.buf.bytes.data(), o.buf.length, '\0');
      o.buf.length = 0;
    }
  }
  if (FILE* in = streams.input()) {
    // Whatever the caller wrote through the stream itself goes first, then
    // what send() holds.
    if (!write_input(in, nullptr, 0)) throw OSError("fwrite error", errno);
    absorb_held(*pr);
    if (streams.input_is_terminal) {
      // A terminal's input ends when its end is typed (twice: the first ends
      // a partial line): typed by the exchange like the rest, as the child
      // reads it and while its output is read, never by a blocking write.
      if (pr->msg != pr->input.data()) pr->input.assign(pr->msg != nullptr ? pr->msg : "", pr->len);
      pr->input.append(2, streams.end_of_input);
      pr->msg = pr->input.data();
      pr->len = pr->input.size();
      streams.end_of_input_typed = true;
    }
  }
  return pr;
}

void Communication::wire(ExchangeProgress& pr, Feed& feed, Sink (&sinks)[2]) {
  Streams& streams = state_.streams;
  pr.own();
  feed = Feed{};
  if (FILE* in = streams.input()) {
    feed = {in,          pr.msg,          pr.len,
            &pr.written, &pr.write_error, [&streams] { streams.release_input(); }};
  }
  sinks[0] = {streams.output(),
              &pr.out(),
              &pr.out_grown,
              &pr.out_done,
              &pr.out_error,
              "read to obuf failed",
              [&streams] { streams.close_output(); },
              {},
              false,
              {}};
  sinks[1] = {streams.error(),
              &pr.err(),
              &pr.err_grown,
              &pr.err_done,
              &pr.err_error,
              "read to ebuf failed",
              [&streams] { streams.close_error(); },
              {},
              false,
              {}};
  if (state_.settings.output_handler) {
    sinks[0].deliver = state_.settings.output_handler->fn;
    sinks[0].lines = state_.settings.output_handler->lines;
  }
  if (state_.settings.error_handler) {
    sinks[1].deliver = state_.settings.error_handler->fn;
    sinks[1].lines = state_.settings.error_handler->lines;
  }
  std::swap(sinks[0].pending, pr.out_pending);
  std::swap(sinks[1].pending, pr.err_pending);
  std::string* early[2] = {&pr.out_early, &pr.err_early};
  for (int i = 0; i < 2; ++i) {
    if (early[i]->empty() || !sinks[i].deliver) continue;
    std::string first;
    first.swap(*early[i]);
    deliver_now(sinks[i], first);
  }
}

std::pair<Buffer, Buffer> Communication::sequential(const char* msg, std::size_t len) {
  Streams& streams = state_.streams;
  const bool buffered = streams.buf_size > 1 && util::kBufferedReads;
  Buffer out;
  Buffer err;
  if (FILE* in = streams.input()) {
    streams.write_held(true);  // what send() holds goes first
    if (msg != nullptr && !write_input(in, msg, len)) throw OSError("fwrite error", errno);
    streams.release_input();
  } else if (FILE* fp = streams.output()) {
    out.add_cap(kFirstCapacity);
    Capture c = capture(fp, buffered, out);
    if (c.count == -1) throw OSError("read to obuf failed", c.error);
    out.length = static_cast<std::size_t>(c.count);
    streams.close_output();
  } else if (FILE* fp = streams.error()) {
    err.add_cap(kFirstCapacity);
    Capture c = capture(fp, buffered, err);
    if (c.count == -1) throw OSError("read to ebuf failed", c.error);
    err.length = static_cast<std::size_t>(c.count);
    streams.close_error();
  }
  return {std::move(out), std::move(err)};
}

std::pair<Buffer, Buffer> Communication::drive(ExchangeProgress& pr, const ExchangeLimits& limits) {
  Feed feed;
  Sink sinks[2];
  wire(pr, feed, sinks);
  EndWatch watch;
  watch.drain = limits.drain;
  if (limits.drain) {
    watch.ended_already = state_.process.child_reaped;
    watch.exit_fd = exit_fd(state_);
    watch.ended = [this] { return reap(state_, false); };
  }
  if (pump(feed.fp != nullptr ? &feed : nullptr, sinks, 2, limits.deadline, watch) ==
      PumpEnd::deadline) {
    // Stopped, not failed: the rest of the input (and a callback's partial
    // line) is kept for the next exchange, which goes on from here.
    std::swap(pr.out_pending, sinks[0].pending);
    std::swap(pr.err_pending, sinks[1].pending);
    if (pr.written < pr.len && pr.msg != pr.input.data()) {
      pr.input.assign(pr.msg + pr.written, pr.len - pr.written);
      pr.msg = pr.input.data();
      pr.len = pr.input.size();
      pr.written = 0;
    }
    throw TimeoutExpired("communicate timed out", pr.captured);
  }
  if (pr.write_error != 0) throw OSError("fwrite error", pr.write_error);
  if (pr.out_error != 0) throw OSError("read to obuf failed", pr.out_error);
  if (pr.err_error != 0) throw OSError("read to ebuf failed", pr.err_error);
  auto result = pr.take_result();
  progress_.reset();
  return result;
}

int Communication::send(const char* msg, std::size_t len) {
  Streams& streams = state_.streams;
  FILE* in = streams.input();
  if (in == nullptr) return -1;
  if (len > static_cast<std::size_t>(INT_MAX)) len = INT_MAX;  // the count is an int
  if (streams.buf_size > 1) {
    // Held as a buffered stream holds it, and written once the buffer is full.
    streams.input_held.append(msg, len);
    if (streams.input_held.size() >= static_cast<std::size_t>(streams.buf_size)) {
      streams.write_held(true);
    }
    return static_cast<int>(len);
  }
  // Unbuffered: straight to the descriptor, waiting for room where the caller
  // made it non-blocking, so that the count is what the child will read.
  util::SigpipeGuard guard;
  fflush(in);  // bytes the caller wrote through the stream itself go first
  // A child that stopped reading (EPIPE) or a failed write ends it short.
  return static_cast<int>(util::write_waiting(fileno(in), msg, len, true));
}

void Communication::absorb_held(ExchangeProgress& pr) {
  std::string& held = state_.streams.input_held;
  if (held.empty()) return;
  // What send() holds goes before what the exchange has still to write.
  std::string all;
  all.swap(held);
  if (pr.msg != nullptr && pr.written < pr.len)
    all.append(pr.msg + pr.written, pr.len - pr.written);
  pr.input = std::move(all);
  pr.msg = pr.input.data();
  pr.len = pr.input.size();
  pr.written = 0;
}

}  // namespace subprocess::detail
