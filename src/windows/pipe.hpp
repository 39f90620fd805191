// Pipes for a child's standard streams and files, as C runtime descriptors
// over handles that no child inherits unless listed for its start.
#ifndef SUBPROCESS_SRC_PIPE_HPP
#define SUBPROCESS_SRC_PIPE_HPP

#include <string>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <sys/types.h>

namespace subprocess::util {

// Where output that nobody wants goes, and an input that is at its end.
constexpr const char* kNullDevice = "NUL";

// A pipe for a child's standard stream, (read end, write end): the
// parent's end is overlapped, the child's synchronous, as its standard
// handles must be. Throws OSError "pipe failure".
std::pair<int, int> pipe_for_child(bool parent_reads);

// A pipe between two children, (read end, write end): both ends
// synchronous, as a child's standard handles must be. Throws OSError "pipe
// failure".
std::pair<int, int> pipe_cloexec();

// POSIX's socket pair has no counterpart here: throws std::invalid_argument.
std::pair<int, int> socket_pair_cloexec();

// Opens a file (the path in UTF-8) in binary mode, never inherited; -1 with
// errno on failure.
int open_cloexec(const char* path, int flags, int mode) noexcept;

// The files a stream option opens, never inherited: one to read, one to
// append to (appending for the child too; made where it is missing), and
// the null device to read or to write. -1 with errno on failure.
inline int open_for_reading(const char* path) noexcept { return open_cloexec(path, O_RDONLY, 0); }
inline int open_for_appending(const char* path) noexcept {
  return open_cloexec(path, O_CREAT | O_APPEND | O_RDWR, 0640);
}
inline int open_null(bool for_reading) noexcept {
  return open_cloexec(kNullDevice, for_reading ? O_RDONLY : O_WRONLY, 0);
}

// The path as it names a file now (the full path of a relative one, in
// UTF-8), whatever the current directory becomes; unchanged where it cannot
// be made.
std::string absolute_path(const char* path);

// A pipe's size is set when it is made.
inline void grow_pipe(int) noexcept {}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_PIPE_HPP
