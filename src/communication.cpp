// The exchange with a started child: feed its input, capture its output and
// error to their ends, all on the calling thread: one piped stream with
// plain blocking calls, more (or a deadline) with one poll loop over all.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "communication.hpp"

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
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return 0;
  bool blocking = (flags & O_NONBLOCK) == 0;
  if (blocking && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return 0;
  std::size_t held = 0;
  for (;;) {
    std::size_t room = buf.bytes.size() - held;
    std::size_t got = fread(buf.bytes.data() + held, 1, room, fp);
    held += got;
    if (got < room) break;
    buf.bytes.resize(buf.bytes.size() + buf.bytes.size() / 2 + 8192);
  }
  if (blocking) fcntl(fd, F_SETFL, flags);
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
  util::SigpipeGuard guard;
  int fd = fileno(in);
  // Whatever send() left in the stream's buffer goes first.
  while (fflush(in) != 0) {
    if (errno == EPIPE || errno == EINVAL) return true;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    clearerr(in);
    if (errno != EINTR && util::wait_ready(fd, POLLOUT) == -1 && errno != EINTR) return false;
  }
  std::size_t done = 0;
  while (done < len) {
    std::size_t ask = len - done < util::kMaxRead ? len - done : util::kMaxRead;
    ssize_t n = write(fd, msg + done, ask);
    if (n == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (util::wait_ready(fd, POLLOUT) == 0 || errno == EINTR) continue;
        return false;
      }
      return errno == EPIPE || errno == EINVAL;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a descriptor non-blocking for the poll loop; its old flags, or -1.
int make_nonblocking(int fd) noexcept {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_NONBLOCK) != 0) return flags;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : flags;
}

timespec to_timespec(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  return {static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
}

// One output stream in the poll loop.
struct Reader {
  FILE* fp;
  Buffer* buf;
  bool* grown;
  bool* done;
  int* error;
  const char* failure;  // the text of a failed read
};

// Reads what is there into the reader's buffer: 1 at the end of the stream,
// 0 when something (or nothing yet) was read, -1 on a failed read.
int read_some(const Reader& r) noexcept {
  Buffer& b = *r.buf;
  if (b.length == b.bytes.size()) {
    auto target = static_cast<std::size_t>(static_cast<double>(b.bytes.size()) * 1.5);
    if (target <= b.bytes.size()) target = b.bytes.size() + 8192;
    b.bytes.resize(target);
  }
  int fd = fileno(r.fp);
  std::size_t room = b.bytes.size() - b.length;
  ssize_t n = read(fd, b.bytes.data() + b.length, room < util::kMaxRead ? room : util::kMaxRead);
  if (n == 0) return 1;
  if (n == -1) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  b.length += static_cast<std::size_t>(n);
  if (!*r.grown && b.length >= kLargeOutput) {
    *r.grown = true;
    util::grow_pipe(fd);
  }
  return 0;
}

}  // namespace

