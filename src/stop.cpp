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
  if (s.process.child_reaped) {
    read_until_ = now + policy_.last_read;  // only its pipes' last read is left
    return;
  }
  signal_tree(s, SIGTERM);
  kill_at_ = now + policy_.grace;
}

void Stop::advance(PopenState& s, Clock::time_point now) {
  if (!begun_) return;
  if (kill_at_ && !s.process.child_reaped && now >= *kill_at_) {
    signal_tree(s, SIGKILL);
    kill_at_.reset();
  }
  if (s.process.child_reaped) {
    kill_at_.reset();
    if (!read_until_) read_until_ = now + policy_.last_read;
  }
}

}  // namespace subprocess::detail
