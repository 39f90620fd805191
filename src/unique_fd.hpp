// The owner of one descriptor, on every platform: the platform's fd.hpp
// gives util::close_fd and includes this. Internal to the library.
#ifndef SUBPROCESS_SRC_UNIQUE_FD_HPP
#define SUBPROCESS_SRC_UNIQUE_FD_HPP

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
    if (fd_ != -1 && fd_ != fd) util::close_fd(fd_);
    fd_ = fd;
  }
  void close() noexcept { reset(); }

 private:
  int fd_ = -1;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_UNIQUE_FD_HPP
