// How a child past its deadline is ended, the same under every driver:
// SIGTERM to it (to the group it leads instead, when it leads one), a grace
// in which it may end by itself while its pipes are still read, SIGKILL to
// it and its group, and once it is reaped a last bounded read of its pipes.
// The durations are data; `Stop` is the one state machine that walks them.
// Internal to the library.
#ifndef SUBPROCESS_SRC_STOP_HPP
#define SUBPROCESS_SRC_STOP_HPP

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

struct PopenState;

struct StopPolicy {
  std::chrono::milliseconds grace;      // SIGTERM to SIGKILL
  std::chrono::milliseconds last_read;  // reading after the reap, at most
};

// What check_output's `timeout` and a ChildSet's deadlines do.
inline constexpr StopPolicy kDeadlineStop{std::chrono::milliseconds(200),
                                          std::chrono::milliseconds(100)};

// One child's way through the policy. The driver reads the child's pipes
// all along, reaps it when it can, and calls advance() at the times next()
// names (and whenever else it likes); nothing here blocks or reads.
class Stop {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Stop(const StopPolicy& policy = kDeadlineStop) noexcept : policy_(policy) {}

  // The deadline passed: SIGTERM to the child's tree (nothing to send to a
  // child already reaped), and the grace begins. Throws OSError "kill failed".
  void begin(PopenState& s, Clock::time_point now);
  // SIGKILL once the grace is over and the child still runs; once it is
  // reaped, the time its pipes' last read ends. Throws OSError "kill failed".
  void advance(PopenState& s, Clock::time_point now);

  bool begun() const noexcept { return begun_; }
  // When advance() has something to do: the end of the grace (while the
  // SIGKILL is still due); nullopt otherwise.
  std::optional<Clock::time_point> kill_at() const noexcept { return kill_at_; }
  // Once the child is reaped after the deadline: when its pipes are given
  // up (what they hold then is taken).
  std::optional<Clock::time_point> read_until() const noexcept { return read_until_; }
  const StopPolicy& policy() const noexcept { return policy_; }

 private:
  StopPolicy policy_;
  bool begun_ = false;
  std::optional<Clock::time_point> kill_at_;
  std::optional<Clock::time_point> read_until_;
};

// One child's way to the end of its exchange, the same under every driver
// that reads its pipes as they come (a ChildSet, a Pool, a Pipeline's
// stages): its deadline and the stop it begins, the bound on reading once
// the child is reaped (its drain limit, or after a deadline the stop's
// last read), and after a deadline the end of its whole tree. The driver
// reaps what it can, then calls look(); once the streams are done and the
// child reaped, over() says whether the exchange has ended. Nothing here
// reads, writes or blocks but over()'s last wait for a killed tree.
class ExchangeEnd {
 public:
  using Clock = Stop::Clock;

  ExchangeEnd() = default;
  ExchangeEnd(std::optional<Clock::time_point> deadline,
              std::optional<std::chrono::nanoseconds> drain_limit) noexcept
      : deadline_(deadline), drain_(drain_limit) {}

  // The deadline begins the stop, the stop advances (SIGKILL once the grace
  // is over), and a reaped child's open streams get their bound. Throws
  // OSError "kill failed".
  void look(PopenState& s, Clock::time_point now, bool streams_done);
  // The streams' bound has passed: the driver takes what they hold now and
  // closes them.
  bool streams_over(Clock::time_point now) const noexcept {
    return read_until_ && now >= *read_until_;
  }
  bool streams_bounded() const noexcept { return read_until_.has_value(); }
  // With the streams done and the child reaped: whether the exchange has
  // ended. After a deadline, a tree (a cgroup, a group the child led) that
  // still runs keeps the child's grace and is looked at again; once the
  // grace is over, what is left of it is killed and waited for.
  bool over(PopenState& s, Clock::time_point now);
  // When look() or over() next has something to do: the deadline, the end
  // of the grace, and the streams' bound unless they are being given up.
  std::optional<Clock::time_point> wake(bool streams_given_up = false) const noexcept;
  bool timed_out() const noexcept { return stop_.begun(); }
  // The deadline is now, whatever it was (nothing once the stop has begun):
  // the next look() begins the stop.
  void expire(Clock::time_point now) noexcept {
    if (!stop_.begun() && (!deadline_ || now < *deadline_)) deadline_ = now;
  }
  // The grace is still running (its SIGKILL not sent yet).
  bool in_grace() const noexcept { return stop_.kill_at().has_value(); }

 private:
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::nanoseconds> drain_;
  Stop stop_;
  std::optional<Clock::time_point> read_until_;
};

// After a deadline of a child that is contained or led a group: its tree
// gets the child's grace as a whole (until `grace_end`), what is left of it
// then is killed at once, and its cgroup is waited for and removed. Nothing
// for any other child.
void finish_tree(PopenState& s, std::optional<Stop::Clock::time_point> grace_end);

// The exchange of a blocking call that runs a command to its end
// (check_output, run): communicate(), and when the Popen's `timeout` passes,
// the policy walked while the pipes are read, then TimeoutExpired with
// `timed_out_text`, what the command wrote, the limit and the command. On
// any throw the command is ended and reaped first.
std::pair<Buffer, Buffer> exchange_to_end(Popen& p, const std::string& timed_out_text);

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_STOP_HPP
