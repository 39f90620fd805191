// The stop policy's state machine: SIGTERM, the grace, SIGKILL, the last
// read's end, each step taken once and only while it still applies.
#include "stop.hpp"

#include <csignal>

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

}  // namespace subprocess::detail
