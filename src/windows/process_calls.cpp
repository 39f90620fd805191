// The engine's process calls on Windows: waiting for the child through its
// process handle, its exit code in full, and ending it or its whole tree
// through TerminateProcess and the job it runs in.
#include <windows.h>

#include <psapi.h>

#include <shared_mutex>

#include "../state.hpp"
#include "../wait.hpp"
#include "child_handle.hpp"
#include "errno_map.hpp"
#include "transfer.hpp"

namespace subprocess::detail {

namespace {

// The exit code a child that the library ends gets, as Windows' own tools
// and other languages' libraries give it.
constexpr UINT kEndedCode = 1;

HANDLE process_of(const PopenState& s) noexcept {
  return s.process.handle ? s.process.handle->started.process.get() : nullptr;
}

std::chrono::microseconds from_filetime(const FILETIME& t) noexcept {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return std::chrono::microseconds(v.QuadPart / 10);  // 100 ns units
}

// The ended child's status and what it used, recorded once.
void record(PopenState& s) noexcept {
  HANDLE h = process_of(s);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  s.process.exit_status = ExitStatus::exited_with(static_cast<int>(code));
  s.process.return_code = static_cast<int>(code);
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    ResourceUsage usage;
    usage.user_time = from_filetime(user);
    usage.system_time = from_filetime(kernel);
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(h, &memory, sizeof memory)) {
      usage.peak_resident_bytes = memory.PeakWorkingSetSize;
    }
    s.process.usage = usage;
  }
  s.process.child_reaped = true;
}

bool ends_child(int sig) noexcept { return sig == SIGTERM || sig == SIGKILL; }

void refuse_signal(int sig) {
  // Only the two that end a child have a meaning here.
  if (sig != 0 && !ends_child(sig)) throw OSError("kill failed", EINVAL);
}

// The signals a group hears as CTRL_BREAK: Windows' polite stop.
bool asks_to_stop(int sig) noexcept {
#if defined(SIGBREAK)
  if (sig == SIGBREAK) return true;
#endif
  return sig == SIGTERM || sig == SIGINT;
}

// CTRL_BREAK to the group the child leads. Only a group on the caller's
// own console hears it: false where the caller has none, or the child was
// given a console of its own or none.
bool break_group(const PopenState& s) noexcept {
  if (s.process.child_pgid <= 0 || s.settings.console_mode != 0) return false;
  return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(s.process.child_pgid)) != 0;
}

}  // namespace

std::optional<ExitStatus> status_from_word(int status) noexcept {
  return ExitStatus::exited_with(status);
}

std::shared_mutex& start_gate() noexcept {
  static std::shared_mutex gate;
  return gate;
}

void register_child(PopenState& s, int) noexcept { s.process.registered = true; }

void forget_child(PopenState& s) noexcept { s.process.registered = false; }

bool reap(PopenState& s, bool block) {
  if (s.process.child_reaped) return true;
  if (!s.process.child_started) return false;
  const DWORD r = WaitForSingleObject(process_of(s), block ? INFINITE : 0);
  if (r == WAIT_FAILED) throw OSError("waitpid failed", ECHILD);
  if (r != WAIT_OBJECT_0) return false;
  record(s);
  return true;
}

bool reap_by(PopenState& s, Clock::time_point deadline) {
  for (;;) {
    if (s.process.child_reaped) return true;
    const DWORD r = WaitForSingleObject(process_of(s), win::wait_ms(deadline));
    if (r == WAIT_FAILED) throw OSError("waitpid failed", ECHILD);
    if (r == WAIT_OBJECT_0) {
      record(s);
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
}

int exit_fd(const PopenState&) noexcept { return -1; }

bool signal_child(PopenState& s, int sig) {
  refuse_signal(sig);
  if (!s.process.child_started || s.process.child_reaped) return false;
  if (sig == 0) return WaitForSingleObject(process_of(s), 0) != WAIT_OBJECT_0;
  if (!win::terminate(process_of(s), kEndedCode)) {
    throw OSError("kill failed", EPERM);
  }
  return true;
}

bool signal_group(PopenState& s, int sig) {
  if (!asks_to_stop(sig)) refuse_signal(sig);
  // Only a group the child leads (process_group{0}) is known here.
  if (s.process.child_pgid <= 0 || !s.process.handle) return false;
  if (sig == 0) return tree_running(s);
  if (asks_to_stop(sig)) {
    if (!tree_running(s)) return false;
    if (!break_group(s)) throw win::os_error("kill failed", GetLastError());
    return true;
  }
  // SIGKILL: the group's processes are the child's and its descendants',
  // whom its job holds.
  return win::terminate_tree(s.process.handle->started, kEndedCode);
}

bool signal_tree(PopenState& s, int sig) {
  refuse_signal(sig);
  if (!s.process.handle || (!s.process.cgroup && s.process.child_reaped)) return false;
  if (sig == 0) return tree_running(s);
  // A child that leads a group hears CTRL_BREAK first; its job ends with the
  // SIGKILL after the grace.
  if (sig == SIGTERM && break_group(s)) return true;
  // The whole job: the child and everything it started.
  if (!win::terminate_tree(s.process.handle->started, kEndedCode)) {
    if (s.process.child_reaped) return false;
    return signal_child(s, sig);
  }
  return true;
}

bool tree_running(const PopenState& s) noexcept {
  if (!s.process.cgroup) return s.process.child_started && !s.process.child_reaped;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(s.process.handle->started.job.get(),
                                 JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    return !s.process.child_reaped;
  }
  return info.ActiveProcesses > 0;
}

bool wait_tree(PopenState& s, std::optional<Clock::time_point> deadline) {
  if (!s.process.child_started) return true;
  if (deadline) {
    if (!reap_by(s, *deadline)) return false;
  } else {
    reap(s, true);
  }
  if (!s.process.cgroup) return true;
  std::optional<std::chrono::milliseconds> left;
  if (deadline) {
    left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left->count() < 0) left = std::chrono::milliseconds(0);
  }
  return win::wait_tree(s.process.handle->started, left);
}

// The job holds the whole tree, a group or not: its wait is the tree's.
bool settle_tree(PopenState& s, std::optional<Clock::time_point> deadline) {
  return wait_tree(s, deadline);
}

TreeUsage tree_usage(const PopenState& s) {
  TreeUsage usage;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  HANDLE job = s.process.handle->started.job.get();
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                 nullptr)) {
    throw OSError("contain: the job's figures cannot be read", EINVAL);
  }
  usage.user_time = std::chrono::microseconds(info.TotalUserTime.QuadPart / 10);
  usage.system_time = std::chrono::microseconds(info.TotalKernelTime.QuadPart / 10);
  usage.cpu_time = usage.user_time + usage.system_time;
  if (QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                nullptr)) {
    usage.peak_memory_bytes = limits.PeakJobMemoryUsed;
  }
  return usage;
}

void end_and_reap(PopenState& s) noexcept {
  s.streams.cleanup_fds();
  if (!s.process.child_started) return;
  try {
    if (!s.process.child_reaped || s.process.cgroup) signal_tree(s, SIGKILL);
    reap(s, true);
  } catch (...) {
    // Nothing is thrown from here: the caller's own error goes on.
  }
}

PopenState::~PopenState() = default;

}  // namespace subprocess::detail
