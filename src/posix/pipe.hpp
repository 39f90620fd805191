// Pipes and files that are close-on-exec from birth, and the lock that keeps
// a half-made pipe out of the library's own children where pipe2 is missing.
// Failures follow the helpers' convention: -1 with errno set (only
// pipe_cloexec raises, OSError "pipe failure").
#ifndef SUBPROCESS_SRC_PIPE_HPP
#define SUBPROCESS_SRC_PIPE_HPP

#include <cerrno>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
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

// A pipe for a child's standard stream: the parent reads from it
// (`parent_reads`: an output) or writes to it. Both ends alike here.
static inline std::pair<int, int> pipe_for_child(bool parent_reads) {
  (void)parent_reads;
  return pipe_cloexec();
}

// A Unix stream socket pair for a child's output: (the parent's reading
// end, the child's writing end), both close-on-exec (atomically where the
// system allows), each shut down in the direction it does not use, with
// large buffers. Throws OSError "socketpair failed".
static inline std::pair<int, int> socket_pair_cloexec() {
  int sv[2];
#if SUBPROCESS_HAVE_SOCK_CLOEXEC
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw OSError("socketpair failed", errno);
  }
#else
  {
    std::shared_lock<std::shared_mutex> no_fork(fork_lock());
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw OSError("socketpair failed", errno);
    set_clo_on_exec(sv[0], true);
    set_clo_on_exec(sv[1], true);
  }
#endif
  shutdown(sv[0], SHUT_WR);
  shutdown(sv[1], SHUT_RD);
  // The kernel caps these at its own maximum; a refusal only costs speed.
  int size = 4 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return {sv[0], sv[1]};
}

// Where output that nobody wants goes, and an input that is at its end.
constexpr const char* kNullDevice = "/dev/null";

// Opens a file close-on-exec from birth. O_CLOEXEC is POSIX (macOS has it
// too), so no lock is needed, and an open that blocks (a FIFO waiting for
// its other end) holds up nobody's start.
static inline int open_cloexec(const char* path, int flags, mode_t mode) noexcept {
  return open(path, flags | O_CLOEXEC, mode);
}

// The files a stream option opens, close-on-exec: one to read, one to
// append to (made with mode 0640, less the umask, where it is missing), and
// the null device to read or to write. -1 with errno on failure.
static inline int open_for_reading(const char* path) noexcept {
  return open_cloexec(path, O_RDONLY, 0);
}
static inline int open_for_appending(const char* path) noexcept {
  return open_cloexec(path, O_CREAT | O_APPEND | O_RDWR, 0640);
}
static inline int open_null(bool for_reading) noexcept {
  return open_cloexec(kNullDevice, for_reading ? O_RDONLY : O_WRONLY, 0);
}

// The path as it names a file now, whatever the current directory becomes:
// a relative one is taken from the current directory (unchanged where that
// cannot be read).
inline std::string absolute_path(const char* path) {
  if (path[0] == '/' || path[0] == '\0') return path;
  std::string dir(256, '\0');
  while (getcwd(&dir[0], dir.size()) == nullptr) {
    if (errno != ERANGE) return path;
    dir.resize(dir.size() * 2);
  }
  dir.resize(std::char_traits<char>::length(dir.c_str()));
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + path;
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

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_PIPE_HPP
