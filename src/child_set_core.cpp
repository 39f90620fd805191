// The parts of a ChildSet that every platform shares.
#include "child_set_core.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "context.hpp"
#include "state.hpp"
#include "wait.hpp"

namespace subprocess::detail {

void SetChild::begin(std::string& input, std::optional<Clock::time_point> deadline) {
  PopenState& s = state();
  // The option is a span, not a time point, so it is counted from this call; a deadline passed in
  // wins over it.
  if (!deadline && s.settings.timeout) deadline = later(Clock::now(), *s.settings.timeout);
  ending = ExchangeEnd(deadline, s.settings.drain_limit);
  try {
    pr = s.communication.take_exchange(nullptr, 0, &input);
    s.communication.wire(*pr, feed, sinks);
  } catch (...) {
    end_and_reap(s);
    throw;
  }
}

Finished SetChild::result() {
  // All three checks come before the moves below, so a throw leaves the captured bytes in `pr`.
  // When several failed, only the first in this order is reported.
  if (pr->write_error != 0) throw OSError("fwrite error", pr->write_error);
  if (pr->out_error != 0) throw OSError("read to obuf failed", pr->out_error);
  if (pr->err_error != 0) throw OSError("read to ebuf failed", pr->err_error);
  const PopenState& s = state();
  Finished f;
  f.index = index;
  // Moved, not copied: a second call would not find the captured bytes again.
  f.output = std::move(pr->out());
  f.error = std::move(pr->err());
  f.status = s.process.exit_status;
  f.usage = s.process.usage;
  f.timed_out = ending.timed_out();
  return f;
}

void SetBook::refuse_reentry(const char* call) const {
  // `run_round` holds `depth` above zero while a round runs, callbacks included.
  if (depth > 0) {
    throw std::logic_error(std::string("ChildSet::") + call +
                           ": called from one of the set's own callbacks");
  }
}

void SetBook::failed_start(std::size_t index, const std::vector<std::string>& args,
                           const std::exception_ptr& error) {
  Finished f;
  f.index = index;
  f.start_error = start_failure_text(args, error);
  ready.push_back(std::move(f));
}

std::size_t threads_allowed(threads t) noexcept {
  if (t.count != 0) return t.count;
  // The explicit type is needed because `hardware_concurrency()` is unsigned and 4 is an int.
  return std::min<std::size_t>(std::thread::hardware_concurrency(), 4);
}

int timeout_ms_until(std::optional<std::chrono::steady_clock::time_point> wake) {
  if (!wake) return -1;
  const auto now = std::chrono::steady_clock::now();
  // Returning here keeps `left` positive, so the remainder below only ever rounds up.
  if (*wake <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now).count();
  // 1,500,000 ns gives 1 + 1 = 2 ms, while 2,000,000 ns stays 2. Rounded down, a sleep would end
  // before the wake, and the last fraction of a millisecond would become a busy loop of zero
  // timeouts.
  const std::int64_t ms = left / 1000000 + (left % 1000000 != 0 ? 1 : 0);
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace subprocess::detail
