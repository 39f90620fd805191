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
#include <unistd.h>

#include "config.h"
#include "fd.hpp"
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
