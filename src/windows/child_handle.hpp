// What the engine's process record holds of a Windows child: its process
// handle and the job its tree runs in.
#ifndef SUBPROCESS_WINDOWS_CHILD_HANDLE_HPP
#define SUBPROCESS_WINDOWS_CHILD_HANDLE_HPP

#include "process.hpp"

namespace subprocess::detail {

struct ProcessHandle {
  win::Started started;
};

// A contained tree: the child's job, made to end every process in it when
// its last handle closes (and by the deadline or a clean-up before that).
class Cgroup {};

}  // namespace subprocess::detail

#endif
