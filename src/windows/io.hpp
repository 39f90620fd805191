// Blocking reads and writes on the engine's descriptors, done as overlapped
// transfers on the handle under each one and waited for. Failures follow
// the helpers' convention: -1 (or a short count) with errno set.
#ifndef SUBPROCESS_SRC_IO_HPP
#define SUBPROCESS_SRC_IO_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace subprocess::util {

// One read or write moves at most this much.
constexpr std::size_t kMaxRead = std::size_t{1} << 20;

// The parent's output streams are unbuffered here: no read can take bytes
// ahead of an exchange, which has no non-blocking read to get them back.
constexpr bool kBufferedReads = false;

// How many bytes a pipe holds now, unread; -1 where it does not say.
long bytes_waiting(int fd) noexcept;

// Every write waits for its room: nothing to wait for beforehand.
inline int wait_writable(int) noexcept { return 0; }

// Reads what is there, waiting for the first byte: the count (0 at the end
// of the stream), or -1 with errno.
std::int64_t read_once(int fd, char* buf, std::size_t n) noexcept;

// Writes all of buf unless the reader is gone (EPIPE) or a write fails; the
// count written. Without `wait`, only what the pipe takes at once.
std::size_t write_waiting(int fd, const char* buf, std::size_t n, bool wait) noexcept;

struct NoGrowthHook {
  void operator()(std::size_t) const noexcept {}
};

// Reads until the end of input into `bytes` past the `held` bytes it holds
// already; once a read fills the room the array grows by half (`on_grow`
// hears the total so far at each growth), and the bytes past the result
// stay zero. The total, or -1 with errno.
template <typename Bytes, typename OnGrow = NoGrowthHook>
std::int64_t read_all(int fd, Bytes& bytes, OnGrow on_grow = OnGrow{}, std::size_t held = 0) {
  std::size_t total = held;
  for (;;) {
    while (total < bytes.size()) {
      std::size_t room = bytes.size() - total;
      std::int64_t got = read_once(fd, bytes.data() + total, room < kMaxRead ? room : kMaxRead);
      if (got == -1) return -1;
      if (got == 0) return static_cast<std::int64_t>(total);
      total += static_cast<std::size_t>(got);
    }
    std::size_t before = bytes.size();
    auto target = static_cast<std::size_t>(static_cast<double>(before) * 1.5);
    if (target <= before) target = before + 8192;  // sizes 0 and 1 would never grow
    on_grow(total);
    bytes.resize(target);
  }
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_IO_HPP
