// The parent's side of starting a child: the child's plan, the start itself
// (a clone that shares memory until the exec where the system has one, fork
// otherwise) and the start-up report.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "child.hpp"
#include "config.h"
#include "subprocess/subprocess.hpp"
#include "util.hpp"

#if SUBPROCESS_HAVE_CLONE_VFORK
#include <sched.h>
#include <sys/mman.h>
#endif

extern char** environ;

namespace subprocess {

namespace {

// The child's environment when an `environment` option asks for one: the
// parent's, with each variable set as setenv(name, value, 1) would, in
// ascending name order.
struct EnvBlock {
  std::vector<std::string> entries;
  std::vector<char*> ptrs;

  explicit EnvBlock(const std::map<std::string, std::string>& vars) {
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
    for (const auto& var : vars) {
      std::string name(var.first.c_str());  // as setenv sees it
      if (name.empty() || name.find('=') != std::string::npos) continue;  // setenv refuses
      std::string entry = name + "=" + var.second.c_str();
      bool replaced = false;
      for (auto& e : entries) {
        if (e.compare(0, name.size() + 1, entry, 0, name.size() + 1) == 0) {
          e = entry;
          replaced = true;
          break;
        }
      }
      if (!replaced) entries.push_back(std::move(entry));
    }
    ptrs.reserve(entries.size() + 1);
    for (auto& e : entries) ptrs.push_back(e.data());
    ptrs.push_back(nullptr);
  }
};

const char* step_text(std::int32_t step) {
  switch (step) {
    case detail::kStepDup2: return "dup2 failed";
    case detail::kStepSysconf: return "sysconf failed";
    case detail::kStepChdir: return "chdir failed";
    default: return "execve failed";
  }
}

// The message of a failed start from what the report pipe delivered.
std::string report_message(const char* buf, int n) {
  if (n == static_cast<int>(sizeof(detail::ChildReport))) {
    detail::ChildReport report;
    std::memcpy(&report, buf, sizeof report);
    return OSError(step_text(report.step), report.error).what();
  }
  if (n <= 0) return std::string();
  return std::string(buf, strnlen(buf, static_cast<std::size_t>(n)));
}

#if SUBPROCESS_HAVE_CLONE_VFORK
// A stack for children that share the parent's memory, one per thread (the
// calling thread is suspended while its child uses it), with a guard page.
class ChildStack {
 public:
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) munmap(base_, kSize + guard_);
  }

  void* top() noexcept {
    if (base_ == nullptr) {
      guard_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      void* p = mmap(nullptr, kSize + guard_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      mprotect(p, guard_, PROT_NONE);
      base_ = static_cast<char*>(p);
    }
    return base_ + kSize + guard_;
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  char* base_ = nullptr;
  std::size_t guard_ = 0;
};

thread_local ChildStack child_stack;
#endif

// Starts the child on `plan`: its pid in the parent, -1 with errno on
// failure. Only the fork form returns in the child, with 0.
int start_child(detail::ChildPlan& plan) {
#if SUBPROCESS_HAVE_CLONE_VFORK
  // The parent stays suspended until the child has exec'd or exited, and no
  // page table is copied, so the start costs the same in a large program.
  if (void* stack = child_stack.top()) {
    return clone(detail::child_entry, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
#else
  (void)plan;  // the forked child finds it on its copy of our stack
#endif
  return fork();
}

}  // namespace

void Popen::execute_process() {
  if (arg_list.empty()) {
    // Nothing to run: refuse before anything starts, as exec would refuse "".
    streams.cleanup_fds();
    throw CalledProcessError(OSError("execve failed", ENOENT).what());
  }
  std::pair<int, int> report;
  try {
    report = util::pipe_cloexec();
  } catch (...) {
    streams.cleanup_fds();
    throw;
  }
  if (exe_path.empty()) exe_path = arg_list.front();

  detail::ChildPlan plan;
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
    plan.close_fds = close_other_fds;
    if (close_other_fds) {
      long n = sysconf(_SC_OPEN_MAX);
      plan.open_max = n > INT_MAX ? INT_MAX : static_cast<int>(n);
      plan.open_max_error = errno;
    }
    plan.work_dir = work_dir.empty() ? nullptr : work_dir.c_str();
    plan.file = exe_path.c_str();
    plan.argv = arg_ptrs.data();
    if (!env_vars.empty()) env = std::make_unique<EnvBlock>(env_vars);
    plan.envp = env ? env->ptrs.data() : environ;
    if (exe_path.find('/') == std::string::npos) {
      auto it = env_vars.find("PATH");
      const char* path = it != env_vars.end() ? it->second.c_str() : getenv("PATH");
      search_path = path != nullptr ? path : "/bin:/usr/bin";
      plan.search_path = search_path.c_str();
    }
    // The parent's stream handles exist before the start, so nothing can
    // fail once the child runs.
    streams.setup_comm_channels();
  } catch (...) {
    close(report.first);
    close(report.second);
    streams.cleanup_fds();
    throw;
  }

  // No signal handler may run in a child that shares our memory; the child
  // restores this mask just before the exec.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
  int pid = start_child(plan);
  int start_errno = errno;
  if (pid == 0) detail::Child(&plan).execute_child();  // fork form only
  pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);

  child_pid = pid;
  if (pid < 0) {
    close(report.first);
    close(report.second);
    streams.cleanup_fds();
    throw OSError("fork failed", start_errno);
  }
  child_started = true;
  close(report.second);
  streams.close_child_fds();

  // The pipe always closes (at the exec or the child's exit), so an
  // interrupted read is simply resumed: giving up would take a child that
  // did start for one that failed, and wait for it forever.
  char buf[1024] = {};
  int n = 0;
  do {
    n = util::read_atmost_n(report.first, buf, sizeof buf);
  } while (n == -1 && errno == EINTR);
  close(report.first);
  if (n != 0) {
    std::string message = report_message(buf, n);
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
