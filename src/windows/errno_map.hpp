// Windows' error numbers as the errno values the engine reports.
#ifndef SUBPROCESS_WINDOWS_ERRNO_MAP_HPP
#define SUBPROCESS_WINDOWS_ERRNO_MAP_HPP

#include <windows.h>

#include <cerrno>
#include <string>

#include "subprocess/errors.hpp"

namespace subprocess::detail::win {

// The errno value that stands for `error`, 0 where none does.
inline int errno_or_zero(DWORD error) noexcept {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_FILENAME_EXCED_RANGE:
      return E2BIG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    default:
      return 0;
  }
}

// The same, with EINVAL where none does.
inline int errno_from(DWORD error) noexcept {
  const int e = errno_or_zero(error);
  return e != 0 ? e : EINVAL;
}

// A failed call of Windows' as the library raises it.
inline OSError os_error(const std::string& text, DWORD error) {
  return OSError(text, errno_from(error), error);
}

}  // namespace subprocess::detail::win

#endif
