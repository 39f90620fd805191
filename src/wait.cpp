// Reaping and signalling a child: through its pidfd where the system has
// them (waitid with P_PIDFD, pidfd_send_signal, poll for a timed wait), and
// by pid elsewhere, only while the child is unreaped. No signal disposition
// is changed and no thread is made.
#include "wait.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include <poll.h>
#include <unistd.h>

#include "config.h"
#include "io.hpp"
#include "state.hpp"

#if SUBPROCESS_HAVE_PIDFD
#include <sys/syscall.h>
#endif

namespace subprocess::detail {

namespace {

void record(PopenState& s, ExitStatus status) noexcept {
  s.child_reaped = true;
  s.exit_status = status;
  s.status_lost = !status.known();
  s.return_code = status.returncode();
  s.pidfd.close();  // of no use once the child is gone
}

#if SUBPROCESS_HAVE_PIDFD
constexpr auto kPidfdType = static_cast<idtype_t>(3);  // P_PIDFD (Linux 5.4)

ExitStatus status_from_info(const siginfo_t& info) noexcept {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus::exited_with(info.si_status);
    case CLD_KILLED:
      return ExitStatus::killed_by(info.si_status, false);
    case CLD_DUMPED:
      return ExitStatus::killed_by(info.si_status, true);
    default:
      return ExitStatus::exited_with(255);  // not an end: cannot happen with WEXITED
  }
}

// Whether the pidfd still names a child of ours that nobody has reaped.
bool still_ours(int pidfd) noexcept {
  siginfo_t info{};
  int r = 0;
  do {
    r = waitid(kPidfdType, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r == -1 && errno == EINTR);
  return r == 0;
}
#endif

}  // namespace

ExitStatus status_from_word(int status) noexcept {
  if (WIFEXITED(status)) return ExitStatus::exited_with(WEXITSTATUS(status));
#ifdef WCOREDUMP  // not POSIX, but where every system of ours has it
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status), WCOREDUMP(status) != 0);
#else
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status), false);
#endif
  return ExitStatus::exited_with(255);
}

void keep_pidfd(PopenState& s, int given) noexcept {
#if SUBPROCESS_HAVE_PIDFD
  if (given != -1) {
    s.pidfd.reset(given);
    return;
  }
  // pidfd_open makes it close-on-exec. The child is not reaped by us, so
  // the pid is ours unless somebody else reaped it already: checked once.
  long fd = syscall(SYS_pidfd_open, s.child_pid, 0);
  if (fd < 0) return;  // an old kernel: waits and signals go by pid
  s.pidfd.reset(static_cast<int>(fd));
  if (!still_ours(s.pidfd.get())) record(s, ExitStatus());
#else
  (void)s;
  (void)given;
#endif
}

bool reap(PopenState& s, bool block) {
  if (s.child_reaped) return true;
#if SUBPROCESS_HAVE_PIDFD
  if (s.pidfd) {
    siginfo_t info{};
    int r = 0;
    do {
      r = waitid(kPidfdType, static_cast<id_t>(s.pidfd.get()), &info,
                 WEXITED | (block ? 0 : WNOHANG));
    } while (r == -1 && errno == EINTR);
    if (r == -1) {
      // Somebody else reaped it (SIGCHLD ignored, a handler or another
      // thread calling waitpid(-1)): its status is gone.
      if (errno != ECHILD) throw OSError("waitpid failed", errno);
      record(s, ExitStatus());
      return true;
    }
    if (info.si_pid == 0) return false;  // still running
    record(s, status_from_info(info));
    return true;
  }
#endif
  int status = 0;
  int ret = 0;
  if (block) {
    auto waited = util::wait_for_child_exit(s.child_pid);
    ret = waited.first;
    status = waited.second;
  } else {
    do {
      ret = waitpid(s.child_pid, &status, WNOHANG);
    } while (ret == -1 && errno == EINTR);
  }
  if (ret == -1) {
    if (errno != ECHILD) throw OSError("waitpid failed", errno);
    record(s, ExitStatus());
    return true;
  }
  if (ret == 0) return false;
  record(s, status_from_word(status));
  return true;
}

bool reap_by(PopenState& s, Clock::time_point deadline) {
  // Where there is no pidfd to sleep on, look between sleeps that grow from
  // 50 us to 5 ms: a short child is seen soon, a long one costs little.
  std::chrono::nanoseconds step = std::chrono::microseconds(50);
  constexpr std::chrono::nanoseconds kLongestStep = std::chrono::milliseconds(5);
  for (;;) {
    if (reap(s, false)) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (s.pidfd) {
      pollfd p{s.pidfd.get(), POLLIN, 0};
      if (util::poll_for(&p, 1, static_cast<std::int64_t>(left.count())) == -1 && errno != EINTR) {
        throw OSError("waitpid failed", errno);
      }
      continue;
    }
    auto nap = step < left ? step : left;
    timespec ts{static_cast<time_t>(nap.count() / 1000000000),
                static_cast<long>(nap.count() % 1000000000)};
    nanosleep(&ts, nullptr);  // an interruption only makes the look earlier
    if (step < kLongestStep) step = step * 2 < kLongestStep ? step * 2 : kLongestStep;
  }
}

int exit_fd(const PopenState& s) noexcept { return s.pidfd.get(); }

bool signal_child(PopenState& s, int sig) {
  if (!s.child_started || s.child_reaped) return false;
  int r = 0;
#if SUBPROCESS_HAVE_PIDFD
  if (s.pidfd) {
    r = static_cast<int>(syscall(SYS_pidfd_send_signal, s.pidfd.get(), sig, nullptr, 0));
  } else {
    r = ::kill(s.child_pid, sig);
  }
#else
  r = ::kill(s.child_pid, sig);
#endif
  if (r == 0) return true;
  if (errno == ESRCH) return false;  // reaped behind the library's back
  throw OSError("kill failed", errno);
}

bool signal_group(PopenState& s, int sig) {
  if (!s.child_started || s.child_reaped || s.child_pgid <= 0) return false;
#if SUBPROCESS_HAVE_PIDFD
  // While the child is ours and unreaped, even as a zombie, its group's
  // number cannot be given to anyone else.
  if (s.pidfd && !still_ours(s.pidfd.get())) return false;
#endif
  if (killpg(s.child_pgid, sig) == 0) return true;
  if (errno == ESRCH) return false;
  throw OSError("kill failed", errno);
}

}  // namespace subprocess::detail
