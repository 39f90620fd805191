// What a ChildSet's Impl is made of on every platform: each child's
// exchange as a set holds it (its Popen, its progress and wiring, its
// ending), the set's bookkeeping (results ready to hand back, the guard
// against re-entry from a callback), and the round that a callback may
// outlive. The platform's ChildSet file adds its event source: the poller
// and the reading threads on POSIX, the completion port on Windows.
// Internal to the library.
#ifndef SUBPROCESS_SRC_CHILD_SET_CORE_HPP
#define SUBPROCESS_SRC_CHILD_SET_CORE_HPP

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "communication.hpp"
#include "exchange.hpp"
#include "state.hpp"
#include "stop.hpp"
#include "subprocess/subprocess.hpp"
#include "wait.hpp"

// A set's Impl belongs to the library alone: its members stay out of the
// shared library's exports, though ChildSet's are there.
#if defined(__GNUC__) && !defined(_WIN32)
#define SUBPROCESS_INTERNAL __attribute__((visibility("hidden")))
#else
#define SUBPROCESS_INTERNAL
#endif

namespace subprocess::detail {

// One child's exchange in a set.
struct SetChild {
  using Clock = std::chrono::steady_clock;

  std::size_t index = 0;
  Popen popen;
  std::unique_ptr<ExchangeProgress> pr;  // begun as every exchange begins
  Feed feed;
  Sink sinks[2];
  ExchangeEnd ending;    // its deadline, stop, drain and tree
  bool touched = false;  // in this round's list

  explicit SetChild(Popen p) : popen(std::move(p)) {}
  PopenState& state() { return *state_of(popen); }

  // The exchange begins as every exchange does (a stopped one goes on: what
  // it captured and the rest of its input are kept); without a limit of its
  // own, a child's `timeout` option is its deadline, as it is
  // check_output's. On a throw the child is ended and reaped: the set has
  // taken it, and it is not left running for nobody.
  void begin(std::string& input, std::optional<Clock::time_point> deadline);
  // Its result, once its exchange is over: a failed write or read raises
  // (OSError "fwrite error", "read to obuf failed", "read to ebuf failed").
  Finished result();
};

// A command handed to start threads by ChildSet::start: what its child
// gets once it has started.
struct PendingStart {
  std::string input;
  std::optional<std::chrono::nanoseconds> limit;  // its deadline from its start
  bool stop = false;                              // stop() came before the child
};

// The bookkeeping every platform's set keeps.
struct SetBook {
  std::size_t next_index = 0;
  std::deque<Finished> ready;                             // finished, not handed back yet
  std::unordered_map<std::size_t, PendingStart> pending;  // starts under way, by index
  int depth = 0;          // rounds under way (a callback runs inside one)
  bool orphaned = false;  // its ChildSet was destroyed by a callback

  // A call the set refuses from inside one of its own callbacks.
  void refuse_reentry(const char* call) const;
  // A command that could not start: its result, with `start_error` in
  // run()'s words, is ready under `index`.
  void failed_start(std::size_t index, const std::vector<std::string>& args,
                    const std::exception_ptr& error);
  // Children or starts are under way.
  bool busy(std::size_t children) const noexcept { return children != 0 || !pending.empty(); }
};

// A Popen handed to a set: refused when it never started; `take` makes the
// set's record of it (and the set itself where there is none yet), and when
// that throws the child is ended and reaped, not left running for nobody.
template <typename Take>
auto take_child(Popen& child, Take&& take) -> decltype(take()) {
  const PopenState* started = state_of(child);
  if (started == nullptr || !started->process.child_started) {
    throw std::invalid_argument("ChildSet: the Popen was never started");
  }
  try {
    return take();
  } catch (...) {
    if (PopenState* given = state_of(child)) end_and_reap(*given);
    throw;
  }
}

// One round of `impl` (its round(block)), the count of rounds under way
// kept: a callback may destroy the set, which then ends with the round.
// False when it did: `impl` is gone.
template <typename Impl>
bool run_round(Impl* impl, bool block) {
  ++impl->depth;
  try {
    impl->round(block);
  } catch (...) {
    if (--impl->depth == 0 && impl->orphaned)
      delete impl;  // NOLINT(cppcoreguidelines-owning-memory)
    throw;
  }
  if (--impl->depth == 0 && impl->orphaned) {
    delete impl;  // NOLINT(cppcoreguidelines-owning-memory)
    return false;
  }
  return true;
}

// What a caller's own loop may sleep before the set's next wake: -1 for
// none, 0 when it is due, else milliseconds rounded up (a wake too far for
// an int is the longest sleep poll() takes, never -1, which is "forever").
int timeout_ms_until(std::optional<std::chrono::steady_clock::time_point> wake);

// How many threads `t` allows a set or a pool, the caller's own included:
// its count, or by default 4 (fewer on a machine that runs fewer at once).
// Past four, threads taking page faults in one address space (every fresh
// page of a capture is one) wait for each other in the kernel, and the job
// gets slower, not faster.
std::size_t threads_allowed(threads t) noexcept;

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_CHILD_SET_CORE_HPP
