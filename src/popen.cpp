// Popen: the argument vector, deferred start, waiting, polling and the
// exchange entry point. The start itself is in start.cpp.
#include <cassert>
#include <cerrno>

#include <csignal>

#include <sys/wait.h>

#include "subprocess/subprocess.hpp"
#include "util.hpp"

namespace subprocess {

namespace {

// Exit status, or the signal number for a child a signal ended; 255 else.
int decode_status(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return 255;
}

}  // namespace

void Popen::populate_c_argv() {
  arg_ptrs.clear();
  arg_ptrs.reserve(arg_list.size() + 1);
  for (auto& arg : arg_list) arg_ptrs.push_back(arg.data());
  arg_ptrs.push_back(nullptr);
}

void Popen::set_command_line(const std::string& cmd) {
  command_line = cmd;
  arg_list = util::split(cmd, " \t");
}

void Popen::start_process() {
  // Only a Popen built with defer_spawn{true} starts here, and only once; in
  // a build without assertions, execute_process refuses the second start.
  assert(spawn_deferred && "start_process needs defer_spawn{true}");
  execute_process();
}

int Popen::wait() {
  // A child that was never started, or is already reaped, is not waited for:
  // its pid may belong to another child by now.
  if (!child_started || child_reaped) return 0;
  auto [ret, status] = util::wait_for_child_exit(child_pid);
  if (ret == -1) {
    if (errno != ECHILD) throw OSError("waitpid failed", errno);
    // Somebody else reaped it (SIGCHLD ignored, a handler or another thread
    // calling waitpid(-1)): its status is gone.
    child_reaped = true;
    status_lost = true;
    return 0;
  }
  child_reaped = true;
  return decode_status(status);
}

int Popen::poll() {
  if (!child_started) return 0;
  if (child_reaped) {
    // A status that was never seen is not claimed to be a success.
    return_code = status_lost ? -1 : 0;
    return 0;
  }
  int status = 0;
  int ret = waitpid(child_pid, &status, WNOHANG);
  if (ret == child_pid) {
    child_reaped = true;
    return_code = decode_status(status);
  } else if (ret == -1) {
    if (errno != ECHILD) throw OSError("waitpid failed", errno);
    child_reaped = true;
    status_lost = true;
    return_code = -1;
    return 0;
  } else {
    return_code = 0;
  }
  return return_code;
}

std::pair<Buffer, Buffer> Popen::communicate(const char* msg, std::size_t len) {
  auto result = streams.communicate(msg, len);
  int rc = wait();
  return_code = status_lost ? -1 : rc;
  return result;
}

namespace detail {

void reap_after_failure(Popen& p) noexcept {
  // Not reaped yet, so the pid cannot belong to anyone else.
  if (!p.child_started || p.child_reaped) return;
  p.streams.cleanup_fds();
  ::kill(p.child_pid, SIGKILL);
  int status = 0;
  while (waitpid(p.child_pid, &status, 0) == -1 && errno == EINTR) {
  }
  p.child_reaped = true;
}

}  // namespace detail

}  // namespace subprocess