std::pair<Buffer, Buffer> Communication::communicate(const char* msg, std::size_t len,
                                                     const ExchangeLimits& limits) {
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

void Communication::keep(std::pair<Buffer, Buffer> result) {
  progress_ = std::make_unique<ExchangeProgress>();
  progress_->out = std::move(result.first);
  progress_->err = std::move(result.second);
  progress_->streams_done = true;
}

std::pair<Buffer, Buffer> Communication::exchange(const char* msg, std::size_t len,
                                                  const ExchangeLimits& limits) {
  Streams& streams = state_.streams;
  if (progress_) {
    // A stopped exchange goes on; the input of this call is not used.
    auto pr = std::move(progress_);
    if (pr->streams_done) return {std::move(pr->out), std::move(pr->err)};
    progress_ = std::move(pr);
    return drive(*progress_, limits);
  }
  int piped =
      (streams.input() != nullptr) + (streams.output() != nullptr) + (streams.error() != nullptr);
  if (piped <= 1 && !limits.deadline && !limits.drain) return sequential(msg, len);

  progress_ = std::make_unique<ExchangeProgress>();
  ExchangeProgress& pr = *progress_;
  pr.msg = msg;
  pr.len = msg != nullptr ? len : 0;
  const bool buffered = streams.buf_size > 1;
  if (FILE* fp = streams.output()) {
    pr.out.add_cap(kFirstCapacity);
    if (buffered) pr.out.length = take_read_ahead(fp, pr.out);
  }
  if (FILE* fp = streams.error()) {
    pr.err.add_cap(kFirstCapacity);
    if (buffered) pr.err.length = take_read_ahead(fp, pr.err);
  }
  if (FILE* in = streams.input()) {
    // Whatever send() left in the stream's buffer goes first.
    if (!write_input(in, nullptr, 0)) throw OSError("fwrite error", errno);
  }
  return drive(pr, limits);
}

std::pair<Buffer, Buffer> Communication::sequential(const char* msg, std::size_t len) {
  Streams& streams = state_.streams;
  const bool buffered = streams.buf_size > 1;
  Buffer out;
  Buffer err;
  if (FILE* in = streams.input()) {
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
  using Clock = std::chrono::steady_clock;
  Streams& streams = state_.streams;
  Reader readers[2] = {{streams.output(), &pr.out, &pr.out_grown, &pr.out_done, &pr.out_error,
                        "read to obuf failed"},
                       {streams.error(), &pr.err, &pr.err_grown, &pr.err_done, &pr.err_error,
                        "read to ebuf failed"}};
  for (Reader& r : readers) {
    if (r.fp == nullptr) *r.done = true;
  }
  // Flags to give back if a deadline leaves the streams open.
  int old_flags[3] = {-1, -1, -1};
  if (FILE* in = streams.input()) old_flags[0] = make_nonblocking(fileno(in));
  for (int i = 0; i < 2; ++i) {
    if (!*readers[i].done) old_flags[i + 1] = make_nonblocking(fileno(readers[i].fp));
  }
  auto first_failure = [&readers] {
    for (const Reader& r : readers) {
      if (!*r.done) return r.failure;
    }
    return "fwrite error";
  };

  std::optional<Clock::time_point> drain_end;
  if (limits.drain && state_.child_reaped) drain_end = Clock::now() + *limits.drain;
  int interruptions = 0;
  for (;;) {
    FILE* in = streams.input();
    if (in != nullptr && pr.written >= pr.len) {
      // Everything is written: the child sees the end of its input.
      streams.release_input();
      in = nullptr;
    }
    pollfd fds[4];
    int n = 0;
    int at_in = -1;
    int at_reader[2] = {-1, -1};
    int at_exit = -1;
    if (in != nullptr) {
      at_in = n;
      fds[n++] = {fileno(in), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (*readers[i].done) continue;
      at_reader[i] = n;
      fds[n++] = {fileno(readers[i].fp), POLLIN, 0};
    }
    if (n == 0) break;  // every stream is at its end
    bool watch_exit = limits.drain && !drain_end && !state_.child_reaped;
    if (watch_exit && exit_fd(state_) != -1) {
      at_exit = n;
      fds[n++] = {exit_fd(state_), POLLIN, 0};
    }

    // How long this poll may sleep: to the deadline, to the end of the
    // drain, and (to see the child end where no pidfd tells) 5 ms at most.
    std::optional<Clock::time_point> wake = limits.deadline;
    if (drain_end && (!wake || *drain_end < *wake)) wake = drain_end;
    std::optional<std::chrono::nanoseconds> sleep;
    if (wake) sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - Clock::now());
    if (watch_exit && at_exit == -1) {
      constexpr std::chrono::nanoseconds kLook = std::chrono::milliseconds(5);
      if (!sleep || *sleep > kLook) sleep = kLook;
    }
    timespec ts{};
    if (sleep) ts = to_timespec(*sleep);
    int ready = ppoll(fds, static_cast<nfds_t>(n), sleep ? &ts : nullptr, nullptr);
    if (ready == -1) {
      if (errno != EINTR) throw OSError(first_failure(), errno);
      // Without a deadline, an exchange that only sees interruptions, with
      // no byte moving, gives up as a single read does.
      if (!limits.deadline && ++interruptions > util::kMaxInterruptions) {
        throw OSError(first_failure(), EINTR);
      }
      continue;
    }

    if (at_in != -1 && fds[at_in].revents != 0) {
      std::size_t left = pr.len - pr.written;
      util::SigpipeGuard guard;
      ssize_t w =
          write(fds[at_in].fd, pr.msg + pr.written, left < util::kMaxRead ? left : util::kMaxRead);
      if (w > 0) {
        pr.written += static_cast<std::size_t>(w);
        interruptions = 0;
      } else if (w == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A child that stopped reading (EPIPE) is not an error; the input
        // closes either way, so that the child can finish its output.
        if (errno != EPIPE && errno != EINVAL) pr.write_error = errno;
        pr.written = pr.len;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (at_reader[i] == -1 || fds[at_reader[i]].revents == 0) continue;
      std::size_t before = readers[i].buf->length;
      int r = read_some(readers[i]);
      if (readers[i].buf->length != before) interruptions = 0;
      if (r == -1) *readers[i].error = errno;  // raised once the others are done
      if (r != 0) *readers[i].done = true;
    }
    if (watch_exit && (at_exit == -1 || fds[at_exit].revents != 0) && reap(state_, false)) {
      drain_end = Clock::now() + *limits.drain;
    }

    auto now = Clock::now();
    if (drain_end && now >= *drain_end) {
      // The child is gone and a descendant still holds the pipes: stop.
      streams.release_input();
      if (!pr.out_done) streams.close_output();
      if (!pr.err_done) streams.close_error();
      break;
    }
    if (limits.deadline && now >= *limits.deadline &&
        (streams.input() != nullptr || !pr.out_done || !pr.err_done)) {
      // Stopped, not failed: the rest of the input is kept, the streams get
      // their flags back, and the next exchange goes on from here.
      if (pr.written < pr.len && pr.msg != pr.input.data()) {
        pr.input.assign(pr.msg + pr.written, pr.len - pr.written);
        pr.msg = pr.input.data();
        pr.len = pr.input.size();
        pr.written = 0;
      }
      FILE* files[3] = {streams.input(), streams.output(), streams.error()};
      for (int i = 0; i < 3; ++i) {
        if (files[i] != nullptr && old_flags[i] != -1) {
          fcntl(fileno(files[i]), F_SETFL, old_flags[i]);
        }
      }
      throw TimeoutExpired("communicate timed out", pr.out, pr.err);
    }
  }
  if (pr.write_error != 0) throw OSError("fwrite error", pr.write_error);
  if (pr.out_error != 0) throw OSError("read to obuf failed", pr.out_error);
  if (pr.err_error != 0) throw OSError("read to ebuf failed", pr.err_error);
  auto result = std::make_pair(std::move(pr.out), std::move(pr.err));
  progress_.reset();
  return result;
}

int Communication::send(const char* msg, std::size_t len) {
  FILE* in = state_.streams.input();
  if (in == nullptr) return -1;
  util::SigpipeGuard guard;
  std::size_t n = fwrite(msg, 1, len, in);
  return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace subprocess::detail
