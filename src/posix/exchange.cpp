// One poll loop on the calling thread: the input written as its pipe takes
// it, every output read as it comes, a deadline and a bounded read after the
// child has ended. No thread is made; no signal disposition changes.
#include "exchange.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "io.hpp"
#include "pipe.hpp"
#include "prefault.hpp"
#include "sigpipe.hpp"

namespace subprocess::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A child that has filled this much of the pipe writes a lot: let the pipe
// hold more, so that each read takes more at once.
constexpr std::size_t kLargeOutput = std::size_t{64} * 1024;
constexpr std::size_t kLargeRoom = std::size_t{1} << 20;
// A read that takes this much has probably left more in the pipe.
constexpr std::size_t kFullRead = std::size_t{64} * 1024;

// One read of a stream. A terminal's side fails with EIO once the child's
// side is closed: that is its end, as 0 is a pipe's.
ssize_t read_stream(int fd, void* buf, std::size_t n) noexcept {
  ssize_t got = read(fd, buf, n);
  if (got == -1 && errno == EIO) return 0;
  return got;
}

}  // namespace

int make_nonblocking(int fd) noexcept {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_NONBLOCK) != 0) return flags;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : flags;
}

void restore_flags(int fd, int flags) noexcept {
  if (flags != -1 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags);
}

