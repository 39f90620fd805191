// Waiting for a child or its tree, and ending them.
#include "process.hpp"
#include "transfer.hpp"

namespace subprocess::detail::win {

std::optional<DWORD> exit_code(HANDLE process) {
  if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::nullopt;
  return code;
}

bool wait_for(HANDLE process, std::optional<std::chrono::milliseconds> timeout) {
  return WaitForSingleObject(process, wait_ms(timeout)) == WAIT_OBJECT_0;
}

bool terminate(HANDLE process, UINT code) {
  if (TerminateProcess(process, code)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED && exit_code(process)) return true;  // it had ended
  SetLastError(e);
  return false;
}

bool terminate_tree(Started& s, UINT code) { return TerminateJobObject(s.job.get(), code) != 0; }

bool wait_tree(Started& s, std::optional<std::chrono::milliseconds> timeout) {
  if (s.tree_ended) return true;
  const auto until = timeout ? std::chrono::steady_clock::now() + *timeout
                             : std::chrono::steady_clock::time_point::max();
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (QueryInformationJobObject(s.job.get(), JobObjectBasicAccountingInformation, &info,
                                  sizeof info, nullptr) &&
        info.ActiveProcesses == 0) {
      s.tree_ended = true;
      return true;
    }
    std::optional<std::chrono::milliseconds> left;
    if (timeout) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
             std::chrono::milliseconds(1);
    }
    // The job's port reports each process's end; the count above is asked
    // again after each message, so a message consumed earlier is not missed.
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED data = nullptr;
    if (!GetQueuedCompletionStatus(s.job_port.get(), &message, &key, &data, wait_ms(left)) &&
        data == nullptr && GetLastError() == WAIT_TIMEOUT) {
      continue;  // the count decides, then the deadline
    }
    if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
      s.tree_ended = true;
      return true;
    }
  }
}

}  // namespace subprocess::detail::win
