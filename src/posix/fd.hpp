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

// Writes all len bytes; -1 on the first failed write (no retry on EINTR).
// A duplicate of fd, close-on-exec from birth and above the standard
// streams' numbers; -1 with errno when it cannot be made.
static inline int dup_cloexec(int fd) noexcept { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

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

namespace subprocess::detail {

// The one owner of a descriptor: moves, never copies, and closes it exactly
// once (when destroyed, reset or closed; closing leaves -1 behind, so a
// number that was closed cannot be used or closed again through it).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ != -1; }
  // Gives the descriptor up without closing it (to a stream handle).
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ != -1 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  void close() noexcept { reset(); }

 private:
  int fd_ = -1;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_FD_HPP
