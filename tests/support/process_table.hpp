// What this process holds, read without changing it: its open descriptors
// and its children (running or not yet reaped). Shared by the tests' leak
// fixture, the fuzzers and the soak program.
#ifndef SUBPROCESS_TESTS_PROCESS_TABLE_HPP
#define SUBPROCESS_TESTS_PROCESS_TABLE_HPP

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// What file a descriptor is ("device:inode"), or "closed".
std::string identity(int fd);

// The descriptors below `limit` that are open.
std::set<int> open_fds(int limit = 1024);

struct ChildEntry {
  int pid;
  char state;  // as /proc reports it: 'R', 'S', 'Z' (not reaped yet), ...
};

// This process's children from /proc; nullopt where there is no /proc.
std::optional<std::vector<ChildEntry>> children_in_proc();

// Whether a process (not necessarily ours) has ended: it is gone, or it is
// a zombie that its parent (perhaps a reaper that never reaps) has not
// reaped yet.
bool has_ended(int pid);

}  // namespace testing_support

#endif
