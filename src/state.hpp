// Everything a Popen holds, in parts: its settings, its process, its stream
// set and the exchange over it. Internal to the library.
#ifndef SUBPROCESS_SRC_STATE_HPP
#define SUBPROCESS_SRC_STATE_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "communication.hpp"
#include "streams.hpp"

namespace subprocess::detail {

class Cgroup;          // the platform's: a contained child's tree
struct ProcessHandle;  // the platform's handle on the child, where it has one besides the pid
struct PopenState;

// What the options asked for: written while the options are applied, and
// never changed once the child has started.
struct Settings {
  bool spawn_deferred = false;
  bool close_other_fds = false;
  std::map<int, int> passed_fds;        // the child's number -> the caller's descriptor
  std::vector<void*> passed_handles;    // Windows: the caller's handles the child inherits
  std::optional<std::string> raw_line;  // Windows: the command line as the caller wrote it
  int console_mode = 0;                 // Windows: a console::mode
  bool new_session = false;
  std::optional<int> process_group;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::chrono::nanoseconds> drain_limit;
  std::optional<on_output> output_handler;  // callbacks in place of a capture
  std::optional<on_error> error_handler;
  std::string exe_path;
  std::string work_dir;
  std::map<std::string, std::string> env_vars;
  std::set<std::string> env_unset;  // names removed from the inherited environment
  bool env_clear = false;           // start from an empty environment
  std::vector<std::string> arg_list;
  std::vector<char*> arg_ptrs;  // arg_list as C strings, null-terminated
  // What the first exchange writes, when given none, and what keeps it alive.
  std::optional<std::string_view> input_data;
  std::shared_ptr<const std::string> input_owner;
  // The child's attributes, set before the exec.
  std::optional<user> as_user;
  std::optional<group> as_group;
  std::optional<std::vector<std::uint32_t>> groups;
  std::optional<unsigned> mode_mask;
  std::vector<resource_limit> limits;  // one per resource, in the order given
  std::optional<int> nice_value;
  std::optional<int> parent_death_signal;
  std::optional<contain> containment;
  int controlling_terminal = -1;       // the standard stream that is the child's terminal, or -1
  bool captured = false;               // capture{} was given
  bool stream_sent_elsewhere = false;  // an output or error option gave no pipe

  // The child leads its own group (new_session, process_group{0}), rather
  // than one it joined.
  bool leads_group() const noexcept { return new_session || process_group == 0; }
};

// The child as a process: what the start made and what its reap recorded.
// Only the platform's process calls (wait.hpp) read and change it after the
// start; everything else asks them.
struct Process {
  bool start_attempted = false;  // a Popen starts (or tries to) once
  bool child_started = false;
  bool child_reaped = false;  // never call waitpid on a pid that may be reused
  bool status_lost = false;   // reaped by someone else: the status is unknown
  int child_pid = -1;
  UniqueFd pidfd;  // where the system has them: the child, whatever its pid becomes
  // Its pidfd was closed to spare a descriptor while the child's pipes
  // tell how it goes; the next wait or signal opens one again, and knows it
  // for this child's by its inode (the kernel numbers each process's pidfd
  // inode once, never again): 0 while none is set aside.
  std::uint64_t pidfd_aside = 0;
  int child_pgid = -1;  // the group this Popen put the child in (led or joined), or -1
  // Listed among the library's live children by pid; changed under that
  // list's lock (also by another Popen's start), read without it to skip
  // the lock for a child already forgotten.
  std::atomic<bool> registered{false};
  PopenState* next_live = nullptr;  // the next of that list's chain (wait.cpp)
  // Another start of ours was given this pid: the child was reaped behind
  // the library's back, and the pid now names another Popen's child.
  std::atomic<bool> pid_taken{false};
  ExitStatus exit_status;                 // recorded at the reap (unknown when status_lost)
  std::optional<ResourceUsage> usage;     // what the reap reported, where it did
  std::shared_ptr<Cgroup> cgroup;         // the tree's own cgroup, when contained
  std::shared_ptr<ProcessHandle> handle;  // Windows: the process and the job its tree runs in
  int return_code = -1;
};

// Everything a Popen holds behind its one pointer: the settings, the
// process, the stream set and the exchange over it.
struct PopenState {
  PopenState() = default;
  PopenState(const PopenState&) = delete;  // the exchange refers to the streams
  PopenState& operator=(const PopenState&) = delete;
  ~PopenState();  // the pid is no longer the library's to act on

  bool leads_group() const noexcept { return settings.leads_group(); }

  Settings settings;
  Process process;
  Streams streams;
  Communication communication{*this};
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_STATE_HPP
