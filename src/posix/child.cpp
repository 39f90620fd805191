// Code that runs in a new child between the fork (or clone) and the exec.
//
// Everything here runs in a process that may share the parent's memory until
// the exec, and that inherited the state of every other thread's locks at the
// fork: only async-signal-safe calls, no allocation, no lock, no exception,
// and no write to anything but our own locals on the child's own stack. This
// file is compiled without exceptions and without sanitizer instrumentation.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

#include "child.hpp"
#include "config.h"
#include "fd.hpp"

#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#if SUBPROCESS_HAVE_CLONE_VFORK
#include <sys/syscall.h>
#endif
#if SUBPROCESS_HAVE_PDEATHSIG
#include <sys/prctl.h>
#endif

namespace subprocess::detail {

namespace {

std::size_t length_of(const char* s) noexcept {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Where a failure goes: the report pipe, or the slot of a suspended parent
// (the one write to the parent's memory, made just before the exit).
struct Reporter {
  int fd;
  ChildReport* slot;
};

[[noreturn]] void report_and_exit(const Reporter& to, ChildStep step, int err) noexcept {
  ChildReport report{step, err};
  if (to.slot != nullptr) {
    *to.slot = report;
  } else {
    util::write_n(to.fd, reinterpret_cast<const char*>(&report), sizeof report);
  }
  _exit(1);
}

// Places `source` on `target` (0, 1 or 2); a source already there only loses
// its close-on-exec flag, since dup2 onto itself would keep it.
bool place(int source, int target) noexcept {
  if (source == target) {
    util::set_clo_on_exec(source, false);
    return true;
  }
  if (source == -1) return true;
  return dup2(source, target) != -1;
}

// Closes every descriptor from 3 up but the passed ones and the report pipe
// (close-on-exec, so it stays open only until the exec).
void close_other_fds(const ChildPlan& plan, const Reporter& to) noexcept {
  int report_fd = to.fd;
#if SUBPROCESS_HAVE_CLOSE_RANGE
  // A call per gap between the numbers kept (ascending), whatever the
  // descriptor limit.
  bool done = true;
  unsigned low = 3;
  int next_pass = 0;
  bool report_kept = report_fd < 3;
  for (;;) {
    int keep = -1;
    if (next_pass < plan.pass_count) keep = plan.pass_to[next_pass];
    if (!report_kept && (keep == -1 || report_fd < keep)) keep = report_fd;
    if (keep == -1) break;
    if (keep == report_fd) {
      report_kept = true;
    } else {
      ++next_pass;
    }
    auto k = static_cast<unsigned>(keep);
    if (k > low && close_range(low, k - 1, 0) != 0) done = false;
    if (k + 1 > low) low = k + 1;
  }
  if (done && close_range(low, ~0U, 0) != 0) done = false;
  if (done) return;
#endif
  if (plan.open_max == -1) report_and_exit(to, kStepSysconf, plan.open_max_error);
  for (int fd = 3; fd < plan.open_max; ++fd) {
    if (fd != report_fd && !is_pass_target(plan, fd)) close(fd);
  }
}

// Runs a file that exec refused as not executable (no #! line) with the
// shell, as execvp does. The argument vector was sized and filled by the
// parent; slot 1, the file's path, is the child's own to write, like its stack.
void exec_shell(const char* path, const ChildPlan& plan) noexcept {
  if (plan.shell_argv == nullptr) return;
  plan.shell_argv[1] = const_cast<char*>(path);
  execve(plan.shell_argv[0], plan.shell_argv, plan.envp);
  errno = ENOEXEC;  // report the program's own refusal, not the shell's
}

// execvp's rules with the child's own environment: a name with a slash runs
// as it is; otherwise every PATH entry is tried (an empty entry meaning the
// current directory), EACCES is remembered and reported if nothing runs, and
// an error other than the ones that mean "not here" ends the search.
// Returns only on failure, with errno set.
void exec_program(const ChildPlan& plan) noexcept {
  if (plan.search_path == nullptr) {
    execve(plan.file, plan.argv, plan.envp);
    if (errno == ENOEXEC) exec_shell(plan.file, plan);
    return;
  }
  std::size_t file_len = length_of(plan.file);
  if (file_len == 0) {
    errno = ENOENT;
    return;
  }
  char path[PATH_MAX];
  if (file_len >= sizeof path) {
    errno = ENAMETOOLONG;
    return;
  }
  bool got_eacces = false;
  int last_error = ENOENT;
  const char* entry = plan.search_path;
  for (;;) {
    const char* end = entry;
    while (*end != '\0' && *end != ':') ++end;
    std::size_t dir_len = static_cast<std::size_t>(end - entry);
    if (dir_len + 1 + file_len < sizeof path) {
      std::size_t n = 0;
      for (; n < dir_len; ++n) path[n] = entry[n];
      if (dir_len != 0) path[n++] = '/';
      for (std::size_t k = 0; k <= file_len; ++k) path[n + k] = plan.file[k];
      execve(path, plan.argv, plan.envp);
      if (errno == ENOEXEC) exec_shell(path, plan);
      last_error = errno;
      switch (errno) {
        case EACCES:
          got_eacces = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return;
      }
    }
    if (*end == '\0') break;
    entry = end + 1;
  }
  errno = got_eacces ? EACCES : last_error;
}

// No handler of the parent may run in the child: it would run on memory the
// parent shares until the exec. Signals are blocked since the start; handled
// ones go back to the default before the caller's mask returns (the exec
// would reset them anyway; ignored signals stay ignored across it).
void reset_signal_handlers() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// The child's attributes, from the plan, in the documented order; the user
// last but for the death signal, which a change of user would clear. Where
// the child shares the parent's memory until the exec, the credentials are
// changed by the system calls themselves: the C library's setuid() and its
// kin tell every thread of the process to change too, and such a child
// would tell the parent's. A forked child has one thread: the C library's
// calls are right there.
void set_attributes(const ChildPlan& plan, const Reporter& to) noexcept {
  if (plan.set_mask) ::umask(plan.mask);
  for (int i = 0; i < plan.limit_count; ++i) {
    const ChildLimit& l = plan.limits[i];
    struct rlimit r {
      l.soft, l.hard
    };
    if (setrlimit(l.resource, &r) == -1) report_and_exit(to, kStepSetrlimit, errno);
  }
  if (plan.set_nice && setpriority(PRIO_PROCESS, 0, plan.nice_value) == -1) {
    report_and_exit(to, kStepSetpriority, errno);
  }
#if SUBPROCESS_HAVE_CLONE_VFORK
  // 32-bit x86 and Arm keep the old calls, which take 16-bit ids, under the
  // plain names; the calls for the full gid_t and uid_t have a suffix.
#ifdef SYS_setgroups32
  constexpr long kSetgroups = SYS_setgroups32, kSetgid = SYS_setgid32, kSetuid = SYS_setuid32;
#else
  constexpr long kSetgroups = SYS_setgroups, kSetgid = SYS_setgid, kSetuid = SYS_setuid;
#endif
  // Groups implied by a change of user or group that the caller may not
  // set: the change itself is refused next, and says why.
  if (plan.set_groups && syscall(kSetgroups, plan.group_count, plan.groups) == -1 &&
      !(plan.groups_implied && errno == EPERM)) {
    report_and_exit(to, kStepSetgroups, errno);
  }
  if (plan.set_gid && syscall(kSetgid, plan.gid) == -1) {
    report_and_exit(to, kStepSetgid, errno);
  }
  if (plan.set_uid && syscall(kSetuid, plan.uid) == -1) {
    report_and_exit(to, kStepSetuid, errno);
  }
#else
  if (plan.set_groups && setgroups(plan.group_count, plan.groups) == -1 &&
      !(plan.groups_implied && errno == EPERM)) {
    report_and_exit(to, kStepSetgroups, errno);
  }
  if (plan.set_gid && setgid(plan.gid) == -1) report_and_exit(to, kStepSetgid, errno);
  if (plan.set_uid && setuid(plan.uid) == -1) report_and_exit(to, kStepSetuid, errno);
#endif
#if SUBPROCESS_HAVE_PDEATHSIG
  if (plan.death_signal != 0) {
    if (prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(plan.death_signal), 0UL, 0UL, 0UL) ==
        -1) {
      report_and_exit(to, kStepPrctl, errno);
    }
    // The caller ended before the call: the signal it would have sent
    // comes now (it is delivered once the caller's mask is back).
    if (getppid() != plan.parent_pid) kill(getpid(), plan.death_signal);
  }
#endif
}

// Its own cgroup first ("0" moves the writer itself): whatever it starts
// from now on is in there too. Then a new session or process group, so that
// the child is in it before anything else can fail or run.
void join_cgroup_and_group(const ChildPlan& plan, const Reporter& to) noexcept {
  if (plan.cgroup_fd != -1 && write(plan.cgroup_fd, "0", 1) != 1) {
    report_and_exit(to, kStepCgroup, errno);
  }
  if (plan.new_session && setsid() == -1) report_and_exit(to, kStepSetsid, errno);
  if (plan.join_group && setpgid(0, plan.process_group) == -1) {
    report_and_exit(to, kStepSetpgid, errno);
  }
}

// Where the child's descriptors go. Each source goes onto its target with
// dup2, which also drops the close-on-exec flag there. No placement may
// overwrite a source still to be placed, so a source on a number that a
// placement writes is first moved above every target (to move_floor or
// more). For the standard streams a source on 0, 1 or 2 but not on its own
// target is always moved, and the number it leaves is closed afterwards
// unless a placement took it (in the parent it was free, so the child's
// stream of that number is closed too). Standard error may share standard
// output's descriptor: it follows the move. A passed descriptor is the
// caller's: the number it leaves stays as it is. All on the stack: nothing
// is allocated here.
class Placement {
 public:
  Placement(const ChildPlan& plan, const Reporter& to) noexcept
      : plan_(plan),
        to_(to),
        original_{plan.stdin_fd, plan.stdout_fd, plan.stderr_fd},
        sources_{plan.stdin_fd, plan.stdout_fd, plan.stderr_fd} {}

