// The parent's side of starting a child: the child's plan, the start itself
// (a clone that shares memory until the exec where the system has one, fork
// otherwise) and the start-up report.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include "child.hpp"
#include "config.h"
#include "subprocess/subprocess.hpp"
#include "util.hpp"

#if SUBPROCESS_HAVE_CLONE_VFORK
#include <atomic>

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace subprocess {

namespace {

// The child's environment when an `environment` option asks for one: the
// parent's, with each variable set as setenv(name, value, 1) would, in
// ascending name order. One lookup per variable: a parent with tens of
// thousands of variables pays for each once.
struct EnvBlock {
  std::vector<std::string> entries;
  std::vector<char*> ptrs;

  explicit EnvBlock(const std::map<std::string, std::string>& vars) {
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    // Where each name is first defined, as setenv finds it.
    std::unordered_map<std::string_view, std::size_t> where;
    where.reserve(entries.size() + vars.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string_view entry(entries[i]);
      std::size_t eq = entry.find('=');
      if (eq != std::string_view::npos) where.emplace(entry.substr(0, eq), i);
    }
    std::vector<std::string> added;
    for (const auto& [name, value] : vars) {
      if (name.empty() || name.find('=') != std::string::npos) continue;  // setenv refuses
      std::string entry;
      entry.reserve(name.size() + 1 + value.size());
      entry.append(name).append(1, '=').append(value);
      auto it = where.find(name);
      if (it != where.end()) {
        // The key views the old entry's text: keep the map consistent by
        // dropping it before the entry changes.
        std::size_t i = it->second;
        where.erase(it);
        entries[i] = std::move(entry);
      } else {
        added.push_back(std::move(entry));
      }
    }
    where.clear();  // its keys view entries that may move now
    for (auto& e : added) entries.push_back(std::move(e));
    ptrs.reserve(entries.size() + 1);
    for (auto& e : entries) ptrs.push_back(e.data());
    ptrs.push_back(nullptr);
  }
};

// What the child is given must reach it whole: a C string ends at its first
// zero byte, so an argument, a name or a value holding one would be cut
// short without a word. Throws OSError "embedded null byte in ...".
void refuse_embedded_nul(const std::vector<std::string>& args, const std::string& exe,
                         const std::string& dir, const std::map<std::string, std::string>& vars) {
  auto refuse = [](const std::string& where) {
    throw OSError("embedded null byte in " + where, EINVAL);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) refuse("argument " + std::to_string(i));
  }
  if (exe.find('\0') != std::string::npos) refuse("executable");
  if (dir.find('\0') != std::string::npos) refuse("cwd");
  for (const auto& [name, value] : vars) {
    if (name.find('\0') != std::string::npos) refuse("an environment name");
    if (value.find('\0') != std::string::npos) refuse("the environment value of " + name);
  }
}

const char* step_text(std::int32_t step) {
  switch (step) {
    case detail::kStepDup2:
      return "dup2 failed";
    case detail::kStepSysconf:
      return "sysconf failed";
    case detail::kStepChdir:
      return "chdir failed";
    default:
      return "execve failed";
  }
}

std::string report_message(const detail::ChildReport& report) {
  return OSError(step_text(report.step), report.error).what();
}

// The message of a failed start from what the report pipe delivered.
std::string report_message(const char* buf, int n) {
  if (n == static_cast<int>(sizeof(detail::ChildReport))) {
    detail::ChildReport report;
    std::memcpy(&report, buf, sizeof report);
    return report_message(report);
  }
  if (n <= 0) return std::string();
  return std::string(buf, strnlen(buf, static_cast<std::size_t>(n)));
}

#if SUBPROCESS_HAVE_CLONE_VFORK
// A stack for children that share the parent's memory, one per thread (the
// calling thread is suspended while its child uses it), with a guard page.
class ChildStack {
 public:
  static constexpr std::size_t kSize = std::size_t{64} * 1024;

  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) munmap(base_, kSize + guard_);
  }

  // The lowest usable address, or null when no memory is left.
  char* base() noexcept {
    if (base_ == nullptr) {
      guard_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      void* p = mmap(nullptr, kSize + guard_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      mprotect(p, guard_, PROT_NONE);
      base_ = static_cast<char*>(p);
    }
    return base_ + guard_;
  }

 private:
  char* base_ = nullptr;
  std::size_t guard_ = 0;
};

thread_local ChildStack child_stack;

