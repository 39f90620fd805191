// Everything a Popen holds: its settings, its stream set and exchange, and
// what is known about its child. Internal to the library.
#ifndef SUBPROCESS_SRC_STATE_HPP
#define SUBPROCESS_SRC_STATE_HPP

#include <map>
#include <string>
#include <vector>

#include "communication.hpp"
#include "streams.hpp"

namespace subprocess::detail {

struct PopenState {
  PopenState() = default;
  PopenState(const PopenState&) = delete;  // the exchange refers to the streams
  PopenState& operator=(const PopenState&) = delete;

  Streams streams;
  Communication communication{streams};

  // Settings, from the options.
  bool spawn_deferred = false;
  bool close_other_fds = false;
  std::string exe_path;
  std::string work_dir;
  std::map<std::string, std::string> env_vars;
  std::vector<std::string> arg_list;
  std::vector<char*> arg_ptrs;  // arg_list as C strings, null-terminated

  // The child.
  bool start_attempted = false;  // a Popen starts (or tries to) once
  bool child_started = false;
  bool child_reaped = false;  // never call waitpid on a pid that may be reused
  bool status_lost = false;   // reaped by someone else: the status is unknown
  int child_pid = -1;
  int return_code = -1;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_STATE_HPP
