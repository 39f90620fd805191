// How a child past its deadline is ended, the same under every driver:
// SIGTERM to it (to the group it leads instead, when it leads one), a grace
// in which it may end by itself while its pipes are still read, SIGKILL to
// it and its group, and once it is reaped a last bounded read of its pipes.
// Internal to the library.
#ifndef SUBPROCESS_SRC_STOP_HPP
#define SUBPROCESS_SRC_STOP_HPP

#include <chrono>

namespace subprocess::detail {

struct StopPolicy {
  std::chrono::milliseconds grace;      // SIGTERM to SIGKILL
  std::chrono::milliseconds last_read;  // reading after the reap, at most
};

// What check_output's `timeout` and a ChildSet's deadlines do.
inline constexpr StopPolicy kDeadlineStop{std::chrono::milliseconds(200),
                                          std::chrono::milliseconds(100)};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_STOP_HPP
