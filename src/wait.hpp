// Waiting for a child and decoding its status word.
#ifndef SUBPROCESS_SRC_WAIT_HPP
#define SUBPROCESS_SRC_WAIT_HPP

#include <cerrno>
#include <utility>

#include <sys/types.h>
#include <sys/wait.h>

namespace subprocess::util {

// Blocks until the child changes state, retrying when a signal interrupts
// the wait. Returns (last waitpid result, status word).
static inline std::pair<int, int> wait_for_child_exit(int pid) noexcept {
  int status = 0;
  int ret = -1;
  do {
    ret = waitpid(pid, &status, 0);
  } while (ret == -1 && errno == EINTR);
  return {ret, status};
}

// Exit status, or the signal number for a child a signal ended; 255 else.
static inline int decode_status(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return 255;
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_WAIT_HPP
