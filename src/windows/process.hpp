// Starting a child, waiting for it and ending it (or its whole tree).
#ifndef SUBPROCESS_WINDOWS_PROCESS_HPP
#define SUBPROCESS_WINDOWS_PROCESS_HPP

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handle.hpp"

namespace subprocess::detail::win {

// What a start needs, in UTF-8 as the caller gave it.
struct StartRequest {
  std::vector<std::string> args;  // args[0] names the program unless `executable` does
  std::string executable;
  std::string cwd;  // empty: the caller's
  // The environment: the caller's unless `clear`, less `unset`, plus `set`.
  bool clear_environment = false;
  std::vector<std::string> unset;
  std::map<std::string, std::string> set;
  // The child's standard handles; null: the caller's own (none where the
  // caller has none).
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // Further handles the child inherits (pass_fd's counterpart); it learns
  // their values from its arguments or environment, as Windows programs do.
  std::vector<HANDLE> inherit;
  // The whole command line, as it is, in place of the quoted arguments.
  std::optional<std::string> raw_line;
  // Creation flags: a new process group (CREATE_NEW_PROCESS_GROUP) and the
  // console's (CREATE_NEW_CONSOLE, CREATE_NO_WINDOW, DETACHED_PROCESS).
  bool new_group = false;
  DWORD console_flags = 0;
  // Ending the job ends the tree when this handle closes (contain{}).
  bool kill_tree_on_close = false;
  // Limits for the whole tree, as the job enforces them: the memory its
  // processes commit together, the processes at once, and the processors'
  // worth of time (1.5: one and a half processors).
  std::optional<std::uint64_t> memory_max;
  std::optional<std::uint64_t> processes_max;
  std::optional<double> cpu_max;
};

struct Started {
  UniqueHandle process;
  DWORD pid = 0;
  // The job the child and everything it starts run in, and the completion
  // port that reports when the job's last process has ended.
  UniqueHandle job;
  UniqueHandle job_port;
  bool tree_ended = false;
};

// Raises std::system_error with CreateProcessW's own error (2: no such
// file, 3: no such path, 267: not a directory, 193: not a program, 206:
// command line too long) or std::invalid_argument for what cannot be passed
// at all. The program is searched in PATH, never in the current directory.
Started start(const StartRequest& request);

// The child's exit code (all 32 bits), or nothing while it runs. A child
// that itself exits with 259 (STILL_ACTIVE) reads as running until its
// handle is signalled, so the handle is asked first.
std::optional<DWORD> exit_code(HANDLE process);

// Waits until the child ends or `timeout` passes (none: no limit); true
// once it has ended.
bool wait_for(HANDLE process, std::optional<std::chrono::milliseconds> timeout);

// Ends the child with `code` (TerminateProcess). One that has already
// ended is not an error: Windows refuses it with ERROR_ACCESS_DENIED.
bool terminate(HANDLE process, UINT code);

// Ends every process of the tree (TerminateJobObject).
bool terminate_tree(Started& s, UINT code);

// Waits until every process of the tree has ended or `timeout` passes.
bool wait_tree(Started& s, std::optional<std::chrono::milliseconds> timeout);

}  // namespace subprocess::detail::win

#endif