namespace {

// What a read that failed means here: nothing to read yet (0), or a failure
// (-1, errno set).
int nothing_yet_or_failed() noexcept {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// A line callback with a partial line waiting: the read lands right after
// it, and every line it completes goes out.
int read_after_partial_line(Sink& sink, int fd, std::size_t* got) {
  Buffer& p = sink.pending;
  make_line_room(p, 65536);
  std::size_t room = p.bytes.size() - p.length;
  ssize_t n =
      read_stream(fd, p.bytes.data() + p.length, room < util::kMaxRead ? room : util::kMaxRead);
  if (n == -1) return nothing_yet_or_failed();
  if (got != nullptr) *got = static_cast<std::size_t>(n);
  const std::size_t from = p.length;
  p.length += static_cast<std::size_t>(n);
  if (sink.grown != nullptr && !*sink.grown && p.length >= kLargeOutput) {
    *sink.grown = true;  // a long line: each read takes more at once
    util::grow_pipe(fd);
  }
  complete_lines(sink, from, n == 0);
  return n == 0 ? 1 : 0;
}

// A callback's read: a chunk on the stack, handed over whole or as lines.
int read_for_callback(Sink& sink, int fd, std::size_t* got) {
  char chunk[65536];
  ssize_t n = read_stream(fd, chunk, sizeof chunk);
  if (n == -1) return nothing_yet_or_failed();
  if (got != nullptr) *got = static_cast<std::size_t>(n);
  deliver_bytes(sink, std::string_view(chunk, static_cast<std::size_t>(n)), n == 0);
  return n == 0 ? 1 : 0;
}

// A full capture grows, with room for `taken` bytes read past it: to hold
// exactly what is left where every writer has closed its end (the pipe
// holds all of it), else by half, or at once to room of its own where the
// child writes a lot, that room faulted in ahead of the reads.
void grow_capture(Sink& sink, int fd, std::size_t taken = 0) {
  Buffer& b = *sink.buf;
  const std::size_t need = b.length + taken;
  const long left = writers_gone(sink) ? util::bytes_waiting(fd) : -1;
  auto target = static_cast<std::size_t>(static_cast<double>(b.bytes.size()) * 1.5);
  if (target <= b.bytes.size()) target = b.bytes.size() + 8192;
  if (left > 0) {
    target = need + static_cast<std::size_t>(left);
  } else {
    // A child that has written this much writes a lot: the capture moves
    // at once to room of its own that grows by remapping, never by a copy
    // (its pages cost nothing until the bytes land).
    if (b.length >= kLargeOutput && target < kLargeRoom) target = kLargeRoom;
    // A full pipe behind a full buffer is a large writer too: its capture
    // goes to that room at once, without the copies of the small steps.
    if (target < kLargeRoom) {
      const long held = util::bytes_waiting(fd);
      if (held > 0 && b.length + static_cast<std::size_t>(held) >= kLargeOutput / 2) {
        target = kLargeRoom;
      }
    }
  }
  if (target < need) target = need;
  if (sink.prefault != nullptr) sink.prefault->settle(sink.slot);  // the room may move
  b.bytes.resize(target);
  if (sink.prefault != nullptr && target - b.length >= Prefault::kWorthFrom) {
    sink.prefault->ahead(sink.slot, b.bytes.data() + b.length, b.bytes.data() + target);
  }
}

// A full capture that is large, or whose writers are gone, reads first
// into a chunk on the stack: a stream that ends exactly at the capture's
// room leaves the room as it is, and one that goes on grows it.
int read_past_full(Sink& sink, int fd, std::size_t* got) {
  char chunk[65536];
  ssize_t n = read_stream(fd, chunk, sizeof chunk);
  if (n == 0) return 1;
  if (n == -1) return nothing_yet_or_failed();
  if (got != nullptr) *got = static_cast<std::size_t>(n);
  const auto took = static_cast<std::size_t>(n);
  grow_capture(sink, fd, took);
  Buffer& b = *sink.buf;
  std::memcpy(b.bytes.data() + b.length, chunk, took);
  b.length += took;
  return 0;
}

}  // namespace

bool writers_gone(Sink& sink) {
  if (!sink.writers_gone) sink.writers_gone = util::hung_up(fileno(sink.fp));
  return sink.writers_gone;
}

int read_some(Sink& sink, std::size_t* got) {
  int fd = fileno(sink.fp);
  if (got != nullptr) *got = 0;
  if (sink.deliver && sink.lines && sink.pending.length > 0) {
    return read_after_partial_line(sink, fd, got);
  }
  if (sink.deliver) return read_for_callback(sink, fd, got);
  Buffer& b = *sink.buf;
  if (b.length == b.bytes.size() && (b.length >= kLargeOutput || sink.writers_gone)) {
    return read_past_full(sink, fd, got);
  }
  if (b.length == b.bytes.size()) grow_capture(sink, fd);
  std::size_t room = b.bytes.size() - b.length;
  ssize_t n =
      read_stream(fd, b.bytes.data() + b.length, room < util::kMaxRead ? room : util::kMaxRead);
  if (n == 0) return 1;
  if (n == -1) return nothing_yet_or_failed();
  if (got != nullptr) *got = static_cast<std::size_t>(n);
  b.length += static_cast<std::size_t>(n);
  if (!*sink.grown && b.length >= kLargeOutput) {
    *sink.grown = true;
    if (!writers_gone(sink)) util::grow_pipe(fd);  // more may come
  }
  return 0;
}

int finish_sink(Sink& sink) {
  // Only what the pipe holds now is taken: a descendant that keeps writing
  // cannot hold the caller longer than that.
  std::size_t bound = std::size_t{1} << 20;
  const long held = util::bytes_waiting(fileno(sink.fp));
  if (held >= 0) bound = static_cast<std::size_t>(held);
  int flags = make_nonblocking(fileno(sink.fp));
  int r = 0;
  for (std::size_t taken = 0; taken < bound;) {
    std::size_t got = 0;
    r = read_some(sink, &got);
    if (r != 0 || got == 0) break;
    taken += got;
  }
  int saved = errno;
  if (flags != -1 && (flags & O_NONBLOCK) == 0) fcntl(fileno(sink.fp), F_SETFL, flags);
  // A callback's last partial line is delivered too.
  if (r == 0 && sink.deliver && sink.lines && sink.pending.length > 0)
    deliver_bytes(sink, {}, true);
  sink.close();
  errno = saved;
  return r == -1 ? -1 : 0;
}

bool write_some(Feed& feed, bool reader_gone) noexcept {
  std::size_t left = feed.len - *feed.written;
  util::SigpipeGuard guard;
  ssize_t w = write(fileno(feed.fp), feed.msg + *feed.written,
                    left < util::kMaxRead ? left : util::kMaxRead);
  if (w > 0) {
    *feed.written += static_cast<std::size_t>(w);
    return true;
  }
  if (reader_gone && (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK)) {
    // A terminal's side never fails with EPIPE: once the child's side is
    // closed poll() says POLLHUP and write() EAGAIN. What was not read is
    // dropped, as with a pipe whose reader has gone.
    *feed.written = feed.len;
    return false;
  }
  if (w == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // A child that stopped reading (EPIPE) is not an error; the input
    // closes either way, so that the child can finish its output.
    if (errno != EPIPE && errno != EINVAL) *feed.error = errno;
    *feed.written = feed.len;
  }
  return false;
}

namespace {

PumpEnd pump_loop(Feed* feed, Sink* sinks, int sink_count,
                  std::optional<Clock::time_point> deadline, const EndWatch& watch);

}  // namespace

PumpEnd pump(Feed* feed, Sink* sinks, int sink_count, std::optional<Clock::time_point> deadline,
             const EndWatch& watch) {
  // The first two captures into buffers get their room faulted in ahead of
  // the reads once it is large (a helper thread, made only then); the
  // helper is done with every buffer before the loop's caller sees it.
  Prefault prefault;
  struct Unhook {
    Sink* sinks;
    int count;
    ~Unhook() {
      for (int i = 0; i < count; ++i) sinks[i].prefault = nullptr;
    }
  } unhook{sinks, sink_count};
  int slot = 0;
  for (int i = 0; i < sink_count && slot < Prefault::kSlots; ++i) {
    if (sinks[i].deliver || sinks[i].buf == nullptr) continue;
    sinks[i].prefault = &prefault;
    sinks[i].slot = slot++;
  }
  return pump_loop(feed, sinks, sink_count, deadline, watch);
}

namespace {

// The loop of one exchange on the calling thread, in its parts: the
// streams made non-blocking, the descriptors to poll, how long to sleep,
// the reads and writes a poll allows, the child's end, and the two ways
// out (the drain ran out, the deadline passed).
class PumpLoop {
 public:
  PumpLoop(Feed* feed, Sink* sinks, int sink_count, std::optional<Clock::time_point> deadline,
           const EndWatch& watch)
      : feed_(feed),
        sinks_(sinks),
        count_(sink_count),
        deadline_(deadline),
        watch_(watch),
        sink_flags_(static_cast<std::size_t>(sink_count), -1),
        at_sink_(static_cast<std::size_t>(sink_count), -1) {
    // One SIGPIPE guard for every write of the exchange (and the close of
    // its input), not one per write. Callbacks run under it too: a write of
    // their own to a broken pipe fails with EPIPE rather than raising
    // SIGPIPE.
    if (feed_ != nullptr) guard_.emplace();
    // Flags to give back if the deadline leaves the streams open.
    feed_flags_ = feed_ != nullptr ? make_nonblocking(fileno(feed_->fp)) : -1;
    for (int i = 0; i < count_; ++i) {
      if (sinks_[i].fp == nullptr) *sinks_[i].done = true;
      if (!*sinks_[i].done) flags_of(i) = make_nonblocking(fileno(sinks_[i].fp));
    }
    ended_ = watch_.ended_already;
    if (watch_.drain && ended_) drain_end_ = later(Clock::now(), *watch_.drain);
  }

