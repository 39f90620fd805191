// Reaping and signalling a child: through its pidfd where the system has
// them and allows them (waitid with P_PIDFD, pidfd_send_signal, poll for a
// timed wait), and by pid elsewhere, only while the pid is a child of ours
// that no later start of the library was given. Each pidfd call that a
// kernel or a filter refuses is given up for the process at its first
// refusal. No signal disposition is changed and no thread is made.
#include "wait.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroup.hpp"
#include "config.h"
#include "io.hpp"
#include "once.hpp"
#include "pipe.hpp"
#include "state.hpp"

#if SUBPROCESS_HAVE_PIDFD
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif
#if SUBPROCESS_TSAN && defined(__has_include)
#if __has_include(<sanitizer/tsan_interface.h>)
#include <sanitizer/tsan_interface.h>
#define SUBPROCESS_TSAN_INTERFACE 1
#endif
#endif

namespace subprocess::detail {

namespace {

// The library's children that are not reaped yet, by pid: a hash table
// whose chains run through the PopenStates themselves, so that recording a
// child that has started allocates nothing (the buckets are grown before
// each start, where running out of memory fails the start cleanly). Never
// destroyed: a Popen may outlive static destruction.
struct LiveChildren {
  std::mutex lock;
  std::vector<PopenState*> buckets;
  std::size_t count = 0;     // listed
  std::size_t promised = 0;  // starts between reserve_registration and theirs

