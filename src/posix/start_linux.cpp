// The Linux start: a clone that shares the parent's memory and suspends the
// calling thread until the child has exec'd or exited (clone3 with the
// handlers cleared by the kernel where it exists, clone otherwise). Nothing
// is copied, so the cost does not grow with the parent; a failure before the
// exec is written into the plan's report slot.
#include "config.h"

// The whole file is this platform's start_child: Linux with clone (not the portable or
// thread-sanitized build).
#if SUBPROCESS_HAVE_CLONE_VFORK

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "once.hpp"
#include "start.hpp"

namespace subprocess::detail {

namespace {

// A stack for children that share the parent's memory, one per thread (the
// calling thread is suspended while its child uses it), with a guard page.
// The thread's slot is a plain pointer, freed by a thread-specific key's
// destructor: a thread_local object with a destructor would have the C
// library register it at the thread's first start, which aborts the
// program when memory runs out.
struct ChildStack {
  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  static std::size_t guard() noexcept { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  static void unmap(void* base) noexcept {
    if (base != nullptr) munmap(base, kSize + guard());
  }
};

thread_local void* child_stack_base = nullptr;

// The key whose destructor unmaps a thread's stack; false where none can be
// had (the stack then serves one start only).
struct StackKey {
  pthread_key_t key{};
  bool usable = pthread_key_create(&key, ChildStack::unmap) == 0;
};

bool stack_key(pthread_key_t& key) noexcept {
  const StackKey& made = util::made_once<StackKey>();
  key = made.key;
  return made.usable;
}

// The lowest usable address of this thread's stack, or null when no memory
// is left; `kept` false: unmap it after the start.
char* child_stack(bool& kept) noexcept {
  kept = true;
  if (child_stack_base == nullptr) {
    void* p = mmap(nullptr, ChildStack::kSize + ChildStack::guard(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mprotect(p, ChildStack::guard(), PROT_NONE);
    pthread_key_t key{};
    if (!stack_key(key) || pthread_setspecific(key, p) != 0) {
      kept = false;
      return static_cast<char*>(p) + ChildStack::guard();
    }
    child_stack_base = p;
  }
  return static_cast<char*>(child_stack_base) + ChildStack::guard();
}

#if SUBPROCESS_HAVE_CLONE3_X86_64
constexpr std::uint64_t kCloneClearSighand = 0x100000000ULL;
constexpr std::uint64_t kClonePidfd = 0x1000;  // CLONE_PIDFD: a pidfd at no extra cost

// Whether clone3 with CLONE_CLEAR_SIGHAND is there (Linux 5.5 and later, and
// not refused by a seccomp filter); cleared at the first refusal.
std::atomic<bool> clone3_usable{true};

// Starts the child with clone3. False when the system has no usable clone3,
// so that the caller falls back to clone.
bool start_with_clone3(ChildPlan& plan, char* stack, StartResult& result) noexcept {
  if (!clone3_usable.load(std::memory_order_relaxed)) return false;
  // The kernel resets the handled signals in the child, so no handler of
  // ours can run there and the signal mask need not change at all.
  plan.reset_handlers = false;
  plan.restore_mask = false;
  CloneArgs args{};
  int pidfd = -1;
  args.flags = CLONE_VM | CLONE_VFORK | kCloneClearSighand | kClonePidfd;
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uint64_t>(stack);
  args.stack_size = ChildStack::kSize;
  long ret = clone3_on_stack(&args, child_entry, &plan);
  if (ret >= 0) {
    result.pid = static_cast<int>(ret);
    result.pidfd = pidfd;
    return true;
  }
  if (ret != -ENOSYS && ret != -EINVAL && ret != -EPERM) {
    result.error = static_cast<int>(-ret);
    return true;
  }
  clone3_usable.store(false, std::memory_order_relaxed);
  return false;
}
#else
bool start_with_clone3(ChildPlan&, char*, StartResult&) noexcept { return false; }
#endif

// Starts the child with clone. No signal handler may run in a child that
// shares our memory: signals stay blocked until the child has reset the
// handled ones to the default.
void start_with_clone(ChildPlan& plan, char* stack, StartResult& result) noexcept {
  plan.reset_handlers = true;
  plan.restore_mask = true;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
  result.pid =
      clone(child_entry, stack + ChildStack::kSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  result.error = errno;
  pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);
}

}  // namespace

void start_child(ChildPlan& plan, StartResult& result) {
  // The suspended parent reads the child's failure from this slot.
  plan.report_fd = -1;
  plan.report = &result.report;
  bool kept = true;
  char* stack = child_stack(kept);
  if (stack == nullptr) {
    result.error = ENOMEM;
    return;
  }
  if (!start_with_clone3(plan, stack, result)) start_with_clone(plan, stack, result);
  // The child has exec'd or exited: its stack is free again.
  if (!kept) ChildStack::unmap(stack - ChildStack::guard());
}

}  // namespace subprocess::detail

#endif  // SUBPROCESS_HAVE_CLONE_VFORK
