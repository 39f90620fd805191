// Descriptors on Windows, and their owner (unique_fd.hpp). On
// Windows the engine's descriptors are the C runtime's, each over a handle
// of ours that no child inherits unless it is listed for the start.
#ifndef SUBPROCESS_SRC_FD_HPP
#define SUBPROCESS_SRC_FD_HPP

#include <cstddef>

namespace subprocess::util {

// A duplicate of fd over a handle of its own, never inherited; -1 with
// errno when it cannot be made.
int dup_cloexec(int fd) noexcept;

// Closes a descriptor (and the handle under it).
void close_fd(int fd) noexcept;

}  // namespace subprocess::util

#include "unique_fd.hpp"

#endif  // SUBPROCESS_SRC_FD_HPP
