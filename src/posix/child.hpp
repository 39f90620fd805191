// The plan a child follows between fork and exec, and the code that follows
// it. The parent builds the plan completely before the start; the child only
// reads it, so the same code is correct under fork and under a start that
// shares the parent's memory until the exec.
#ifndef SUBPROCESS_SRC_CHILD_HPP
#define SUBPROCESS_SRC_CHILD_HPP

#include <cstdint>
#include <type_traits>

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace subprocess::detail {

// Which start-up step failed; the child sends it with its errno.
enum ChildStep : std::int32_t {
  kStepDup2 = 1,
  kStepSysconf = 2,
  kStepChdir = 3,
  kStepExec = 4,
  kStepSetsid = 5,
  kStepSetpgid = 6,
  kStepSetrlimit = 7,
  kStepSetpriority = 8,
  kStepSetgroups = 9,
  kStepSetgid = 10,
  kStepSetuid = 11,
  kStepPrctl = 12,
  kStepCgroup = 13,
  kStepTerminal = 14
};

// One resource limit for the child to set.
struct ChildLimit {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

// What the child reports when the start fails: through the report pipe (a
// successful exec closes it without a byte), or, for a start that keeps the
// parent suspended until the exec or the exit, straight into a slot the
// parent reads when it resumes.
struct ChildReport {
  std::int32_t step;  // 0: no failure
  std::int32_t error;
};

struct ChildPlan {
  int stdin_fd = -1;  // the child's ends, placed on 0, 1 and 2
  int stdout_fd = -1;
  int stderr_fd = -1;
  int parent_fds[3] = {-1, -1, -1};  // the parent's ends, closed first
  int report_fd = -1;                // the report pipe's write end, or -1
  int cgroup_fd = -1;                // a cgroup.procs to join first, or -1
  int controlling_terminal = -1;     // 0, 1 or 2 once placed: the session's terminal
  ChildReport* report = nullptr;     // the parent's slot, when there is no pipe
  bool reset_handlers = true;        // false when the start already reset them
  bool restore_mask = true;          // the parent blocked signals for the start
  bool close_fds = false;
  // The caller's descriptors placed at chosen numbers (ascending, all above
  // 2), and room for the child to note where it moved each source; sources
  // are moved to `move_floor` or above, above every target.
  const int* pass_to = nullptr;
  const int* pass_from = nullptr;
  int* pass_work = nullptr;
  int pass_count = 0;
  int move_floor = 3;
  bool new_session = false;  // setsid() first
  bool join_group = false;   // setpgid(0, process_group) next
  int process_group = 0;
  int open_max = -1;               // descriptor limit for the portable close loop
  int open_max_error = 0;          // errno of sysconf when open_max is -1
  const char* work_dir = nullptr;  // null: stay in the parent's directory
  // The child's attributes, each set only when asked for.
  bool set_mask = false;
  mode_t mask = 0;
  const ChildLimit* limits = nullptr;
  int limit_count = 0;
  bool set_nice = false;
  int nice_value = 0;
  bool set_groups = false;
  bool groups_implied = false;  // by a change of user or group: a refusal is left to that change
  const gid_t* groups = nullptr;
  int group_count = 0;
  bool set_gid = false;
  gid_t gid = 0;
  bool set_uid = false;
  uid_t uid = 0;
  int death_signal = 0;               // 0: none
  pid_t parent_pid = 0;               // who the death signal is about
  const char* file = nullptr;         // the program
  const char* search_path = nullptr;  // null: run `file` as a path, no search
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // "/bin/sh", a slot the child fills with the file's path, then argv[1..]
  // and a null: the vector for a file without a #! line.
  char** shell_argv = nullptr;
  sigset_t parent_mask;  // the caller's signal mask, restored before the exec
};

// The plan is plain data: the child reads it without running any
// constructor, destructor or allocation, whichever way it was started.
static_assert(std::is_trivially_copyable_v<ChildPlan> && std::is_standard_layout_v<ChildPlan>,
              "the child's plan must stay plain data");

// Whether `fd` is one of the numbers the caller chose for passed
// descriptors (async-signal-safe: the child asks it too).
inline bool is_pass_target(const ChildPlan& plan, int fd) noexcept {
  for (int i = 0; i < plan.pass_count; ++i) {
    if (plan.pass_to[i] == fd) return true;
  }
  return false;
}

class Child {
 public:
  explicit Child(const ChildPlan* plan) noexcept : plan_(plan) {}

  // Runs in the new child: async-signal-safe calls only, no allocation, no
  // lock, no exception. Ends in the exec or in _exit(1) after a report.
  [[noreturn]] void execute_child() noexcept;

 private:
  const ChildPlan* plan_;
};

// Entry point for a start that gives the child a stack of its own; `plan`
// is a const ChildPlan*.
int child_entry(void* plan) noexcept;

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

// clone3 on a stack of our own (x86-64 Linux only). The child starts on that
// stack right after the system call, so it must not return through any
// frame of the caller's: it calls fn(arg) there and exits with its result.
// Returns the pid or -errno in the parent.
long clone3_on_stack(CloneArgs* args, int (*fn)(void*) noexcept, void* arg) noexcept;

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_CHILD_HPP