  PumpEnd run() {
    // A small input goes straight through: no poll before the first write.
    if (feed_ != nullptr && *feed_->written < feed_->len) write_some(*feed_);
    for (;;) {
      if (!gather()) return PumpEnd::finished;
      if (!wait()) continue;
      handle_events();
      const auto now = Clock::now();
      if (drain_end_ && now >= *drain_end_) {
        give_up_streams();
        return PumpEnd::finished;
      }
      if (deadline_ && now >= *deadline_ && any_open()) {
        give_back_flags();  // stopped, not failed
        return PumpEnd::deadline;
      }
    }
  }

 private:
  int& flags_of(int i) { return sink_flags_[static_cast<std::size_t>(i)]; }
  int& at_sink(int i) { return at_sink_[static_cast<std::size_t>(i)]; }
  pollfd& at(int index) { return fds_[static_cast<std::size_t>(index)]; }

  const char* first_failure() const {
    for (int i = 0; i < count_; ++i) {
      if (!*sinks_[i].done) return sinks_[i].failure;
    }
    return "fwrite error";
  }

  // The descriptors this turn polls; false when no stream is left.
  bool gather() {
    if (feed_ != nullptr && *feed_->written >= feed_->len) {
      feed_->close();  // everything is written: the child sees its end
      feed_ = nullptr;
    }
    fds_.clear();
    at_feed_ = -1;
    if (feed_ != nullptr) {
      at_feed_ = static_cast<int>(fds_.size());
      fds_.push_back({fileno(feed_->fp), POLLOUT, 0});
    }
    for (int i = 0; i < count_; ++i) {
      at_sink(i) = -1;
      if (*sinks_[i].done) continue;
      at_sink(i) = static_cast<int>(fds_.size());
      fds_.push_back({fileno(sinks_[i].fp), POLLIN, 0});
    }
    if (fds_.empty()) return false;
    watch_end_ = watch_.drain && !ended_;
    at_exit_ = -1;
    if (watch_end_ && watch_.exit_fd != -1) {
      at_exit_ = static_cast<int>(fds_.size());
      fds_.push_back({watch_.exit_fd, POLLIN, 0});
    }
    return true;
  }