  void run() noexcept {
    move_passed_sources();
    move_standard_sources();
    for (int i = 0; i < plan_.pass_count; ++i) {
      if (!place(plan_.pass_work[i], plan_.pass_to[i])) report_and_exit(to_, kStepDup2, errno);
    }
    for (int target = 0; target < 3; ++target) {
      if (!place(sources_[target], target)) report_and_exit(to_, kStepDup2, errno);
    }
    close_standard_sources();
    close_passed_copies();
  }

 private:
  // Whether a placement writes this number.
  bool written(int fd) const noexcept {
    return (fd >= 0 && fd <= 2 && original_[fd] != -1 && original_[fd] != fd) ||
           is_pass_target(plan_, fd);
  }

  // A copy above every target (one copy for a source listed twice).
  int moved(int fd, const int* earlier_from, const int* earlier_work, int earlier) noexcept {
    for (int k = 0; k < earlier; ++k) {
      if (earlier_from[k] == fd && earlier_work[k] != fd) return earlier_work[k];
    }
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, plan_.move_floor);
    if (copy == -1) report_and_exit(to_, kStepDup2, errno);
    return copy;
  }

  void move_passed_sources() noexcept {
    for (int i = 0; i < plan_.pass_count; ++i) {
      const int fd = plan_.pass_from[i];
      plan_.pass_work[i] = fd;
      if (fd == plan_.pass_to[i] || !written(fd)) continue;
      plan_.pass_work[i] = moved(fd, plan_.pass_from, plan_.pass_work, i);
    }
  }