#if SUBPROCESS_HAVE_CLONE3_X86_64
// clone3's arguments (the kernel's struct clone_args, first version).
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
};
constexpr std::uint64_t kCloneClearSighand = 0x100000000ULL;

// Whether clone3 with CLONE_CLEAR_SIGHAND is there (Linux 5.5 and later, and
// not refused by a seccomp filter); cleared at the first refusal.
std::atomic<bool> clone3_usable{true};

// clone3 on a stack of our own. The child starts on that stack right after
// the system call, so it must not return through any frame of ours: it
// calls fn(arg) there and exits with its result. Returns the pid or -errno.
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

// Starts a child that shares our memory; this thread stays suspended until
// the child has exec'd or exited, so a failure is in `plan.report` when this
// returns. Nothing is copied, so the cost does not grow with the parent.
// Returns the pid, or -1 with the error in `err`.
int start_shared(detail::ChildPlan& plan, int& err) {
  char* stack = child_stack.base();
  if (stack == nullptr) {
    err = ENOMEM;
    return -1;
  }
#if SUBPROCESS_HAVE_CLONE3_X86_64
  if (clone3_usable.load(std::memory_order_relaxed)) {
    // The kernel resets the handled signals in the child, so no handler of
    // ours can run there and the signal mask need not change at all.
    plan.reset_handlers = false;
    plan.restore_mask = false;
    CloneArgs args{};
    args.flags = CLONE_VM | CLONE_VFORK | kCloneClearSighand;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<std::uint64_t>(stack);
    args.stack_size = ChildStack::kSize;
    long ret = clone3_on_stack(&args, detail::child_entry, &plan);
    if (ret >= 0) return static_cast<int>(ret);
    if (ret != -ENOSYS && ret != -EINVAL && ret != -EPERM) {
      err = static_cast<int>(-ret);
      return -1;
    }
    clone3_usable.store(false, std::memory_order_relaxed);
  }
#endif
  // No signal handler may run in a child that shares our memory: signals
  // stay blocked until the child has reset the handled ones to the default.
  plan.reset_handlers = true;
  plan.restore_mask = true;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
  int pid = clone(detail::child_entry, stack + ChildStack::kSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                  &plan);
  err = errno;
  pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);
  return pid;
}
#endif

// Where the system has no close_range, or refuses it, the child closes every
// number from 3 up to a bound found here. The soft descriptor limit is not
// enough: descriptors opened before it was lowered stay open above it. A
// listing of the process's descriptors tells the highest one; numbers opened
// after the listing are below the soft limit, which the bound also covers.
int highest_open_fd() noexcept {
  int highest = -1;
  for (const char* dir_name : {"/proc/self/fd", "/dev/fd"}) {
    DIR* dir = opendir(dir_name);
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > highest && fd <= INT_MAX) {
        highest = static_cast<int>(fd);
      }
    }
    closedir(dir);
    if (highest != -1) break;
  }
  return highest;
}

bool close_range_works() noexcept {
#if SUBPROCESS_HAVE_CLOSE_RANGE
  // An empty range closes nothing; an old kernel says ENOSYS.
  static const bool works = close_range(~0U, ~0U, 0) == 0;
  return works;
#else
  return false;
#endif
}

