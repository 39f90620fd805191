// Descriptor helpers that also run in the child between fork and exec
// (async-signal-safe, no allocation, nothing thrown), and the owner of one
// descriptor. Internal to the library.
#ifndef SUBPROCESS_SRC_FD_HPP
#define SUBPROCESS_SRC_FD_HPP

#include <cstddef>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace subprocess::util {

// Sets (true) or clears (false) FD_CLOEXEC, keeping the other flags.
// Errors are ignored.
static inline void set_clo_on_exec(int fd, bool set) noexcept {
  int flags = fcntl(fd, F_GETFD, 0);
  if (flags == -1) return;
  flags = set ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  fcntl(fd, F_SETFD, flags);
}

// A duplicate of fd, close-on-exec from birth and above the standard
// streams' numbers; -1 with errno when it cannot be made.
static inline int dup_cloexec(int fd) noexcept { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Closes a descriptor (UniqueFd's one way to do it).
static inline void close_fd(int fd) noexcept { ::close(fd); }

// Writes all len bytes; -1 on the first failed write (no retry on EINTR).
static inline int write_n(int fd, const char* buf, std::size_t len) noexcept {
  std::size_t written = 0;
  while (written < len) {
    ssize_t n = write(fd, buf + written, len - written);
    if (n == -1) return -1;
    written += static_cast<std::size_t>(n);
  }
  return static_cast<int>(written);
}

}  // namespace subprocess::util

#include "unique_fd.hpp"

#endif  // SUBPROCESS_SRC_FD_HPP