  void move_standard_sources() noexcept {
    for (int target = 0; target < 3; ++target) {
      const int fd = sources_[target];
      if (fd == -1 || fd == target || (fd > 2 && !is_pass_target(plan_, fd))) continue;
      sources_[target] = moved(fd, original_, sources_, target);
    }
  }

  // Closes the sources, each number once: the moved copies and the low
  // numbers they left that no placement took.
  void close_standard_sources() noexcept {
    for (int target = 0; target < 3; ++target) {
      const int low = original_[target];
      if (low >= 0 && low <= 2 && sources_[low] == -1) {
        bool shared = false;
        for (int other = 0; other < target; ++other) {
          if (original_[other] == low) shared = true;
        }
        if (!shared) close(low);
      }
      const int fd = sources_[target];
      if (fd <= 2) continue;
      bool seen = false;
      for (int other = 0; other < target; ++other) {
        if (sources_[other] == fd) seen = true;
      }
      if (!seen) close(fd);
    }
  }

  // The copies made of passed descriptors, each once.
  void close_passed_copies() noexcept {
    for (int i = 0; i < plan_.pass_count; ++i) {
      const int fd = plan_.pass_work[i];
      if (fd == plan_.pass_from[i]) continue;
      bool seen = false;
      for (int other = 0; other < i; ++other) {
        if (plan_.pass_work[other] == fd) seen = true;
      }
      if (!seen) close(fd);
    }
  }