  // How long this poll may sleep (-1: until something is ready): to the
  // deadline, to the end of the drain, and (to see the child end where no
  // descriptor tells) 5 ms.
  std::int64_t sleep_ns() const {
    std::optional<Clock::time_point> wake = deadline_;
    if (drain_end_ && (!wake || *drain_end_ < *wake)) wake = drain_end_;
    std::optional<std::chrono::nanoseconds> sleep;
    if (wake) sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - Clock::now());
    if (watch_end_ && at_exit_ == -1) {
      constexpr std::chrono::nanoseconds kLook = std::chrono::milliseconds(5);
      if (!sleep || *sleep > kLook) sleep = kLook;
    }
    if (!sleep) return -1;
    return sleep->count() < 0 ? 0 : static_cast<std::int64_t>(sleep->count());
  }

  // Waits for the descriptors; false when a signal interrupted the wait,
  // which is resumed (the reads and writes never block here, so no call is
  // left stuck, and the deadline is looked at again).
  bool wait() {
    const std::int64_t sleep = sleep_ns();
    if (fds_.size() == 1 && at_feed_ == -1 && read_on_ && sleep == -1) {
      // One stream left, and its last read took all it could: read again at
      // once, and poll only once a read comes back short.
      fds_[0].revents = POLLIN;
      return true;
    }
    if (util::poll_for(fds_.data(), fds_.size(), sleep) == -1) {
      if (errno != EINTR) throw OSError(first_failure(), errno);
      return false;
    }
    return true;
  }

  // The writes and reads the poll allows, and whether the child has ended.
  void handle_events() {
    if (at_feed_ != -1 && at(at_feed_).revents != 0) {
      write_some(*feed_, (at(at_feed_).revents & (POLLHUP | POLLERR)) != 0);
    }
    for (int i = 0; i < count_; ++i) {
      const int index = at_sink(i);
      if (index == -1 || at(index).revents == 0) continue;
      std::size_t got = 0;
      int r = read_some(sinks_[i], &got);
      read_on_ = got >= kFullRead;
      // The writer has gone: what is left is read to the end at once, with
      // no poll in between.
      while (r == 0 && got > 0 && (at(index).revents & POLLHUP) != 0)
        r = read_some(sinks_[i], &got);
      if (r == -1) *sinks_[i].error = errno;  // raised once the others are done
      if (r != 0) *sinks_[i].done = true;
    }
    if (watch_end_ && (at_exit_ == -1 || at(at_exit_).revents != 0) && watch_.ended()) {
      ended_ = true;
      drain_end_ = later(Clock::now(), *watch_.drain);
    }
  }

  // The child is gone and a descendant still holds the pipes: what they
  // hold already is taken, then they close.
  void give_up_streams() {
    if (feed_ != nullptr) feed_->close();
    for (int i = 0; i < count_; ++i) {
      if (*sinks_[i].done) continue;
      if (finish_sink(sinks_[i]) == -1) *sinks_[i].error = errno;
      *sinks_[i].done = true;
    }
  }

  bool any_open() const {
    bool open = feed_ != nullptr && *feed_->written < feed_->len;
    for (int i = 0; i < count_; ++i) open = open || !*sinks_[i].done;
    return open;
  }

  // The streams a deadline leaves open get their flags back.
  void give_back_flags() {
    if (feed_ != nullptr && feed_flags_ != -1) fcntl(fileno(feed_->fp), F_SETFL, feed_flags_);
    for (int i = 0; i < count_; ++i) {
      if (!*sinks_[i].done && flags_of(i) != -1) fcntl(fileno(sinks_[i].fp), F_SETFL, flags_of(i));
    }
  }

  Feed* feed_;
  Sink* sinks_;
  int count_;
  std::optional<Clock::time_point> deadline_;
  const EndWatch& watch_;
  std::optional<util::SigpipeGuard> guard_;
  int feed_flags_ = -1;
  std::vector<int> sink_flags_;
  bool ended_ = false;  // the child has ended (its drain, if any, has begun)
  std::optional<Clock::time_point> drain_end_;
  std::vector<pollfd> fds_;
  std::vector<int> at_sink_;  // each sink's place in fds_, or -1
  int at_feed_ = -1;
  int at_exit_ = -1;
  bool watch_end_ = false;  // this turn looks for the child's end
  bool read_on_ = false;    // the last read took a full read's worth: more is likely there
};

PumpEnd pump_loop(Feed* feed, Sink* sinks, int sink_count,
                  std::optional<Clock::time_point> deadline, const EndWatch& watch) {
  return PumpLoop(feed, sinks, sink_count, deadline, watch).run();
}

}  // namespace

}  // namespace subprocess::detail
