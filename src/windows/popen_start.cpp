// Popen's start on Windows: the settings as a StartRequest (UTF-8 to
// UTF-16, the child's ends as the handles under their descriptors), the
// child started in a job of its own, and a failed start raised as the
// POSIX start raises it (the call that failed, with its errno).
#include <io.h>

#include <stdexcept>
#include <system_error>

#include "../context.hpp"
#include "../start_checks.hpp"
#include "../state.hpp"
#include "../wait.hpp"
#include "child_handle.hpp"
#include "errno_map.hpp"
#include "subprocess/subprocess.hpp"
#include "unicode.hpp"

namespace subprocess {

namespace {

// The handle under a child's end; none (the caller's own stream) for -1.
// A descriptor that is not open is refused as POSIX's start refuses it.
HANDLE handle_of(int fd) {
  if (fd == -1) return nullptr;
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) throw CalledProcessError("dup2", EBADF);
  return h;
}

bool is_directory(const std::string& path) {
  const DWORD a = GetFileAttributesW(detail::win::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A start Windows refused, as the call it stands for: the program could
// not be run ("execve"), or the folder not entered ("chdir").
[[noreturn]] void raise_start_error(DWORD code, const detail::Settings& set) {
  const int e = detail::win::errno_from(code);
  if (code == ERROR_DIRECTORY || (!set.work_dir.empty() && !is_directory(set.work_dir))) {
    throw CalledProcessError("chdir", code == ERROR_DIRECTORY ? ENOENT : e, code);
  }
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_ACCESS_DENIED:
    case ERROR_FILENAME_EXCED_RANGE:
      throw CalledProcessError("execve", e, code);
    default:
      throw detail::win::os_error("CreateProcessW failed", code);
  }
}

// Every text the start hands Windows, checked before anything is made.
void refuse_text_that_is_not_utf8(const detail::Settings& set) {
  using detail::win::is_utf8;
  auto refuse = [](const std::string& what) {
    throw std::invalid_argument(what + " is not UTF-8, which Windows needs");
  };
  for (std::size_t i = 0; i < set.arg_list.size(); ++i) {
    if (!is_utf8(set.arg_list[i])) refuse("argument " + std::to_string(i));
  }
  if (!is_utf8(set.exe_path)) refuse("executable");
  if (set.raw_line && !is_utf8(*set.raw_line)) refuse("raw_command_line");
  if (!is_utf8(set.work_dir)) refuse("cwd");
  for (const auto& [name, value] : set.env_vars) {
    if (!is_utf8(name)) refuse("an environment name");
    if (!is_utf8(value)) refuse("the environment value of " + name);
  }
  for (const std::string& name : set.env_unset) {
    if (!is_utf8(name)) refuse("an unset_environment name");
  }
}

void check_containment(const contain& c) {
  if (!c.under.empty()) {
    throw std::invalid_argument("contain: `under` names a cgroup, which Windows has not");
  }
  if (c.cpu_max && !(*c.cpu_max > 0)) {
    throw std::invalid_argument("contain: cpu_max must be more than 0");
  }
}

}  // namespace

void detail::ArgumentDeducer::set_option(pass_handle&& h) {
  popen->state_->settings.passed_handles.push_back(h.handle);
}

void detail::ArgumentDeducer::set_option(raw_command_line&& line) {
  popen->state_->settings.raw_line = std::move(line.value);
}

void detail::ArgumentDeducer::set_option(console&& c) {
  popen->state_->settings.console_mode = c.value;
}

namespace {

// What the start refuses before anything is made.
void refuse_what_cannot_start(const detail::PopenState& s) {
  detail::refuse_embedded_nul(s.settings.arg_list, s.settings.exe_path, s.settings.work_dir,
                              s.settings.env_vars);
  refuse_text_that_is_not_utf8(s.settings);
  detail::refuse_callbacks_without_pipes(s);
  if (s.settings.arg_list.empty()) throw CalledProcessError("execve", ENOENT);
  if (s.settings.containment) check_containment(*s.settings.containment);
  if (s.settings.process_group && *s.settings.process_group != 0) {
    throw std::invalid_argument(
        "process_group: on Windows a child can only lead a new group (process_group{0})");
  }
  if (s.settings.raw_line && s.settings.raw_line->find('\0') != std::string::npos) {
    throw OSError("embedded null byte in raw_command_line", EINVAL);
  }
}

DWORD console_flags(int mode) noexcept {
  switch (mode) {
    case console::new_console:
      return CREATE_NEW_CONSOLE;
    case console::no_window:
      return CREATE_NO_WINDOW;
    case console::detached:
      return DETACHED_PROCESS;
    default:
      return 0;
  }
}

// The settings as the layer's request: text in UTF-8, the child's ends as
// the handles under their descriptors.
detail::win::StartRequest start_request(const detail::PopenState& s) {
  detail::win::StartRequest request;
  request.args = s.settings.arg_list;
  request.executable = s.settings.exe_path;
  request.cwd = s.settings.work_dir;
  request.clear_environment = s.settings.env_clear;
  request.unset.assign(s.settings.env_unset.begin(), s.settings.env_unset.end());
  request.set = s.settings.env_vars;
  request.input = handle_of(s.streams.child_stdin());
  request.output = handle_of(s.streams.child_stdout());
  request.error = handle_of(s.streams.child_stderr());
  for (void* h : s.settings.passed_handles) request.inherit.push_back(static_cast<HANDLE>(h));
  request.raw_line = s.settings.raw_line;
  request.new_group = s.settings.leads_group();
  request.console_flags = console_flags(s.settings.console_mode);
  if (s.settings.containment) {
    // The job ends the tree when its handle closes, and holds its limits.
    request.kill_tree_on_close = true;
    request.memory_max = s.settings.containment->memory_max;
    request.processes_max = s.settings.containment->pids_max;
    request.cpu_max = s.settings.containment->cpu_max;
  }
  return request;
}

// The started child recorded in the Popen, under the start gate.
void record_start(detail::PopenState& s, std::shared_ptr<detail::ProcessHandle> handle) {
  std::shared_lock<std::shared_mutex> gate(detail::start_gate());
  s.process.handle = std::move(handle);
  s.process.child_pid = static_cast<int>(s.process.handle->started.pid);
  // A new group's id is its leader's.
  if (s.settings.leads_group()) s.process.child_pgid = s.process.child_pid;
  s.process.child_started = true;
  if (s.settings.containment) s.process.cgroup = std::make_shared<detail::Cgroup>();
  detail::register_child(s, -1);
}

}  // namespace

void Popen::execute_process() {
  if (!state_) throw std::logic_error("start_process: this Popen was moved from");
  detail::PopenState& s = *state_;
  if (s.process.start_attempted) {
    throw std::logic_error("start_process: this Popen has already started (or tried to start)");
  }
  s.process.start_attempted = true;
  try {
    refuse_what_cannot_start(s);
    const detail::win::StartRequest request = start_request(s);
    // The parent's stream handles exist before the start, so nothing can
    // fail once the child runs.
    s.streams.setup_comm_channels();
    auto handle = std::make_shared<detail::ProcessHandle>();
    try {
      handle->started = detail::win::start(request);
    } catch (const std::system_error& e) {
      raise_start_error(static_cast<DWORD>(e.code().value()), s.settings);
    }
    record_start(s, std::move(handle));
    s.streams.close_child_fds();
  } catch (CalledProcessError& e) {
    s.streams.cleanup_fds();
    detail::add_context(e, s);
    throw;
  } catch (...) {
    s.streams.cleanup_fds();
    throw;
  }
}

}  // namespace subprocess
