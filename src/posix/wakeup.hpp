// What a loop on one thread needs from the system to be woken by another:
// a descriptor that turns readable when told to, and a thread that takes
// none of the process's signals (so that a program's handlers and its
// sigwait() keep running where it put them). Internal to the library.
#ifndef SUBPROCESS_SRC_WAKEUP_HPP
#define SUBPROCESS_SRC_WAKEUP_HPP

#include <csignal>
#include <initializer_list>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "config.h"
#include "fd.hpp"
#include "once.hpp"
#include "pipe.hpp"

namespace subprocess::detail {

// A self-pipe, both ends close-on-exec and non-blocking: `notify` from any
// thread makes `fd()` readable until `drain`. Throws OSError "pipe failure"
// when it cannot be made.
class Wakeup {
 public:
  Wakeup() {
    auto [r, w] = util::pipe_cloexec();
    read_.reset(r);
    write_.reset(w);
    for (int fd : {r, w}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  int fd() const noexcept { return read_.get(); }
  // A full pipe is already readable: nothing more to do then.
  void notify() const noexcept {
    const char byte = 1;
    ssize_t n = ::write(write_.get(), &byte, 1);
    (void)n;
  }
  void drain() const noexcept {
    char bytes[64];
    while (::read(read_.get(), bytes, sizeof bytes) > 0) {
    }
  }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// Enlarges the process's descriptor table once, before the library's first
// thread shares it: Linux waits for an RCU grace period (10-20 ms) each time
// it enlarges a table that several threads share, which a set holding
// hundreds of children would otherwise meet at every doubling of its
// descriptors. The table grows to the soft descriptor limit, at most 16,384
// entries (128 KiB); `fd` is any descriptor the caller holds open. Errors
// leave the table as it is. Made once through pthread_once (once.hpp), which
// runs on the caller's thread: `fd` reaches it through a thread-local.
struct DescriptorTable {
  static int& given() noexcept {
    static thread_local int fd = -1;
    return fd;
  }
  DescriptorTable() noexcept {
#ifdef __linux__
    constexpr rlim_t kMost = 16384;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t entries =
        lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > kMost ? kMost : lim.rlim_cur;
    if (entries <= 256) return;  // as small as the table starts out
    const int high = fcntl(given(), F_DUPFD_CLOEXEC, static_cast<int>(entries - 1));
    if (high != -1) ::close(high);
#endif
  }
};

inline void reserve_descriptor_table(int fd) noexcept {
  DescriptorTable::given() = fd;
  (void)util::made_once<DescriptorTable>();
}

// Starts `body` on a new thread with every signal blocked there, named
// `name` (at most 15 characters) where the system names threads, so that a
// debugger or `ps -L` tells the library's threads. Throws std::system_error
// when no thread can be made.
template <typename Body>
std::thread thread_without_signals(const char* name, Body&& body) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread inherits this mask
  try {
    std::thread t([name, run = std::forward<Body>(body)]() mutable {
#if SUBPROCESS_HAVE_PTHREAD_SETNAME && defined(__linux__)
      pthread_setname_np(pthread_self(), name);
#else
      (void)name;
#endif
      run();
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
}

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_WAKEUP_HPP
