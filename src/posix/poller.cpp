// The descriptor set of the many-children loop: an epoll set on Linux
// (made close-on-exec; given up for poll() where a filter refuses it), and
// one poll() over an array everywhere else.
#include "poller.hpp"

#include <cerrno>
#include <unordered_map>

#include <poll.h>

#include "config.h"
#include "io.hpp"

#if SUBPROCESS_HAVE_EPOLL
#include <sys/epoll.h>

#include "fd.hpp"
#endif

namespace subprocess::detail {

struct Poller::Impl {
#if SUBPROCESS_HAVE_EPOLL
  UniqueFd epoll{epoll_create1(EPOLL_CLOEXEC)};
  std::vector<epoll_event> events;
#endif
  // The portable form: one array, each descriptor's slot found by a map so
  // that adding and removing cost nothing in proportion to the set.
  std::vector<pollfd> fds;
  std::vector<void*> tokens;
  std::unordered_map<int, std::size_t> slot;

  bool kernel_set() const noexcept {
#if SUBPROCESS_HAVE_EPOLL
    return epoll.get() != -1;
#else
    return false;
#endif
  }
};

Poller::Poller() : impl_(std::make_unique<Impl>()) {}
Poller::~Poller() = default;

bool Poller::add(int fd, short events, void* token) {
#if SUBPROCESS_HAVE_EPOLL
  if (impl_->kernel_set()) {
    epoll_event ev{};
    ev.events = ((events & POLLIN) != 0 ? EPOLLIN : 0u) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
    ev.data.ptr = token;
    return epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }
#endif
  impl_->slot[fd] = impl_->fds.size();
  impl_->fds.push_back({fd, events, 0});
  impl_->tokens.push_back(token);
  return true;
}

void Poller::remove(int fd) noexcept {
#if SUBPROCESS_HAVE_EPOLL
  if (impl_->kernel_set()) {
    epoll_ctl(impl_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
#endif
  auto it = impl_->slot.find(fd);
  if (it == impl_->slot.end()) return;
  std::size_t at = it->second;
  impl_->slot.erase(it);
  std::size_t last = impl_->fds.size() - 1;
  if (at != last) {
    impl_->fds[at] = impl_->fds[last];
    impl_->tokens[at] = impl_->tokens[last];
    impl_->slot[impl_->fds[at].fd] = at;
  }
  impl_->fds.pop_back();
  impl_->tokens.pop_back();
}

int Poller::wait(std::int64_t timeout_ns, std::vector<Ready>& ready) {
  ready.clear();
#if SUBPROCESS_HAVE_EPOLL
  if (impl_->kernel_set()) {
    // Milliseconds, rounded up: a deadline is never reported early.
    std::int64_t ms =
        timeout_ns < 0 ? -1 : timeout_ns / 1000000 + (timeout_ns % 1000000 != 0 ? 1 : 0);
    if (ms > 2147483647) ms = 2147483647;
    std::vector<epoll_event>& events = impl_->events;
    if (events.size() < 256) events.resize(256);
    int n = epoll_wait(impl_->epoll.get(), events.data(), static_cast<int>(events.size()),
                       static_cast<int>(ms));
    if (n == -1) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      short revents = static_cast<short>(((ev.events & EPOLLIN) != 0 ? POLLIN : 0) |
                                         ((ev.events & EPOLLOUT) != 0 ? POLLOUT : 0) |
                                         ((ev.events & EPOLLHUP) != 0 ? POLLHUP : 0) |
                                         ((ev.events & EPOLLERR) != 0 ? POLLERR : 0));
      ready.push_back({ev.data.ptr, revents});
    }
    return n;
  }
#endif
  int n = util::poll_for(impl_->fds.data(), impl_->fds.size(), timeout_ns);
  if (n == -1) return errno == EINTR ? 0 : -1;
  for (std::size_t i = 0; i < impl_->fds.size() && static_cast<int>(ready.size()) < n; ++i) {
    if (impl_->fds[i].revents != 0) ready.push_back({impl_->tokens[i], impl_->fds[i].revents});
  }
  return static_cast<int>(ready.size());
}

int Poller::descriptor() const noexcept {
#if SUBPROCESS_HAVE_EPOLL
  return impl_->epoll.get();
#else
  return -1;
#endif
}

}  // namespace subprocess::detail
