// What every wait and transfer of the Windows layer shares: a time limit
// as the milliseconds a wait takes, and the sizes of one read or write.
#ifndef SUBPROCESS_WINDOWS_TRANSFER_HPP
#define SUBPROCESS_WINDOWS_TRANSFER_HPP

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace subprocess::detail::win {

// The milliseconds a wait takes for `timeout` (none: INFINITE); never
// INFINITE for a finite one, however long.
inline DWORD wait_ms(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return INFINITE;
  const auto ms = timeout->count();
  if (ms <= 0) return 0;
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

// The same until `deadline`, rounded up so that the wait never ends early.
inline DWORD wait_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  return wait_ms(
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
}

// One transfer moves at most this much.
constexpr DWORD kMaxTransfer = DWORD{1} << 20;

inline DWORD transfer_size(std::size_t left) {
  return left < kMaxTransfer ? static_cast<DWORD>(left) : kMaxTransfer;
}

// Room for the next read past the `length` bytes `data` holds: it grows by
// half (64 KiB at first) once less than 4 KiB is left. The read's size.
inline DWORD make_read_room(std::string& data, std::size_t length) {
  if (data.size() - length < 4096) {
    const std::size_t room = data.size() + data.size() / 2;
    data.resize(room < 65536 ? 65536 : room);
  }
  return transfer_size(data.size() - length);
}

}  // namespace subprocess::detail::win

#endif
