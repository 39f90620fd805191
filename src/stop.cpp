// The stop policy's state machine: SIGTERM, the grace, SIGKILL, the last
// read's end, each step taken once and only while it still applies.
#include "stop.hpp"

#include <csignal>

#include "exchange.hpp"
#include "state.hpp"
#include "wait.hpp"

namespace subprocess::detail {

void Stop::begin(PopenState& s, Clock::time_point now) {
  if (begun_) return;
  begun_ = true;
  if (!tree_running(s)) {
    read_until_ = now + policy_.last_read;  // only its pipes' last read is left
    return;
  }
  signal_tree(s, SIGTERM);
  kill_at_ = now + policy_.grace;
}

void Stop::advance(PopenState& s, Clock::time_point now) {
  if (!begun_) return;
  if (kill_at_ && now >= *kill_at_) {
    if (tree_running(s)) signal_tree(s, SIGKILL);
    kill_at_.reset();
  }
  if (s.process.child_reaped) {
    // A contained tree that outlives the child still gets its SIGKILL at
    // the end of the grace; the pipes are read until a while after that.
    if (!tree_running(s)) kill_at_.reset();
    if (!read_until_) read_until_ = (kill_at_ ? *kill_at_ : now) + policy_.last_read;
  }
}

void ExchangeEnd::look(PopenState& s, Clock::time_point now, bool streams_done) {
  if (deadline_ && !stop_.begun() && now >= *deadline_) stop_.begin(s, now);
  stop_.advance(s, now);
  if (s.process.child_reaped && !read_until_ && !streams_done) {
    // The child is gone and a descendant may hold its pipes: they are read
    // a bounded time more.
    if (stop_.begun()) {
      read_until_ = stop_.read_until();
    } else if (drain_) {
      read_until_ = later(now, *drain_);
    }
  }
}

bool ExchangeEnd::over(PopenState& s, Clock::time_point now) {
  if (!stop_.begun() || !tree_running(s)) return true;
  if (stop_.kill_at()) return false;  // the tree keeps the child's grace
  finish_tree(s, now);                // SIGKILL was sent: what is left goes at once
  return true;
}

std::optional<ExchangeEnd::Clock::time_point> ExchangeEnd::wake(
    bool streams_given_up) const noexcept {
  std::optional<Clock::time_point> wake;
  auto consider = [&wake](std::optional<Clock::time_point> t) {
    if (t && (!wake || *t < *wake)) wake = t;
  };
  if (!stop_.begun()) consider(deadline_);
  consider(stop_.kill_at());
  if (!streams_given_up) consider(read_until_);
  return wake;
}

}  // namespace subprocess::detail
