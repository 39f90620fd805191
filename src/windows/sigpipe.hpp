// Windows has no SIGPIPE: a write to a pipe whose reader is gone fails
// with an error, never with a signal. The guard has nothing to do.
#ifndef SUBPROCESS_SRC_SIGPIPE_HPP
#define SUBPROCESS_SRC_SIGPIPE_HPP

namespace subprocess::util {

class SigpipeGuard {
 public:
  SigpipeGuard() noexcept {}  // user-provided: a guard is never an unused variable
  ~SigpipeGuard() {}
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
};

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_SIGPIPE_HPP
