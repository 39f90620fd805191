// Pipes between the parent and a child, and the null device.
#ifndef SUBPROCESS_WINDOWS_NAMED_PIPE_HPP
#define SUBPROCESS_WINDOWS_NAMED_PIPE_HPP

#include <windows.h>

#include "handle.hpp"

namespace subprocess::detail::win {

struct PipeEnds {
  UniqueHandle parent;  // overlapped, never inherited
  UniqueHandle child;   // synchronous, as a child's standard handle expects
};

// A pipe whose parent end reads (`parent_reads`) or writes. It is a named
// pipe with a name of its own, since only a named pipe's end can be
// overlapped; it takes one instance, made first by us, and no remote
// client. On failure both ends are empty and GetLastError() says why.
PipeEnds make_pipe(bool parent_reads, DWORD buffer_size = 65536);

// The null device, opened for reading and writing; empty on failure.
UniqueHandle open_null_device();

}  // namespace subprocess::detail::win

#endif
