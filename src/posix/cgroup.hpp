// A cgroup (v2) of a child's own, which every descendant stays in: made
// under the caller's own cgroup, joined by the child before anything else,
// signalled and killed as a whole, watched until it is empty, removed once
// it is. Linux only; elsewhere making one fails. Internal to the library.
#ifndef SUBPROCESS_SRC_CGROUP_HPP
#define SUBPROCESS_SRC_CGROUP_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "fd.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

class Cgroup {
 public:
  // A new cgroup under `parent` (empty: the caller's own, found through
  // /proc/self/cgroup and /proc/self/mountinfo). Throws OSError with a
  // text that says what was missing or refused.
  static std::unique_ptr<Cgroup> make(const std::string& parent);
  // Writes the limits `c` asks for. Throws OSError ("contain: the memory
  // controller is not enabled for ...", or the write that failed).
  void limit(const contain& c);
  // What the tree has used: read now, or the last figures once removed.
  TreeUsage usage() const;
  // Removes the directory when nothing is left in it.
  ~Cgroup();
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  const std::string& path() const noexcept { return path_; }
  // cgroup.procs opened for writing: a process that writes "0" into it
  // moves itself in (the child does, before anything else).
  int procs_fd() const noexcept { return procs_.get(); }
  // Whether a process is left in it (cgroup.events says "populated 1").
  bool populated() const noexcept;
  // cgroup.events, which poll() reports (POLLPRI) whenever it changes.
  int events_fd() const noexcept { return events_.get(); }
  // Sends `sig` to every process in it and in the cgroups nested in it:
  // SIGKILL at once through cgroup.kill where the kernel has it (5.14),
  // else (and for any other signal) to each process their cgroup.procs
  // list, until a pass finds none new. True when a process got it;
  // `reached` says whether `pid` was among them. Throws OSError "kill
  // failed" for a signal the system does not have.
  bool signal_all(int sig, int pid = -1, bool* reached = nullptr);
  // Removes the directory, and the cgroups nested in it deepest first, if
  // they are empty; true when it is gone.
  bool remove() noexcept;

 private:
  Cgroup() = default;
  std::string path_;
  std::string parent_;
  TreeUsage last_;  // read just before the directory went
  UniqueFd procs_;
  UniqueFd events_;
  bool removed_ = false;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_CGROUP_HPP
