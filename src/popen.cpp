// Popen: its state, the argument vector, deferred start, waiting, polling
// and the exchange entry point. The start itself is in start.cpp.
#include <cassert>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "context.hpp"
#include "exchange.hpp"
#include "state.hpp"
#include "stop.hpp"
#include "subprocess/subprocess.hpp"
#include "terminal.hpp"
#include "util.hpp"
#include "wait.hpp"

namespace subprocess {

// An argument list names the program first: without one there is nothing
// to start, which is said before anything is made.
Popen::Popen(detail::ArgumentList, std::vector<std::string> args)
    : state_(std::make_unique<detail::PopenState>()) {
  if (args.empty()) throw std::invalid_argument("no program to run");
  state_->settings.arg_list = std::move(args);
}

Popen::Popen(detail::CommandString, const std::string& cmd)
    : state_(std::make_unique<detail::PopenState>()) {
  // A blank line is the single empty argument, whose start fails as any
  // program that is not there.
  state_->settings.arg_list = util::split(cmd, " \t");
}

Popen::Popen(detail::FromCommand, const Command& command)
    : state_(std::make_unique<detail::PopenState>()) {
  if (command.args().empty()) throw std::invalid_argument("no program to run");
  state_->settings.arg_list = command.args();
  detail::ArgumentDeducer argd(this);
  command.apply(argd);
}

Popen::Popen(Popen&& other) noexcept = default;
Popen& Popen::operator=(Popen&& other) noexcept = default;
Popen::~Popen() = default;

void Popen::populate_c_argv() {
  std::vector<char*>& ptrs = state_->settings.arg_ptrs;
  ptrs.clear();
  ptrs.reserve(state_->settings.arg_list.size() + 1);
  for (auto& arg : state_->settings.arg_list) ptrs.push_back(arg.data());
  ptrs.push_back(nullptr);
}

void Popen::start_unless_deferred() {
  if (!state_->settings.spawn_deferred) execute_process();
}

void Popen::start_process() {
  if (!state_) throw std::logic_error("start_process: this Popen was moved from");
  // Only a Popen built with defer_spawn{true} starts here, and only once; in
  // a build without assertions, execute_process refuses the second start.
  assert(state_->settings.spawn_deferred && "start_process needs defer_spawn{true}");
  execute_process();
}

namespace {

// What wait() and poll() give once the child is reaped: its code, or 0 for
// a status that somebody else took.
int reaped_code(const detail::PopenState& s) noexcept {
  return s.process.status_lost ? 0 : s.process.exit_status.returncode();
}

detail::Clock::time_point deadline_after(std::chrono::nanoseconds limit) noexcept {
  return detail::later(detail::Clock::now(), limit);
}

}  // namespace

int Popen::wait() {
  if (!state_ || !state_->process.child_started) return 0;
  if (state_->settings.timeout) {
    return wait_until(deadline_after(*state_->settings.timeout), state_->settings.timeout);
  }
  detail::reap(*state_, true);
  return reaped_code(*state_);
}

int Popen::wait_until(std::chrono::steady_clock::time_point deadline,
                      std::optional<std::chrono::nanoseconds> limit) {
  if (!state_ || !state_->process.child_started) return 0;
  if (!detail::reap_by(*state_, deadline)) {
    TimeoutExpired e("wait timed out", {}, {});
    e.limit = limit;
    throw detail::with_context(e, *state_);
  }
  return reaped_code(*state_);
}

int Popen::poll() {
  if (!state_ || !state_->process.child_started) return 0;
  return detail::reap(*state_, false) ? reaped_code(*state_) : 0;
}

std::optional<ExitStatus> Popen::try_wait() {
  if (!state_ || !state_->process.child_started || !detail::reap(*state_, false))
    return std::nullopt;
  return state_->process.exit_status;
}

std::optional<ExitStatus> Popen::exit_status() const noexcept {
  if (!state_ || !state_->process.child_reaped) return std::nullopt;
  return state_->process.exit_status;
}

bool Popen::resize_terminal(unsigned short rows, unsigned short columns) {
  if (!state_ || !state_->streams.terminal) return false;
  if (!util::resize_terminal(state_->streams.terminal.get(), rows, columns)) {
    throw OSError("ioctl failed", errno);
  }
  return true;
}

bool Popen::contained() const noexcept { return state_ && state_->process.cgroup != nullptr; }

std::optional<TreeUsage> Popen::tree_usage() const {
  if (!contained()) return std::nullopt;
  return detail::tree_usage(*state_);
}

bool Popen::send_signal_to_tree(int sig) { return state_ && detail::signal_tree(*state_, sig); }

void Popen::wait_tree() {
  if (state_) detail::wait_tree(*state_, std::nullopt);
}

void Popen::wait_tree_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                            std::optional<std::chrono::nanoseconds> limit) {
  if (!state_ || detail::wait_tree(*state_, deadline)) return;
  TimeoutExpired e("tree wait timed out", {}, {});
  e.limit = limit;
  throw detail::with_context(e, *state_);
}

std::optional<ResourceUsage> Popen::resource_usage() const noexcept {
  if (!state_ || !state_->process.child_reaped) return std::nullopt;
  return state_->process.usage;
}

bool Popen::send_signal(int sig) { return state_ && detail::signal_child(*state_, sig); }

bool Popen::send_signal_to_group(int sig) { return state_ && detail::signal_group(*state_, sig); }

int Popen::pid() const noexcept { return state_ ? state_->process.child_pid : -1; }