void close_loop_bound(detail::ChildPlan& plan) noexcept {
  errno = 0;
  long n = sysconf(_SC_OPEN_MAX);
  plan.open_max_error = errno;
  if (!close_range_works()) {
    int highest = highest_open_fd();
    if (highest != -1 && highest >= n) n = static_cast<long>(highest) + 1;
  }
  plan.open_max = n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

namespace util {

std::shared_mutex& fork_lock() noexcept {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace util

void Popen::execute_process() {
  // One start per Popen: a second one would run a child on descriptor
  // numbers that were closed after the first (and may name other files by
  // now), and lose the first child's status.
  if (start_attempted) {
    throw std::logic_error("start_process: this Popen has already started (or tried to start)");
  }
  start_attempted = true;
  try {
    refuse_embedded_nul(arg_list, exe_path, work_dir, env_vars);
  } catch (...) {
    streams.cleanup_fds();
    throw;
  }
  if (arg_list.empty()) {
    // Nothing to run: refuse before anything starts, as exec would refuse "".
    streams.cleanup_fds();
    throw CalledProcessError(OSError("execve failed", ENOENT).what());
  }
  // A start that shares our memory reports a failure in this slot; a forked
  // child through a close-on-exec pipe, which the exec closes unwritten.
  detail::ChildReport slot{0, 0};
  std::pair<int, int> report{-1, -1};
#if !SUBPROCESS_HAVE_CLONE_VFORK
  try {
    report = util::pipe_cloexec();
  } catch (...) {
    streams.cleanup_fds();
    throw;
  }
#endif
  auto close_report = [&report] {
    if (report.first != -1) close(report.first);
    if (report.second != -1) close(report.second);
    report = {-1, -1};
  };
  if (exe_path.empty()) exe_path = arg_list.front();

  detail::ChildPlan plan;
  std::vector<char*> shell_args;
  std::unique_ptr<EnvBlock> env;
  std::string search_path;
  try {
    plan.stdin_fd = streams.stdin_read_fd;
    plan.stdout_fd = streams.stdout_write_fd;
    plan.stderr_fd = streams.stderr_write_fd;
    plan.parent_fds[0] = streams.stdin_write_fd;
    plan.parent_fds[1] = streams.stdout_read_fd;
    plan.parent_fds[2] = streams.stderr_read_fd;
    plan.report_fd = report.second;
    plan.report = report.second == -1 ? &slot : nullptr;
    plan.close_fds = close_other_fds;
    if (close_other_fds) close_loop_bound(plan);
    plan.work_dir = work_dir.empty() ? nullptr : work_dir.c_str();
    plan.file = exe_path.c_str();
    plan.argv = arg_ptrs.data();
    shell_args.assign(arg_ptrs.size() + 1, nullptr);
    shell_args[0] = const_cast<char*>("/bin/sh");
    for (std::size_t i = 1; i + 1 < arg_ptrs.size(); ++i) shell_args[i + 1] = arg_ptrs[i];
    plan.shell_argv = shell_args.data();
    if (!env_vars.empty()) env = std::make_unique<EnvBlock>(env_vars);
    plan.envp = env ? env->ptrs.data() : environ;
    if (exe_path.find('/') == std::string::npos) {
      auto it = env_vars.find("PATH");
      // Reading the environment races only with a setenv on another thread,
      // which the C library's own exec functions cannot avoid either.
      const char* path = it != env_vars.end() ? it->second.c_str()
                                              : getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
      search_path = path != nullptr ? path : "/bin:/usr/bin";
      plan.search_path = search_path.c_str();
    }
    // The parent's stream handles exist before the start, so nothing can
    // fail once the child runs.
    streams.setup_comm_channels();
  } catch (...) {
    close_report();
    streams.cleanup_fds();
    throw;
  }

  int start_errno = 0;
#if SUBPROCESS_HAVE_CLONE_VFORK
  int pid = start_shared(plan, start_errno);
#else
  // No signal handler may run in the child before the exec: signals stay
  // blocked until it has reset the handled ones to the default.
  sigset_t all;
  sigfillset(&all);
  int pid = -1;
  {
    // Only needed where descriptors cannot be made close-on-exec atomically.
    std::unique_lock<std::shared_mutex> no_half_made_descriptors(util::fork_lock(),
                                                                 std::defer_lock);
    if (!SUBPROCESS_HAVE_PIPE2) no_half_made_descriptors.lock();
    pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
    pid = fork();
    start_errno = errno;
    if (pid == 0) detail::Child(&plan).execute_child();
    pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);
  }
#endif

  child_pid = pid;
  if (pid < 0) {
    close_report();
    streams.cleanup_fds();
    throw OSError("fork failed", start_errno);
  }
  child_started = true;
  streams.close_child_fds();

  std::string message;
  bool failed = false;
  if (report.first == -1) {
    failed = slot.step != 0;
    if (failed) message = report_message(slot);
  } else {
    close(report.second);
    report.second = -1;
    // The pipe always closes (at the exec or the child's exit), so an
    // interrupted read is simply resumed: giving up would take a child that
    // did start for one that failed, and wait for it forever.
    char buf[1024] = {};
    int n = 0;
    do {
      n = util::read_atmost_n(report.first, buf, sizeof buf);
    } while (n == -1 && errno == EINTR);
    close_report();
    failed = n != 0;
    if (failed) message = report_message(buf, n);
  }
  if (failed) {
    try {
      wait();
    } catch (...) {
      streams.cleanup_fds();
      throw;
    }
    streams.cleanup_fds();
    throw CalledProcessError(message);
  }
}

}  // namespace subprocess
