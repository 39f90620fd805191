// How a child ended (`ExitStatus`), and how the library turns a limit
// into a deadline. Part of <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_STATUS_HPP
#define SUBPROCESS_STATUS_HPP

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "subprocess/export.hpp"

namespace subprocess {

// How a child ended: it exited with a code, or a signal ended it (perhaps
// with a core dump). A default ExitStatus is unknown: the child was reaped
// by somebody else (SIGCHLD ignored, a handler or another thread calling
// waitpid(-1)), so its status was never seen.
class SUBPROCESS_API ExitStatus {
 public:
  ExitStatus() noexcept = default;
  static ExitStatus exited_with(int code) noexcept { return ExitStatus(kExited, code, false); }
  static ExitStatus killed_by(int signal, bool core_dumped = false) noexcept {
    return ExitStatus(kSignaled, signal, core_dumped);
  }

  bool exited() const noexcept { return kind_ == kExited; }
  bool signaled() const noexcept { return kind_ == kSignaled; }
  bool known() const noexcept { return kind_ != kUnknown; }
  bool success() const noexcept { return exited() && value_ == 0; }
  int code() const noexcept { return exited() ? value_ : -1; }      // -1 unless exited()
  int signal() const noexcept { return signaled() ? value_ : -1; }  // -1 unless signaled()
  bool core_dumped() const noexcept { return core_; }
  // One number as wait() and poll() give it: the exit code or the signal
  // number; -1 when unknown.
  int returncode() const noexcept { return known() ? value_ : -1; }

  friend bool operator==(const ExitStatus& a, const ExitStatus& b) noexcept {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.core_ == b.core_;
  }
  friend bool operator!=(const ExitStatus& a, const ExitStatus& b) noexcept { return !(a == b); }

 private:
  enum Kind : unsigned char { kUnknown, kExited, kSignaled };
  ExitStatus(Kind kind, int value, bool core) noexcept : kind_(kind), value_(value), core_(core) {}
  Kind kind_ = kUnknown;
  int value_ = -1;
  bool core_ = false;
};

// What a child used, as its reap reports it: its CPU time in user and in
// system mode, and its peak resident memory. Its own figures only (a
// descendant's count once the child has reaped that descendant itself).
struct SUBPROCESS_API ResourceUsage {
  std::chrono::microseconds user_time{0};
  std::chrono::microseconds system_time{0};
  std::uint64_t peak_resident_bytes = 0;
};

// What a contained tree used as a whole, from its cgroup: CPU time (all
// of it, and in user and system mode) and, where the memory controller is
// enabled for it (Linux 5.19), its peak memory.
struct SUBPROCESS_API TreeUsage {
  std::chrono::microseconds cpu_time{0};
  std::chrono::microseconds user_time{0};
  std::chrono::microseconds system_time{0};
  std::optional<std::uint64_t> peak_memory_bytes;
};

namespace detail {

// A limit as nanoseconds, saturated: one too long for them (hours::max(), an
// infinite or NaN floating-point count) is the longest they hold, a zero or
// negative one is zero ("now"). No limit ever overflows into a past deadline.
template <typename Rep, typename Period>
constexpr std::chrono::nanoseconds saturated_ns(std::chrono::duration<Rep, Period> d) noexcept {
  using Ns = std::chrono::nanoseconds;
  const long double x = std::chrono::duration<long double, std::nano>(d).count();
  if (!(x < static_cast<long double>(Ns::max().count()))) return Ns::max();
  if (!(x > 0)) return Ns::zero();
  if constexpr (std::is_integral_v<Rep>) {
    if (x < 4.0e18L) return std::chrono::ceil<Ns>(d);  // exact, and far from overflow
  }
  auto r = static_cast<Ns::rep>(x);
  if (static_cast<long double>(r) < x) ++r;  // rounded up, as ceil would
  return Ns(r);
}

// The time `limit` from now; the latest time point there is when that is
// past it.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point deadline_in(
    std::chrono::duration<Rep, Period> limit) noexcept {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds ns = saturated_ns(limit);
  if (ns > std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + ns;
}

}  // namespace detail

}  // namespace subprocess

#endif  // SUBPROCESS_STATUS_HPP
