#include "named_pipe.hpp"

#include <atomic>
#include <string>

namespace subprocess::detail::win {

namespace {

std::wstring unique_pipe_name() {
  static std::atomic<unsigned long long> counter{0};
  return L"\\\\.\\pipe\\subprocess." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

PipeEnds make_pipe(bool parent_reads, DWORD buffer_size) {
  const std::wstring name = unique_pipe_name();
  PipeEnds ends;
  const DWORD access = (parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                       FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  ends.parent.reset(
      CreateNamedPipeW(name.c_str(), access,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, buffer_size, buffer_size, 0, nullptr));
  if (!ends.parent) return {};
  // Neither end is inherited: a start hands the child an inheritable copy
  // of its end, listed for that start alone.
  // A reader also needs to set the pipe's state (programs ask for byte
  // mode); a writer, to read its attributes.
  const DWORD child_access =
      parent_reads ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
  HANDLE child = CreateFileW(name.c_str(), child_access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ends.child.reset(child);
  if (!ends.child) return {};
  return ends;
}

UniqueHandle open_null_device() {
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  return UniqueHandle(h);
}

}  // namespace subprocess::detail::win