  const ChildPlan& plan_;
  const Reporter& to_;
  const int original_[3];
  int sources_[3];
};

}  // namespace

void Child::execute_child() noexcept {
  const ChildPlan& plan = *plan_;
  // The parent put the report pipe where no placement writes.
  const Reporter to{plan.report_fd, plan.report};
  join_cgroup_and_group(plan, to);
  // The parent's ends, from the plan: the stream set itself lives in memory
  // this child may share with the parent, so it is never touched here.
  for (int fd : plan.parent_fds) {
    if (fd != -1) close(fd);
  }
  Placement(plan, to).run();
  // A terminal of its own, now on its standard stream, for the session the
  // child leads.
  if (plan.controlling_terminal != -1 && ioctl(plan.controlling_terminal, TIOCSCTTY, 0) == -1) {
    report_and_exit(to, kStepTerminal, errno);
  }
  if (plan.close_fds) close_other_fds(plan, to);
  if (plan.work_dir != nullptr && chdir(plan.work_dir) == -1) {
    report_and_exit(to, kStepChdir, errno);
  }
  set_attributes(plan, to);
  if (plan.reset_handlers) reset_signal_handlers();
  // The child has a single thread, so the process mask is the thread's.
  if (plan.restore_mask) {
    sigprocmask(SIG_SETMASK, &plan.parent_mask, nullptr);  // NOLINT(concurrency-mt-unsafe)
  }
  exec_program(plan);
  report_and_exit(to, kStepExec, errno);
}

int child_entry(void* plan) noexcept { Child(static_cast<const ChildPlan*>(plan)).execute_child(); }

#if SUBPROCESS_HAVE_CLONE3_X86_64
long clone3_on_stack(CloneArgs* args, int (*fn)(void*) noexcept, void* arg) noexcept {
  long ret = SYS_clone3;
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "mov %[fn], %%rax\n\t"
      "mov %[arg], %%rdi\n\t"
      "xor %%ebp, %%ebp\n\t"
      "call *%%rax\n\t"
      "mov %%eax, %%edi\n\t"
      "mov $60, %%eax\n\t"  // exit
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "+a"(ret)
      : "D"(args), "S"(sizeof(CloneArgs)), [fn] "r"(fn), [arg] "r"(arg)
      : "rcx", "r11", "rdx", "memory", "cc");
  return ret;
}
#endif

}  // namespace subprocess::detail
