// Read and write loops under the exchange and the start-up report:
// interrupted calls resumed (reads within a limit), non-blocking descriptors
// waited on, captures that grow. Failures follow the helpers' convention: -1 with errno set.
#ifndef SUBPROCESS_SRC_IO_HPP
#define SUBPROCESS_SRC_IO_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "config.h"

namespace subprocess::util {

// The parent's stream handles may read ahead of an exchange: it takes what
// they hold back through a non-blocking read.
constexpr bool kBufferedReads = true;

// How many bytes a pipe or socket holds now, unread; -1 where the system
// does not say (no FIONREAD, or it refuses).
static inline long bytes_waiting(int fd) noexcept {
#ifdef FIONREAD
  int held = 0;
  if (ioctl(fd, FIONREAD, &held) == 0) return held;
#else
  (void)fd;
#endif
  return -1;
}

// Whether every writer of a pipe, socket or terminal has closed its end
// (poll says POLLHUP): what it holds unread is then all it will ever give.
// False while a writer may still add to it, or where the system does not
// say.
static inline bool hung_up(int fd) noexcept {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// Waits until fd is ready for `events` (POLLIN or POLLOUT): a descriptor
// the caller made non-blocking is waited on instead of given up. -1 with
// errno when poll fails (EINTR among others).
static inline int wait_ready(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  return poll(&p, 1, -1) == -1 ? -1 : 0;
}

// Waits until fd has room for a write (wait_ready for POLLOUT).
static inline int wait_writable(int fd) noexcept { return wait_ready(fd, POLLOUT); }

// Blocks until the child changes state, retrying when a signal interrupts
// the wait. Returns (last waitpid result, status word).
static inline std::pair<int, int> wait_for_child_exit(int pid) noexcept {
  int status = 0;
  int ret = -1;
  do {
    ret = waitpid(pid, &status, 0);
  } while (ret == -1 && errno == EINTR);
  return {ret, status};
}

// poll() for at most `timeout` (forever when negative): with ppoll's
// nanoseconds where the system has it, else with poll's milliseconds,
// rounded up so that a deadline is never reported early.
static inline int poll_for(pollfd* fds, std::size_t n, std::int64_t timeout_ns) noexcept {
#if SUBPROCESS_HAVE_PPOLL
  timespec ts{static_cast<time_t>(timeout_ns / 1000000000),
              static_cast<long>(timeout_ns % 1000000000)};
  return ppoll(fds, static_cast<nfds_t>(n), timeout_ns < 0 ? nullptr : &ts, nullptr);
#else
  std::int64_t ms =
      timeout_ns < 0 ? -1 : timeout_ns / 1000000 + (timeout_ns % 1000000 != 0 ? 1 : 0);
  if (ms > 2147483647) ms = 2147483647;
  return poll(fds, static_cast<nfds_t>(n), static_cast<int>(ms));
#endif
}

// How many interruptions in a row, with no byte arriving in between, a read
// resumes before it gives up with EINTR.
constexpr int kMaxInterruptions = 50;

// Reads until end of input, until n bytes are held or until an error. An
// interrupted read is resumed up to 50 times since the last byte arrived; a
// descriptor without data that was made non-blocking is waited on. Returns
// the bytes held (0 to n) or -1. Callers keep n at most INT_MAX.
static inline int read_atmost_n(int fd, char* buf, std::size_t n) noexcept {
  std::size_t held = 0;
  int interruptions = 0;
  while (held < n) {
    ssize_t got = read(fd, buf + held, n - held);
    if (got == -1) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN) == 0) continue;
      if (errno == EINTR && interruptions < kMaxInterruptions) {
        ++interruptions;
        continue;
      }
      return -1;
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
    interruptions = 0;
  }
  return static_cast<int>(held);
}

// The largest request one read_atmost_n call is given, so that its count
// always fits its int result.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

// Writes until all n bytes are written or a write fails. An interrupted
// write is resumed; with `wait`, a descriptor without room (one made
// non-blocking) is waited on. Returns the bytes written; when fewer than n,
// errno tells why (EPIPE: the reader is gone; EAGAIN: no room, no waiting).
// The caller keeps SIGPIPE away (util::SigpipeGuard).
static inline std::size_t write_waiting(int fd, const char* buf, std::size_t n,
                                        bool wait) noexcept {
  std::size_t done = 0;
  while (done < n) {
    std::size_t ask = n - done < kMaxRead ? n - done : kMaxRead;
    ssize_t w = write(fd, buf + done, ask);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w == -1 && errno == EINTR) continue;
    if (w == -1 && wait && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        (wait_ready(fd, POLLOUT) == 0 || errno == EINTR)) {
      continue;
    }
    break;
  }
  return done;
}

struct NoGrowthHook {
  void operator()(std::size_t) const noexcept {}
};

// Reads until end of input into `bytes` (at least 2 bytes long), after the
// first `held` bytes, which are data already; grows it by half each time a
// read fills the room left (`on_grow` hears the total read so far at each
// growth); the bytes past the result stay zero. Returns the total held, or -1
// when a read fails (errno tells why; what was read before stays in the
// array).
template <typename Bytes, typename OnGrow = NoGrowthHook>
std::int64_t read_all(int fd, Bytes& bytes, OnGrow on_grow = OnGrow{}, std::size_t held = 0) {
  std::size_t total = held;
  for (;;) {
    while (total < bytes.size()) {
      std::size_t room = bytes.size() - total;
      std::size_t ask = room < kMaxRead ? room : kMaxRead;
      int n = read_atmost_n(fd, bytes.data() + total, ask);
      if (n == -1) return -1;
      total += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < ask) return static_cast<std::int64_t>(total);
    }
    std::size_t before = bytes.size();
    auto target = static_cast<std::size_t>(static_cast<double>(before) * 1.5);
    if (target <= before) target = before + 8192;  // sizes 0 and 1 would never grow
    on_grow(total);
    bytes.resize(target);
  }
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_IO_HPP
