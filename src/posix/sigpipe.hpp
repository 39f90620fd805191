// Writing to a child without SIGPIPE: the signal is blocked on the writing
// thread only, and the process's disposition is never touched.
#ifndef SUBPROCESS_SRC_SIGPIPE_HPP
#define SUBPROCESS_SRC_SIGPIPE_HPP

#include <cerrno>

#include <pthread.h>
#include <signal.h>

namespace subprocess::util {

// Blocks SIGPIPE on the calling thread while it lives. A SIGPIPE raised by the
// writes it guards is consumed before the old mask returns, so a child that
// stopped reading cannot kill the parent; the write fails with EPIPE instead.
// The process's disposition of SIGPIPE is never touched.
// Guards nest: one inside another (on the same thread) costs nothing, so an
// exchange can guard all of its writes at once.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {
    if (depth()++ > 0) return;  // an outer guard blocks it already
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
    if (--depth() > 0) return;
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
  static int& depth() noexcept {
    static thread_local int guards = 0;  // guards alive on this thread
    return guards;
  }
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_SIGPIPE_HPP
