// A set of descriptors waited on together, each with a token handed back
// when it is ready: what the many-children loop waits with. A platform gives
// one implementation. Internal to the library.
#ifndef SUBPROCESS_SRC_POLLER_HPP
#define SUBPROCESS_SRC_POLLER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace subprocess::detail {

class Poller {
 public:
  // What wait() found: the token given to add(), and what the descriptor is
  // ready for (POLLIN, POLLOUT, POLLHUP, POLLERR bits).
  struct Ready {
    void* token;
    short revents;
  };

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` for `events` (POLLIN or POLLOUT) until remove(fd), which
  // comes before the descriptor is closed. False with errno when the system
  // refuses.
  bool add(int fd, short events, void* token);
  void remove(int fd) noexcept;
  // Waits up to `timeout_ns` (forever when negative, not at all when 0) and
  // lists what is ready in `ready`: its count, 0 when interrupted, -1 with
  // errno when the wait failed. The cost of a wait does not grow with the
  // descriptors that are not ready where the system has a kernel-side set
  // (epoll); elsewhere it is one poll() over all.
  int wait(std::int64_t timeout_ns, std::vector<Ready>& ready);
  // One descriptor that is readable whenever a watched one is ready (the
  // epoll set), or -1 where there is none.
  int descriptor() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_POLLER_HPP