int Popen::retcode() const noexcept { return state_ ? state_->process.return_code : -1; }

std::pair<Buffer, Buffer> Popen::communicate(const char* msg, std::size_t len) {
  if (!state_) return {};
  if (state_->settings.timeout)
    return communicate_until(msg, len, deadline_after(*state_->settings.timeout),
                             state_->settings.timeout);
  detail::ExchangeLimits limits;
  limits.drain = state_->settings.drain_limit;
  auto result = state_->communication.communicate(msg, len, limits);
  wait();
  return result;
}

std::pair<Buffer, Buffer> Popen::communicate_until(const char* msg, std::size_t len,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::optional<std::chrono::nanoseconds> limit) {
  if (!state_) return {};
  detail::PopenState& s = *state_;
  detail::ExchangeLimits limits;
  limits.deadline = deadline;
  limits.drain = s.settings.drain_limit;
  try {
    auto result = s.communication.communicate(msg, len, limits);
    if (s.process.child_started && !detail::reap_by(s, deadline)) {
      // The streams are done but the child runs on: the next call returns
      // this result once the child ends.
      s.communication.keep(std::move(result));
      throw TimeoutExpired("communicate timed out", s.communication.kept());
    }
    return result;
  } catch (TimeoutExpired& e) {
    e.limit = limit;
    detail::add_context(e, s);
    throw;
  }
}

int Popen::send(const char* msg, std::size_t len) {
  return state_ ? state_->communication.send(msg, len) : -1;
}

bool Popen::close_input() noexcept {
  if (!state_ || state_->streams.input() == nullptr) return false;
  state_->streams.release_input();
  return true;
}

FILE* Popen::input() const noexcept { return state_ ? state_->streams.input() : nullptr; }
FILE* Popen::output() const noexcept { return state_ ? state_->streams.output() : nullptr; }
FILE* Popen::error() const noexcept { return state_ ? state_->streams.error() : nullptr; }

namespace detail {

void finish_tree(PopenState& s, std::optional<Clock::time_point> grace_end) {
  if (!s.process.cgroup && !s.leads_group()) return;
  if (!settle_tree(s, grace_end.value_or(Clock::now()))) {
    signal_tree(s, SIGKILL);
    // A cgroup goes at once after SIGKILL, and is removed once empty; a
    // tree the caller may not signal is left to the Popen's destructor
    // after this bound. A group's members may stay zombies of another
    // parent for a while: SIGKILL has ended them, nothing is waited for.
    if (s.process.cgroup) wait_tree(s, Clock::now() + std::chrono::seconds(2));
  }
}

namespace {

// The command's deadline passed: the stop policy ends it, its pipes read
// all along (a child that writes as it ends is never left blocked on a full
// pipe for the grace), and what they hold after the reap is taken.
std::pair<Buffer, Buffer> end_timed_out(PopenState& s) {
  Stop stop;
  stop.begin(s, Clock::now());
  const std::optional<Clock::time_point> grace_end = stop.kill_at();
  ExchangeLimits grace;
  grace.deadline = stop.kill_at();
  grace.drain = stop.policy().last_read;
  try {
    std::pair<Buffer, Buffer> result = s.communication.communicate(nullptr, 0, grace);
    // The pipes ended within the grace; the child may not have.
    if (!stop.kill_at() || !reap_by(s, *stop.kill_at())) {
      stop.advance(s, Clock::now());
      reap(s, true);
    }
    finish_tree(s, grace_end);
    return result;
  } catch (const TimeoutExpired&) {
    // The grace is over with the pipes still open: the progress is kept.
  }
  stop.advance(s, Clock::now());
  reap(s, true);
  // The child is reaped: its pipes are read for a bounded time, and what
  // they hold then is taken before they close.
  ExchangeLimits last;
  last.drain = stop.policy().last_read;
  std::pair<Buffer, Buffer> result = s.communication.communicate(nullptr, 0, last);
  finish_tree(s, grace_end);
  return result;
}

}  // namespace

std::pair<Buffer, Buffer> exchange_to_end(Popen& p, const std::string& timed_out_text) {
  PopenState& s = *state_of(p);
  try {
    try {
      return p.communicate();  // timed by the Popen's own timeout, if it has one
    } catch (const TimeoutExpired&) {
      auto captured = end_timed_out(s);
      TimeoutExpired e(timed_out_text, std::move(captured.first), std::move(captured.second));
      e.limit = s.settings.timeout;
      throw with_context(e, s);
    }
  } catch (...) {
    end_and_reap(s);
    throw;
  }
}

PopenState* state_of(Popen& p) noexcept { return p.state_.get(); }
const PopenState* state_of(const Popen& p) noexcept { return p.state_.get(); }

Buffer finish_check_output(Popen& p) {
  PopenState& s = *state_of(p);
  std::pair<Buffer, Buffer> res;
  try {
    res = exchange_to_end(p, "Command timed out");
  } catch (...) {
    end_and_reap(s);  // also when the text could not be made: no child is left
    throw;
  }
  // -1 after the exchange: the program reaped the command itself (SIGCHLD
  // ignored, a handler, another thread), so its status was never seen.
  if (p.retcode() == -1) throw OSError("waitpid failed", ECHILD);
  if (p.retcode() != 0) {
    CalledProcessError e("Command failed", p.retcode(), std::move(res.first),
                         std::move(res.second));
    e.status = s.process.exit_status;
    throw with_context(std::move(e), s);
  }
  return std::move(res.first);
}

}  // namespace detail

}  // namespace subprocess
