// A C runtime descriptor owned by one object and closed exactly once. On
// Windows the engine's descriptors are the C runtime's, each over a handle
// of ours that no child inherits unless it is listed for the start.
#ifndef SUBPROCESS_SRC_FD_HPP
#define SUBPROCESS_SRC_FD_HPP

#include <cstddef>

namespace subprocess::util {

// A duplicate of fd over a handle of its own, never inherited; -1 with
// errno when it cannot be made.
int dup_cloexec(int fd) noexcept;

// Closes a descriptor (and the handle under it).
void close_fd(int fd) noexcept;

}  // namespace subprocess::util

namespace subprocess::detail {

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
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept {
    if (fd_ != -1 && fd_ != fd) util::close_fd(fd_);
    fd_ = fd;
  }
  void close() noexcept { reset(); }

 private:
  int fd_ = -1;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_FD_HPP
