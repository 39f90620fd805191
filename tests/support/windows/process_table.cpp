// What this process holds on Windows: its C runtime descriptors (where the
// library's own live) and its children that still run.
#include "process_table.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <io.h>

#include <cstdint>
#include <string>

namespace testing_support {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

std::string identity(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return "closed";
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
  }
  // A pipe has no file index: the handle stands for it.
  return "handle:" + std::to_string(reinterpret_cast<std::uintptr_t>(h));
}

std::set<int> open_fds(int limit) {
  std::set<int> fds;
  for (int fd = 0; fd < limit; ++fd) {
    HANDLE h = handle_of(fd);
    if (h != INVALID_HANDLE_VALUE && h != nullptr) fds.insert(fd);
  }
  return fds;
}

std::optional<std::vector<ChildEntry>> children_in_proc() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<ChildEntry> children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != self) continue;
    const int pid = static_cast<int>(entry.th32ProcessID);
    children.push_back({pid, has_ended(pid) ? 'Z' : 'R'});
  }
  CloseHandle(snapshot);
  return children;
}

bool has_ended(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

}  // namespace testing_support