  PopenState*& bucket(int pid) noexcept {
    return buckets[static_cast<std::size_t>(pid) % buckets.size()];
  }
  void unlink(PopenState& s) noexcept {
    if (buckets.empty()) return;  // a forked copy's fresh list holds nobody
    for (PopenState** at = &bucket(s.process.child_pid); *at != nullptr;
         at = &(*at)->process.next_live) {
      if (*at == &s) {
        *at = s.process.next_live;
        s.process.next_live = nullptr;
        --count;
        return;
      }
    }
  }
};

LiveChildren& live() noexcept { return util::made_once<LiveChildren>(); }

// The start gate (a type of its own, so that it is its own object).
struct StartGate {
  std::shared_mutex lock;
};

std::shared_mutex& gate() noexcept { return util::made_once<StartGate>().lock; }

// What the reap reported the child used (Linux gives the peak resident
// size in KiB, the BSDs and macOS in bytes).
ResourceUsage usage_of(const rusage& ru) noexcept {
  ResourceUsage u;
  u.user_time =
      std::chrono::seconds(ru.ru_utime.tv_sec) + std::chrono::microseconds(ru.ru_utime.tv_usec);
  u.system_time =
      std::chrono::seconds(ru.ru_stime.tv_sec) + std::chrono::microseconds(ru.ru_stime.tv_usec);
#if defined(__APPLE__)
  u.peak_resident_bytes = static_cast<std::uint64_t>(ru.ru_maxrss);
#else
  u.peak_resident_bytes = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
#endif
  return u;
}

void record(PopenState& s, ExitStatus status, const rusage* ru = nullptr) noexcept {
  s.process.child_reaped = true;
  s.process.exit_status = status;
  if (ru != nullptr) s.process.usage = usage_of(*ru);
  s.process.status_lost = !status.known();
  s.process.return_code = status.returncode();
  s.process.pidfd.close();  // of no use once the child is gone
  forget_child(s);
}

// Sleeps for `nap`, at most until `deadline`; false once it has passed.
bool nap_until(std::chrono::nanoseconds nap, std::optional<Clock::time_point> deadline) {
  auto now = Clock::now();
  if (deadline) {
    if (now >= *deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
    if (left < nap) nap = left;
  }
  timespec ts{static_cast<time_t>(nap.count() / 1000000000),
              static_cast<long>(nap.count() % 1000000000)};
  nanosleep(&ts, nullptr);  // an interruption only makes the look earlier
  return true;
}

// Whether the pid is still this Popen's child: no later start of ours was
// given it, and it is a child of this process that nobody has reaped (a
// zombie counts). A system that refuses the look is taken at its word.
bool pid_still_ours(const PopenState& s) noexcept {
  if (s.process.pid_taken.load(std::memory_order_acquire)) return false;
  siginfo_t info{};
  int r = 0;
  do {
    r = waitid(P_PID, static_cast<id_t>(s.process.child_pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r == -1 && errno == EINTR);
  return r == 0 || errno != ECHILD;
}

#if SUBPROCESS_HAVE_PIDFD
constexpr auto kPidfdType = static_cast<idtype_t>(3);  // P_PIDFD (Linux 5.4)

// Cleared at the first refusal (an older kernel, a seccomp filter): the
// pid path serves that call and every later one.
std::atomic<bool> waitid_pidfd_usable{true};
std::atomic<bool> pidfd_signal_usable{true};

bool refused(int err) noexcept { return err == ENOSYS || err == EINVAL || err == EPERM; }

std::optional<ExitStatus> status_from_info(const siginfo_t& info) noexcept {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus::exited_with(info.si_status);
    case CLD_KILLED:
      return ExitStatus::killed_by(info.si_status, false);
    case CLD_DUMPED:
      return ExitStatus::killed_by(info.si_status, true);
    default:
      return std::nullopt;  // a tracer's trap or a stop: not an end
  }
}

// Whether the pidfd still names a child of ours that nobody has reaped: 1
// yes, 0 no, -1 when waitid cannot tell through a pidfd here.
int pidfd_still_ours(int pidfd) noexcept {
  if (!waitid_pidfd_usable.load(std::memory_order_relaxed)) return -1;
  siginfo_t info{};
  int r = 0;
  do {
    r = waitid(kPidfdType, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r == -1 && errno == EINTR);
  if (r == 0) return 1;
  if (refused(errno)) {
    waitid_pidfd_usable.store(false, std::memory_order_relaxed);
    return -1;
  }
  return 0;
}

// Cleared when pidfd_open is refused: no pidfd is set aside from then on.
std::atomic<bool> pidfd_open_usable{true};

// The pidfd's inode where pidfds have one inode per process, else 0.
std::uint64_t pidfd_inode(int pidfd) noexcept {
  constexpr decltype(statfs::f_type) kPidfsMagic = 0x50494446;  // "PIDF"
  static const bool per_process = [pidfd] {
    struct statfs fs {};
    return fstatfs(pidfd, &fs) == 0 && fs.f_type == kPidfsMagic;
  }();
  struct stat st {};
  if (!per_process || fstat(pidfd, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}
#endif

// A pidfd set aside, opened again for the call that needs it. The pid is
// the child's while it is unreaped (a zombie holds it); one reaped by
// somebody else may have been given to another process, which the new
// pidfd's inode tells.
void pidfd_back(PopenState& s) noexcept {
#if SUBPROCESS_HAVE_PIDFD
  const std::uint64_t inode = s.process.pidfd_aside;
  if (inode == 0) return;
  s.process.pidfd_aside = 0;
  if (s.process.child_reaped) return;
  long fd = syscall(SYS_pidfd_open, s.process.child_pid, 0);
  if (fd < 0) {
    if (errno == ESRCH || errno == EINVAL) {
      // No such process, or the pid is now another process's thread: the
      // child was reaped by somebody else.
      record(s, ExitStatus());
    } else if (errno == ENOSYS || errno == EPERM) {
      pidfd_open_usable.store(false, std::memory_order_relaxed);
    }
    return;  // no descriptor to be had: waits and signals go by pid
  }
  s.process.pidfd.reset(static_cast<int>(fd));
  if (pidfd_inode(s.process.pidfd.get()) != inode) record(s, ExitStatus());
#else
  (void)s;
#endif
}

// The pid path of reap(): a blocking reap first waits without reaping, then
// reaps with the start gate held, so that a pid given to another start of
// ours in between is never reaped as this child.
bool reap_by_pid(PopenState& s, bool block) {
  for (;;) {
    if (block && !s.process.pid_taken.load(std::memory_order_acquire)) {
      // A pidfd tells when this very child ends, whatever its pid names by
      // then; without one, the pid is waited on without reaping.
      int r = 0;
      if (s.process.pidfd) {
        pollfd p{s.process.pidfd.get(), POLLIN, 0};
        do {
          r = ::poll(&p, 1, -1);
        } while (r == -1 && errno == EINTR);
      } else {
        siginfo_t info{};
        do {
          r = waitid(P_PID, static_cast<id_t>(s.process.child_pid), &info, WEXITED | WNOWAIT);
        } while (r == -1 && errno == EINTR);
      }
      if (r == -1 && errno != ECHILD && errno != ENOSYS) throw OSError("waitpid failed", errno);
    }
    {
      std::unique_lock<std::shared_mutex> gate(start_gate());
      if (s.process.pid_taken.load(std::memory_order_acquire)) {
        record(s, ExitStatus());  // somebody else reaped it; the pid is another child now
        return true;
      }
      int status = 0;
      int ret = 0;
      rusage ru{};
      do {
#if SUBPROCESS_HAVE_WAIT4
        ret = wait4(s.process.child_pid, &status, WNOHANG, &ru);
#else
        ret = waitpid(s.process.child_pid, &status, WNOHANG);
#endif
      } while (ret == -1 && errno == EINTR);
      if (ret == -1) {
        // Somebody else reaped it (SIGCHLD ignored, a handler or another
        // thread calling waitpid(-1)): its status is gone.
        if (errno != ECHILD) throw OSError("waitpid failed", errno);
        record(s, ExitStatus());
        return true;
      }
      if (ret == s.process.child_pid) {
        if (std::optional<ExitStatus> ended = status_from_word(status)) {
          record(s, *ended, SUBPROCESS_HAVE_WAIT4 ? &ru : nullptr);
          return true;
        }
      }
    }
    if (!block) return false;
  }
}

// The pid path of signal_child(): with the start gate held, so that the
// look and the signal see the same process.
bool signal_by_pid(PopenState& s, int sig) {
  std::unique_lock<std::shared_mutex> gate(start_gate());
  if (!pid_still_ours(s)) {
    record(s, ExitStatus());
    return false;
  }
  if (::kill(s.process.child_pid, sig) == 0) return true;
  if (errno == ESRCH) return false;
  throw OSError("kill failed", errno);
}

}  // namespace

PopenState::~PopenState() {
  // A contained tree does not outlive its Popen: what is left of it is
  // killed (the child too, wherever it went), the child reaped, and the
  // cgroup removed once it is empty. A tree the caller may no longer
  // signal (it dropped its privileges) is given up after the same bound.
  if (process.cgroup) {
    try {
      const Clock::time_point bound = Clock::now() + std::chrono::seconds(1);
      if (tree_running(*this)) signal_tree(*this, SIGKILL);
      wait_tree(*this, bound);
    } catch (...) {  // nothing more can be done for this tree
    }
  }
  forget_child(*this);
}

std::optional<ExitStatus> status_from_word(int status) noexcept {
  if (WIFEXITED(status)) return ExitStatus::exited_with(WEXITSTATUS(status));
#ifdef WCOREDUMP  // not POSIX, but where every system of ours has it
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status), WCOREDUMP(status) != 0);
#else
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status), false);
#endif
  return std::nullopt;  // stopped or continued: not an end
}

namespace {

// A fork of the caller's own (a pre-fork server's worker, a harness) may
// come while another thread holds one of the library's locks: the fork
// waits until none is held (the forking thread takes them all), and the
// forked copy starts with them free and an empty table, since none of the
// parent's children is its own. The
// library's own fork (the portable start, with the gate held) is let by.
thread_local bool own_fork = false;

void before_fork() noexcept {
  if (own_fork) return;
  gate().lock();
  util::fork_lock().lock();
  live().lock.lock();
}

void after_fork_in_parent() noexcept {
  if (own_fork) return;
  live().lock.unlock();
  util::fork_lock().unlock();
  gate().unlock();
}

// A lock the forking thread took, made again in the forked copy: unlocking
// it there would not do (the C library knows a writer by its thread id,
// which the copy's thread does not share). What the old one held is let go
// of, never destroyed.
template <typename Lock>
void renew(Lock& lock) noexcept {
#if defined(SUBPROCESS_TSAN_INTERFACE)
  // The thread sanitizer keeps its own record of the lock: it is told of
  // the release, or it would take the new lock for the old, held one.
  __tsan_mutex_pre_unlock(&lock, 0);
  __tsan_mutex_post_unlock(&lock, 0);
#endif
  new (&lock) Lock;
}

void after_fork_in_child() noexcept {
  if (own_fork) return;
  // The forked copy has one thread, the one that took the locks; its table
  // of live children starts empty (the buckets keep their room: nothing is
  // allocated here).
  LiveChildren& t = live();
  t.buckets.clear();
  t.count = 0;
  t.promised = 0;
  renew(t.lock);
  renew(util::fork_lock());
  renew(gate());
}

// The handlers, set once, after the locks they take exist.
struct ForkHandlers {
  ForkHandlers() noexcept {
    (void)gate();
    (void)live();
    (void)util::fork_lock();
    // No memory for the handlers: forks of the caller's go unguarded.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  }
};

}  // namespace

std::shared_mutex& start_gate() noexcept {
  (void)util::made_once<ForkHandlers>();
  return gate();
}

void forking_a_child(bool yes) noexcept { own_fork = yes; }

void reserve_registration() {
  LiveChildren& t = live();
  std::lock_guard<std::mutex> hold(t.lock);
  const std::size_t need = t.count + t.promised + 1;
  if (t.buckets.size() < need) {
    std::vector<PopenState*> grown(need * 2 < 64 ? 64 : need * 2, nullptr);  // may throw
    std::vector<PopenState*> old;
    old.swap(t.buckets);
    t.buckets.swap(grown);
    for (PopenState* chain : old) {
      while (chain != nullptr) {
        PopenState* next = chain->process.next_live;
        PopenState*& b = t.bucket(chain->process.child_pid);
        chain->process.next_live = b;
        b = chain;
        chain = next;
      }
    }
  }
  ++t.promised;
}

void cancel_registration() noexcept {
  LiveChildren& t = live();
  std::lock_guard<std::mutex> hold(t.lock);
  --t.promised;
}

void register_child(PopenState& s, int given) noexcept {
  {
    LiveChildren& t = live();
    std::lock_guard<std::mutex> hold(t.lock);
    --t.promised;
    PopenState*& b = t.bucket(s.process.child_pid);
    for (PopenState* other = b; other != nullptr; other = other->process.next_live) {
      if (other->process.child_pid != s.process.child_pid) continue;
      // That Popen's child was reaped behind the library's back and the
      // kernel gave its pid to this one.
      other->process.pid_taken.store(true, std::memory_order_release);
      t.unlink(*other);
      other->process.registered.store(false, std::memory_order_release);
      break;
    }
    s.process.next_live = b;
    b = &s;
    ++t.count;
    s.process.registered.store(true, std::memory_order_release);
  }
#if SUBPROCESS_HAVE_PIDFD
  if (given != -1) {
    s.process.pidfd.reset(given);
    return;
  }
  // pidfd_open makes it close-on-exec. The child is not reaped by us, so
  // the pid is ours unless somebody else reaped it already: checked once.
  long fd = syscall(SYS_pidfd_open, s.process.child_pid, 0);
  if (fd < 0) return;  // an old kernel or a filter: waits and signals go by pid
  s.process.pidfd.reset(static_cast<int>(fd));
  int ours = pidfd_still_ours(s.process.pidfd.get());
  if (ours == 0 || (ours == -1 && !pid_still_ours(s))) record(s, ExitStatus());
#else
  (void)given;
#endif
}

void set_pidfd_aside(PopenState& s) noexcept {
#if SUBPROCESS_HAVE_PIDFD
  if (!s.process.pidfd || s.process.child_reaped ||
      !pidfd_open_usable.load(std::memory_order_relaxed)) {
    return;
  }
  const std::uint64_t inode = pidfd_inode(s.process.pidfd.get());
  if (inode == 0) return;
  s.process.pidfd.close();
  s.process.pidfd_aside = inode;
#else
  (void)s;
#endif
}

void forget_child(PopenState& s) noexcept {
  if (!s.process.registered.load(std::memory_order_acquire)) return;  // forgotten already
  LiveChildren& t = live();
  std::lock_guard<std::mutex> hold(t.lock);
  // Looked at again under the lock: a later start may have unlisted it.
  if (!s.process.registered.load(std::memory_order_relaxed)) return;
  t.unlink(s);
  s.process.registered.store(false, std::memory_order_relaxed);
}

bool reap(PopenState& s, bool block) {
  pidfd_back(s);  // may find it reaped by somebody else
  if (s.process.child_reaped) return true;
#if SUBPROCESS_HAVE_PIDFD
  if (s.process.pidfd && waitid_pidfd_usable.load(std::memory_order_relaxed)) {
    for (;;) {
      siginfo_t info{};
      rusage ru{};
      long r = 0;
      do {
        // The system call itself: the C library's waitid drops the usage.
        r = syscall(SYS_waitid, kPidfdType, s.process.pidfd.get(), &info,
                    WEXITED | (block ? 0 : WNOHANG), &ru);
      } while (r == -1 && errno == EINTR);
      if (r == -1) {
        if (refused(errno)) {
          waitid_pidfd_usable.store(false, std::memory_order_relaxed);
          break;  // this call and every later one go by pid
        }
        // Somebody else reaped it (SIGCHLD ignored, a handler or another
        // thread calling waitpid(-1)): its status is gone.
        if (errno != ECHILD) throw OSError("waitpid failed", errno);
        record(s, ExitStatus());
        return true;
      }
      if (info.si_pid == 0) return false;  // still running
      if (std::optional<ExitStatus> ended = status_from_info(info)) {
        record(s, *ended, &ru);
        return true;
      }
      if (!block) return false;  // stopped: it has not ended
    }
  }
#endif
  return reap_by_pid(s, block);
}

bool reap_by(PopenState& s, Clock::time_point deadline) {
  // Where there is no pidfd to sleep on, look between sleeps that grow from
  // 50 us by half each time to 50 ms: a short child is seen soon, a long
  // one costs about twenty looks a second (and is seen 50 ms late at most).
  std::chrono::nanoseconds step = std::chrono::microseconds(50);
  constexpr std::chrono::nanoseconds kLongestStep = std::chrono::milliseconds(50);
  for (;;) {
    if (reap(s, false)) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (s.process.pidfd) {
      pollfd p{s.process.pidfd.get(), POLLIN, 0};
      if (util::poll_for(&p, 1, static_cast<std::int64_t>(left.count())) == -1 && errno != EINTR) {
        throw OSError("waitpid failed", errno);
      }
      continue;
    }
    nap_until(step, deadline);
    if (step < kLongestStep) step = step * 3 / 2 < kLongestStep ? step * 3 / 2 : kLongestStep;
  }
}

int exit_fd(const PopenState& s) noexcept { return s.process.pidfd.get(); }

bool signal_child(PopenState& s, int sig) {
  pidfd_back(s);  // may find it reaped by somebody else
  if (!s.process.child_started || s.process.child_reaped) return false;
#if SUBPROCESS_HAVE_PIDFD
  if (s.process.pidfd && pidfd_signal_usable.load(std::memory_order_relaxed)) {
    if (syscall(SYS_pidfd_send_signal, s.process.pidfd.get(), sig, nullptr, 0) == 0) return true;
    if (errno == ESRCH) return false;  // it has ended (a zombie) or was reaped elsewhere
    if (errno == ENOSYS) {
      pidfd_signal_usable.store(false, std::memory_order_relaxed);
    } else if (errno == EPERM || errno == EINVAL) {
      // A real refusal, or a filter's: the pid path tells which. A
      // signal that goes through by pid means the call is filtered.
      bool sent = signal_by_pid(s, sig);
      if (sent) pidfd_signal_usable.store(false, std::memory_order_relaxed);
      return sent;
    } else {
      throw OSError("kill failed", errno);
    }
  }
#endif
  return signal_by_pid(s, sig);
}

bool signal_group(PopenState& s, int sig) {
  pidfd_back(s);  // may find it reaped by somebody else
  if (!s.process.child_started || s.process.child_reaped || s.process.child_pgid <= 0) return false;
  // While the child is ours and unreaped, even as a zombie, the group it
  // leads cannot be given to anyone else. Where its pidfd cannot tell, the
  // pid is looked at with the start gate held across the signal.
  std::unique_lock<std::shared_mutex> gate(start_gate(), std::defer_lock);
#if SUBPROCESS_HAVE_PIDFD
  int ours = s.process.pidfd ? pidfd_still_ours(s.process.pidfd.get()) : -1;
  if (ours == 0) return false;
#else
  int ours = -1;
#endif
  if (ours == -1) {
    gate.lock();
    if (!pid_still_ours(s)) {
      record(s, ExitStatus());
      return false;
    }
  }
  if (killpg(s.process.child_pgid, sig) == 0) return true;
  if (errno == ESRCH) return false;
  throw OSError("kill failed", errno);
}

void end_and_reap(PopenState& s) noexcept {
  s.streams.cleanup_fds();
  if (!s.process.child_started || s.process.child_reaped) return;
  try {
    signal_tree(s, SIGKILL);
    reap(s, true);
  } catch (...) {  // nothing more can be done for this child
  }
}

namespace {

// The group the child led, once the child is reaped: its id stays the
// group's, and is given to no new process, until its last member is gone.
bool group_left(const PopenState& s) noexcept {
  if (!s.leads_group() || s.process.child_pgid <= 0) return false;
  return killpg(s.process.child_pgid, 0) == 0 || errno == EPERM;
}

bool signal_group_left(PopenState& s, int sig) {
  if (!s.leads_group() || s.process.child_pgid <= 0) return false;
  if (killpg(s.process.child_pgid, sig) == 0) return true;
  if (errno == ESRCH || errno == EPERM) return false;
  throw OSError("kill failed", errno);
}

}  // namespace

bool signal_tree(PopenState& s, int sig) {
  bool sent = false;
  bool child_reached = false;
  if (s.process.cgroup) {
    // Each process of the cgroup and the cgroups nested in it gets the
    // signal once; the child itself too when it has moved to another
    // cgroup (as a service manager's scope moves a process).
    sent = s.process.cgroup->signal_all(sig, s.process.child_reaped ? -1 : s.process.child_pid,
                                        &child_reached);
    if (child_reached && sig != SIGKILL) return sent;
  }
  if (s.process.child_reaped) return signal_group_left(s, sig) || sent;
  bool to_group = s.leads_group() && signal_group(s, sig);
  sent = to_group || sent;
  // SIGKILL always reaches the child itself too, so a leader that left its
  // group is not missed.
  if (!to_group || sig == SIGKILL) sent = signal_child(s, sig) || sent;
  return sent;
}

TreeUsage tree_usage(const PopenState& s) {
  return s.process.cgroup ? s.process.cgroup->usage() : TreeUsage{};
}

bool tree_running(const PopenState& s) noexcept {
  if (!s.process.child_started) return false;
  if (!s.process.child_reaped) return true;
  if (s.process.cgroup) return s.process.cgroup->populated();
  return group_left(s);
}

bool wait_tree(PopenState& s, std::optional<Clock::time_point> deadline) {
  if (!s.process.child_started) return true;
  if (deadline) {
    if (!reap_by(s, *deadline)) return false;
  } else {
    reap(s, true);
  }
  Cgroup* g = s.process.cgroup.get();
  if (g == nullptr) return true;
  // cgroup.events wakes poll() whenever it changes after the last read, but
  // the kernel holds back a change that follows another within about 10 ms:
  // the first looks are a millisecond apart, so an empty tree is seen at once.
  std::int64_t slice = 1000000;
  while (g->populated()) {
    std::int64_t ns = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      ns = static_cast<std::int64_t>(left.count());
    }
    if (slice > 0 && (ns == -1 || slice < ns)) ns = slice;
    slice = slice >= 16000000 ? -1 : slice * 2;
    pollfd p{g->events_fd(), POLLPRI, 0};
    if (util::poll_for(&p, 1, ns) == -1 && errno != EINTR) throw OSError("waitpid failed", errno);
  }
  g->remove();
  return true;
}

bool settle_tree(PopenState& s, std::optional<Clock::time_point> deadline) {
  if (!wait_tree(s, deadline)) return false;
  if (s.process.cgroup || !s.process.child_started) return true;
  // A group left behind by its leader has no descriptor to sleep on: it is
  // looked at between naps that grow to 10 ms.
  std::chrono::nanoseconds nap = std::chrono::microseconds(100);
  while (group_left(s)) {
    if (!nap_until(nap, deadline)) return false;
    if (nap < std::chrono::milliseconds(10)) nap *= 2;
  }
  return true;
}

}  // namespace subprocess::detail
