// The exchange with a started child: feed its input, capture its output and
// error to their ends, on the calling thread when one stream is piped and
// with a reader thread per output stream when more are.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <future>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "communication.hpp"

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
// capacity. A reader beside others drains the pipe after a failed read, so
// that a child writing there is not left blocked on a full pipe while the
// exchange waits for its other streams.
Capture capture(FILE* fp, bool buffered, Buffer& buf, bool drain_on_failure) {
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
  int error = errno;
  char sink[16384];
  while (drain_on_failure) {
    ssize_t r = read(fd, sink, sizeof sink);
    if (r == 0) break;
    if (r == -1) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          (util::wait_ready(fd, POLLIN) == 0 || errno == EINTR)) {
        continue;
      }
      break;
    }
  }
  return {-1, error};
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

// A reader thread that could not be created (a process or thread limit) ends
// the exchange with OSError.
[[noreturn]] void no_reader(const std::system_error& e) {
  throw OSError("pthread_create failed", e.code().value());
}

}  // namespace

std::pair<Buffer, Buffer> Communication::communicate(const char* msg, std::size_t len) {
  try {
    return exchange(msg, len);
  } catch (...) {
    // A failed exchange releases every stream it owned (the readers are done
    // by now), so that the child sees the end of its input and cannot block
    // on a full pipe that nobody reads: a wait() after the throw returns.
    streams_.cleanup_fds();
    throw;
  }
}

std::pair<Buffer, Buffer> Communication::exchange(const char* msg, std::size_t len) {
  int missing = (streams_.input() == nullptr) + (streams_.output() == nullptr) +
                (streams_.error() == nullptr);
  if (missing < 2) return communicate_threaded(msg, len);

  const bool buffered = streams_.buf_size > 1;
  Buffer out;
  Buffer err;
  if (FILE* in = streams_.input()) {
    if (msg != nullptr && !write_input(in, msg, len)) throw OSError("fwrite error", errno);
    streams_.release_input();
  } else if (FILE* fp = streams_.output()) {
    out.add_cap(kFirstCapacity);
    Capture c = capture(fp, buffered, out, false);
    if (c.count == -1) throw OSError("read to obuf failed", c.error);
    out.length = static_cast<std::size_t>(c.count);
    streams_.close_output();
  } else if (FILE* fp = streams_.error()) {
    err.add_cap(kFirstCapacity);
    Capture c = capture(fp, buffered, err, false);
    if (c.count == -1) throw OSError("read to ebuf failed", c.error);
    err.length = static_cast<std::size_t>(c.count);
    streams_.close_error();
  }
  return {std::move(out), std::move(err)};
}

std::pair<Buffer, Buffer> Communication::communicate_threaded(const char* msg, std::size_t len) {
  // The Buffers are declared before the workers' futures, so that on every
  // way out a started worker has finished before its Buffer goes away.
  const bool buffered = streams_.buf_size > 1;
  Buffer out;
  Buffer err;
  std::future<Capture> out_worker;
  std::future<Capture> err_worker;
  try {
    if (FILE* fp = streams_.output()) {
      out.add_cap(kFirstCapacity);
      out_worker = std::async(std::launch::async,
                              [fp, buffered, &out] { return capture(fp, buffered, out, true); });
    }
    if (FILE* fp = streams_.error()) {
      err.add_cap(kFirstCapacity);
      err_worker = std::async(std::launch::async,
                              [fp, buffered, &err] { return capture(fp, buffered, err, true); });
    }
  } catch (...) {
    // A reader already started must not wait on a child that waits for
    // input, or that is blocked on the stream nobody reads: both close now,
    // and the started reader sees its end once the child has finished.
    streams_.release_input();
    if (!err_worker.valid()) streams_.close_error();
    if (!out_worker.valid()) streams_.close_output();
    if (out_worker.valid()) out_worker.wait();
    try {
      throw;
    } catch (const std::system_error& e) {
      no_reader(e);
    }
  }

  if (FILE* in = streams_.input()) {
    bool written = msg == nullptr || write_input(in, msg, len);
    int write_errno = errno;
    // Closed before the readers are waited for, also after a failed write:
    // the child sees the end of its input and can finish its output.
    streams_.release_input();
    if (!written) {
      if (out_worker.valid()) out_worker.wait();
      if (err_worker.valid()) err_worker.wait();
      throw OSError("fwrite error", write_errno);
    }
  }

  Capture out_result{0, 0};
  Capture err_result{0, 0};
  if (out_worker.valid()) out_result = out_worker.get();
  if (err_worker.valid()) err_result = err_worker.get();
  if (out_result.count == -1) throw OSError("read to obuf failed", out_result.error);
  if (err_result.count == -1) throw OSError("read to ebuf failed", err_result.error);
  out.length = static_cast<std::size_t>(out_result.count);
  err.length = static_cast<std::size_t>(err_result.count);
  return {std::move(out), std::move(err)};
}

int Communication::send(const char* msg, std::size_t len) {
  FILE* in = streams_.input();
  if (in == nullptr) return -1;
  util::SigpipeGuard guard;
  std::size_t n = fwrite(msg, 1, len, in);
  return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace subprocess::detail
