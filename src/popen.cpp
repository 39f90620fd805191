// Popen: its state, the argument vector, deferred start, waiting, polling
// and the exchange entry point. The start itself is in start.cpp.
#include <cassert>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <sys/wait.h>

#include "state.hpp"
#include "subprocess/subprocess.hpp"
#include "util.hpp"
#include "wait.hpp"

namespace subprocess {

Popen::Popen(detail::ArgumentList, std::vector<std::string> args)
    : state_(std::make_unique<detail::PopenState>()) {
  state_->arg_list = std::move(args);
}

Popen::Popen(detail::CommandString, const std::string& cmd)
    : state_(std::make_unique<detail::PopenState>()) {
  state_->arg_list = util::split(cmd, " \t");
}

Popen::Popen(Popen&& other) noexcept = default;
Popen& Popen::operator=(Popen&& other) noexcept = default;
Popen::~Popen() = default;

void Popen::populate_c_argv() {
  std::vector<char*>& ptrs = state_->arg_ptrs;
  ptrs.clear();
  ptrs.reserve(state_->arg_list.size() + 1);
  for (auto& arg : state_->arg_list) ptrs.push_back(arg.data());
  ptrs.push_back(nullptr);
}

void Popen::start_unless_deferred() {
  if (!state_->spawn_deferred) execute_process();
}

void Popen::start_process() {
  if (!state_) throw std::logic_error("start_process: this Popen was moved from");
  // Only a Popen built with defer_spawn{true} starts here, and only once; in
  // a build without assertions, execute_process refuses the second start.
  assert(state_->spawn_deferred && "start_process needs defer_spawn{true}");
  execute_process();
}

int Popen::wait() {
  // A child that was never started, or is already reaped, is not waited for:
  // its pid may belong to another child by now.
  if (!state_ || !state_->child_started || state_->child_reaped) return 0;
  detail::PopenState& s = *state_;
  auto [ret, status] = util::wait_for_child_exit(s.child_pid);
  if (ret == -1) {
    if (errno != ECHILD) throw OSError("waitpid failed", errno);
    // Somebody else reaped it (SIGCHLD ignored, a handler or another thread
    // calling waitpid(-1)): its status is gone.
    s.child_reaped = true;
    s.status_lost = true;
    return 0;
  }
  s.child_reaped = true;
  return util::decode_status(status);
}

int Popen::poll() {
  if (!state_ || !state_->child_started) return 0;
  detail::PopenState& s = *state_;
  if (s.child_reaped) {
    // A status that was never seen is not claimed to be a success.
    s.return_code = s.status_lost ? -1 : 0;
    return 0;
  }
  int status = 0;
  int ret = waitpid(s.child_pid, &status, WNOHANG);
  if (ret == s.child_pid) {
    s.child_reaped = true;
    s.return_code = util::decode_status(status);
  } else if (ret == -1) {
    if (errno != ECHILD) throw OSError("waitpid failed", errno);
    s.child_reaped = true;
    s.status_lost = true;
    s.return_code = -1;
    return 0;
  } else {
    s.return_code = 0;
  }
  return s.return_code;
}

int Popen::pid() const noexcept { return state_ ? state_->child_pid : -1; }

int Popen::retcode() const noexcept { return state_ ? state_->return_code : -1; }

std::pair<Buffer, Buffer> Popen::communicate(const char* msg, std::size_t len) {
  if (!state_) return {};
  auto result = state_->communication.communicate(msg, len);
  int rc = wait();
  state_->return_code = state_->status_lost ? -1 : rc;
  return result;
}

int Popen::send(const char* msg, std::size_t len) {
  return state_ ? state_->communication.send(msg, len) : -1;
}

FILE* Popen::input() const noexcept { return state_ ? state_->streams.input() : nullptr; }
FILE* Popen::output() const noexcept { return state_ ? state_->streams.output() : nullptr; }
FILE* Popen::error() const noexcept { return state_ ? state_->streams.error() : nullptr; }

namespace detail {

void reap_after_failure(Popen& p) noexcept {
  // Not reaped yet, so the pid cannot belong to anyone else.
  if (!p.state_ || !p.state_->child_started || p.state_->child_reaped) return;
  PopenState& s = *p.state_;
  s.streams.cleanup_fds();
  ::kill(s.child_pid, SIGKILL);
  int status = 0;
  while (waitpid(s.child_pid, &status, 0) == -1 && errno == EINTR) {
  }
  s.child_reaped = true;
}

}  // namespace detail

}  // namespace subprocess
