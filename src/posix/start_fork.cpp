// The portable start: fork, and a close-on-exec report pipe through which the
// child sends a failure before the exec; a successful exec closes it unwritten.
#include "config.h"

// The whole file is this platform's start_child: every other build.
#if !SUBPROCESS_HAVE_CLONE_VFORK

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "fd.hpp"
#include "io.hpp"
#include "pipe.hpp"
#include "start.hpp"
#include "wait.hpp"

namespace subprocess::detail {

namespace {

// Reads the child's report. The pipe always closes (at the exec or the
// child's exit), so an interrupted read is simply resumed: giving up would
// take a child that did start for one that failed, and wait for it forever.
ChildReport read_report(int fd) noexcept {
  ChildReport report{0, 0};
  char buf[sizeof report];
  int n = 0;
  do {
    n = util::read_atmost_n(fd, buf, sizeof buf);
  } while (n == -1 && errno == EINTR);
  if (n == static_cast<int>(sizeof report)) {
    std::memcpy(&report, buf, sizeof report);
  } else if (n != 0) {
    // A report that cannot be read whole (a pipe delivers a write this small
    // at once, so this is a failed read): the child did not reach its exec.
    report = {kStepExec, n == -1 ? errno : EIO};
  }
  return report;
}

// Whether the child writes `fd` while it places its descriptors: 0, 1, 2
// and the numbers chosen for passed descriptors.
bool placed_on(const ChildPlan& plan, int fd) noexcept {
  return fd <= 2 || is_pass_target(plan, fd);
}

// The report pipe's write end on a number that no placement in the child
// writes, found here so that the child has nothing to move (or to fail to
// move, near the descriptor limit). Throws OSError "pipe failure".
UniqueFd off_the_placements(UniqueFd fd, const ChildPlan& plan) {
  int from = 3;
  while (placed_on(plan, fd.get())) {
    UniqueFd copy(fcntl(fd.get(), F_DUPFD_CLOEXEC, from));
    if (!copy) throw OSError("pipe failure", errno);
    from = copy.get() + 1;
    if (!placed_on(plan, copy.get())) fd = std::move(copy);
  }
  return fd;
}

}  // namespace

void start_child(ChildPlan& plan, StartResult& result) {
  auto [read_end, write_end] = util::pipe_cloexec();
  UniqueFd report_in(read_end);
  UniqueFd report_out = off_the_placements(UniqueFd(write_end), plan);
  plan.report_fd = report_out.get();
  plan.report = nullptr;
  // No signal handler may run in the child before the exec: signals stay
  // blocked until it has reset the handled ones to the default.
  plan.reset_handlers = true;
  plan.restore_mask = true;
  sigset_t all;
  sigfillset(&all);
  {
    // Only needed where descriptors cannot be made close-on-exec atomically.
    std::unique_lock<std::shared_mutex> no_half_made_descriptors(util::fork_lock(),
                                                                 std::defer_lock);
    if (!SUBPROCESS_HAVE_PIPE2) no_half_made_descriptors.lock();
    pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
    forking_a_child(true);
    result.pid = fork();
    result.error = errno;
    if (result.pid == 0) Child(&plan).execute_child();
    forking_a_child(false);
    pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);
  }
  report_out.close();
  if (result.pid > 0) result.report = read_report(report_in.get());
}

}  // namespace subprocess::detail

#endif  // !SUBPROCESS_HAVE_CLONE_VFORK
