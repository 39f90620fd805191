// Reaping a child (blocking, at once, or by a deadline), decoding how it
// ended, and signalling it or its group: through its pidfd where the system
// has them, so that a pid reused after somebody else reaped the child is
// never waited on or signalled. Internal to the library.
#ifndef SUBPROCESS_SRC_WAIT_HPP
#define SUBPROCESS_SRC_WAIT_HPP

#include <cerrno>
#include <chrono>
#include <utility>

#include <sys/types.h>
#include <sys/wait.h>

#include "subprocess/subprocess.hpp"

namespace subprocess {

namespace detail {

struct PopenState;

using Clock = std::chrono::steady_clock;

// How a child ended, from a waitpid status word.
ExitStatus status_from_word(int status) noexcept;

// Right after a start: keeps the child's pidfd (`given` when the start made
// one, else one opened now where the system can), so that waits and signals
// go through it. A child already reaped by somebody else is recorded so.
void keep_pidfd(PopenState& s, int given) noexcept;

// Reaps the child if it has ended (block: waits until it has). True when it
// is reaped now or was before; the status is recorded in `s`. Throws
// OSError "waitpid failed".
bool reap(PopenState& s, bool block);

// Reaps the child, waiting until `deadline` at most: false when it still
// runs then. Throws OSError "waitpid failed".
bool reap_by(PopenState& s, Clock::time_point deadline);

// The descriptor that becomes readable when the child ends (its pidfd), or
// -1 where there is none.
int exit_fd(const PopenState& s) noexcept;

// Signals the child, or the group this Popen put it in, while it is ours and
// not reaped: false when there is no such child (or group). Throws OSError
// "kill failed".
bool signal_child(PopenState& s, int sig);
bool signal_group(PopenState& s, int sig);

}  // namespace detail

namespace util {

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

}  // namespace util

}  // namespace subprocess

#endif  // SUBPROCESS_SRC_WAIT_HPP
