// The engine's descriptors on Windows: C runtime descriptors over handles
// of ours (never inherited unless listed for a start), read and written as
// overlapped transfers that the calling thread waits for.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "errno_map.hpp"
#include "fd.hpp"
#include "handle.hpp"
#include "io.hpp"
#include "named_pipe.hpp"
#include "pipe.hpp"
#include "subprocess/subprocess.hpp"
#include "transfer.hpp"
#include "unicode.hpp"

namespace subprocess::util {

namespace {

using detail::win::errno_from;
using detail::win::UniqueHandle;

HANDLE handle_of(int fd) noexcept { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// One event per thread for the transfers it waits for itself.
HANDLE thread_event() noexcept {
  thread_local UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}

// A descriptor over `h`, which it owns from here (closed on failure).
int adopt(HANDLE h, int flags) noexcept {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd == -1) CloseHandle(h);
  return fd;
}

// One transfer, waited for (`wait`) or given up when it cannot complete at
// once; the count moved, or -1 with errno.
std::int64_t transfer(HANDLE h, char* buf, DWORD n, bool read, bool wait) noexcept {
  OVERLAPPED ov{};
  ov.hEvent = thread_event();
  if (ov.hEvent == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const BOOL ok = read ? ReadFile(h, buf, n, nullptr, &ov) : WriteFile(h, buf, n, nullptr, &ov);
  const DWORD started = ok ? ERROR_SUCCESS : GetLastError();
  DWORD moved = 0;
  if (started == ERROR_SUCCESS || started == ERROR_IO_PENDING) {
    if (started == ERROR_IO_PENDING && !wait &&
        WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0) {
      CancelIoEx(h, &ov);
    }
    if (GetOverlappedResult(h, &ov, &moved, TRUE)) return moved;
  }
  const DWORD e =
      started == ERROR_SUCCESS || started == ERROR_IO_PENDING ? GetLastError() : started;
  if (read && e == ERROR_BROKEN_PIPE) return 0;  // the writer is gone: the end
  if (e == ERROR_OPERATION_ABORTED) {
    errno = EAGAIN;  // nothing moved at once, and no waiting
    return moved;
  }
  errno = errno_from(e);
  return -1;
}

}  // namespace

int dup_cloexec(int fd) noexcept {
  HANDLE self = GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(self, handle_of(fd), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    errno = errno_from(GetLastError());
    return -1;
  }
  return adopt(copy, _O_BINARY);
}

void close_fd(int fd) noexcept { _close(fd); }

long bytes_waiting(int fd) noexcept {
  DWORD held = 0;
  if (!PeekNamedPipe(handle_of(fd), nullptr, 0, nullptr, &held, nullptr)) return -1;
  return static_cast<long>(held);
}

std::int64_t read_once(int fd, char* buf, std::size_t n) noexcept {
  for (;;) {
    std::int64_t got = transfer(handle_of(fd), buf, detail::win::transfer_size(n), true, true);
    if (got != -1 || errno != EAGAIN) return got;
  }
}

std::size_t write_waiting(int fd, const char* buf, std::size_t n, bool wait) noexcept {
  HANDLE h = handle_of(fd);
  std::size_t written = 0;
  while (written < n) {
    const DWORD chunk = detail::win::transfer_size(n - written);
    std::int64_t w = transfer(h, const_cast<char*>(buf + written), chunk, false, wait);
    if (w == -1) break;  // EPIPE: the reader is gone
    written += static_cast<std::size_t>(w);
    if (!wait && static_cast<DWORD>(w) < chunk) break;  // no room, and no waiting
  }
  return written;
}

namespace {

// The C runtime allows 512 streams at once by default: a set of a few
// hundred children, each with its streams, needs more. Raised once, to the
// most the runtime takes (2048, as many as it has descriptors).
void allow_many_streams() noexcept {
  static const bool raised = [] {
    if (_getmaxstdio() < 2048) _setmaxstdio(2048);
    return true;
  }();
  (void)raised;
}

}  // namespace

std::pair<int, int> pipe_for_child(bool parent_reads) {
  allow_many_streams();
  detail::win::PipeEnds ends = detail::win::make_pipe(parent_reads);
  if (!ends.parent) throw detail::win::os_error("pipe failure", GetLastError());
  int parent = adopt(ends.parent.release(), _O_BINARY | (parent_reads ? _O_RDONLY : 0));
  int child = adopt(ends.child.release(), _O_BINARY | (parent_reads ? 0 : _O_RDONLY));
  if (parent == -1 || child == -1) {
    if (parent != -1) _close(parent);
    if (child != -1) _close(child);
    throw OSError("pipe failure", EMFILE);
  }
  return parent_reads ? std::pair<int, int>{parent, child} : std::pair<int, int>{child, parent};
}

std::pair<int, int> pipe_cloexec() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Not inherited: each child's start hands it a copy of its own end.
  if (!CreatePipe(&read_end, &write_end, nullptr, 65536)) {
    throw detail::win::os_error("pipe failure", GetLastError());
  }
  int r = adopt(read_end, _O_BINARY | _O_RDONLY);
  int w = adopt(write_end, _O_BINARY);
  if (r == -1 || w == -1) {
    if (r != -1) _close(r);
    if (w != -1) _close(w);
    throw OSError("pipe failure", EMFILE);
  }
  return {r, w};
}

std::pair<int, int> socket_pair_cloexec() {
  throw std::invalid_argument("SOCKET has no meaning on Windows: PIPE serves there");
}

std::string absolute_path(const char* path) {
  try {
    const std::wstring wide = detail::win::widen(path);
    DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return path;
    std::wstring full(need, L'\0');
    DWORD got = GetFullPathNameW(wide.c_str(), need, &full[0], nullptr);
    if (got == 0 || got >= need) return path;
    full.resize(got);
    return detail::win::narrow(full);
  } catch (...) {
    return path;  // not UTF-8: refused when it is opened
  }
}

int open_cloexec(const char* path, int flags, int) noexcept {
  std::wstring wide;
  try {
    wide = detail::win::widen(path);
  } catch (...) {
    errno = EINVAL;  // not UTF-8
    return -1;
  }
  // Opened by CreateFileW rather than the C runtime, so that an appending
  // file appends for the child too: its handle may only add to the end.
  const int how = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  DWORD access = how == O_WRONLY ? 0 : GENERIC_READ;
  if (how != O_RDONLY) access |= (flags & O_APPEND) != 0 ? FILE_APPEND_DATA : GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) != 0) {
    disposition = (flags & O_EXCL) != 0    ? CREATE_NEW
                  : (flags & O_TRUNC) != 0 ? CREATE_ALWAYS
                                           : OPEN_ALWAYS;
  } else if ((flags & O_TRUNC) != 0) {
    disposition = TRUNCATE_EXISTING;
  }
  HANDLE h =
      CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errno_from(GetLastError());
    return -1;
  }
  return adopt(h, _O_BINARY | (how == O_RDONLY ? _O_RDONLY : 0) | (flags & O_APPEND));
}

}  // namespace subprocess::util
