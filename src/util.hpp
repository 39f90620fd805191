// Descriptor helpers under the start and the exchange: thin wrappers of POSIX
// calls that report failure by returning -1 (only pipe_cloexec throws). They
// are internal to the library.
#ifndef SUBPROCESS_SRC_UTIL_HPP
#define SUBPROCESS_SRC_UTIL_HPP

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "fd.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::util {

// Where a descriptor cannot be made close-on-exec atomically, the library
// makes it and sets the flag while holding this lock shared, and forks only
// while holding it exclusively, so that none of its own children can inherit
// a descriptor caught between the two steps.
std::shared_mutex& fork_lock() noexcept;

// A pipe whose two ends are close-on-exec: (read end, write end). Created
// close-on-exec atomically where the system allows, so that a fork on
// another thread cannot inherit it. Throws OSError "pipe failure".
static inline std::pair<int, int> pipe_cloexec() {
  int fds[2];
#if SUBPROCESS_HAVE_PIPE2
  if (pipe2(fds, O_CLOEXEC) != 0) throw OSError("pipe failure", errno);
#else
  std::shared_lock<std::shared_mutex> no_fork(fork_lock());
  if (pipe(fds) != 0) throw OSError("pipe failure", errno);
  set_clo_on_exec(fds[0], true);
  set_clo_on_exec(fds[1], true);
#endif
  return {fds[0], fds[1]};
}

// Opens a file close-on-exec from birth. O_CLOEXEC is POSIX (macOS has it
// too), so no lock is needed, and an open that blocks (a FIFO waiting for
// its other end) holds up nobody's start.
static inline int open_cloexec(const char* path, int flags, mode_t mode) noexcept {
  return open(path, flags | O_CLOEXEC, mode);
}

// Waits until fd is ready for `events` (POLLIN or POLLOUT): a descriptor
// the caller made non-blocking is waited on instead of given up. -1 with
// errno when poll fails (EINTR among others).
static inline int wait_ready(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  return poll(&p, 1, -1) == -1 ? -1 : 0;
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

// Blocks SIGPIPE on the calling thread while it lives. A SIGPIPE raised by the
// writes it guards is consumed before the old mask returns, so a child that
// stopped reading cannot kill the parent; the write fails with EPIPE instead.
// The process's disposition of SIGPIPE is never touched.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    int saved_errno = errno;
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipe_set_, &sig);  // pending, so it returns at once
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    errno = saved_errno;
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// The largest request one read_atmost_n call is given, so that its count
// always fits its int result.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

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

// Lets a pipe hold more (1 MiB where the system allows), so that a large
// capture takes fewer, longer reads. Failure is harmless and ignored.
static inline void grow_pipe(int fd) noexcept {
#if SUBPROCESS_HAVE_SETPIPE_SZ
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  (void)fd;
#endif
}

// Cuts text at every character of `delimiters`: every delimiter ends exactly
// one field, so runs of delimiters give empty fields.
std::vector<std::string> split(const std::string& text, const std::string& delimiters);

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_UTIL_HPP
