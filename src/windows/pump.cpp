// The exchange's loop on Windows, on the calling thread: the input written
// and every output read as overlapped transfers, one wait over the
// transfers in flight, the deadline and the drain after the child's end.
// Where POSIX polls for readiness, this waits for completions; nothing is
// in flight once it returns or throws. No thread is made.
#include <io.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "../exchange.hpp"
#include "errno_map.hpp"
#include "handle.hpp"
#include "transfer.hpp"

namespace subprocess::detail {

namespace {

using Clock = std::chrono::steady_clock;
using win::errno_from;
using win::UniqueHandle;

// A child that has written this much writes a lot: its capture grows in
// large steps from then on.
constexpr std::size_t kLargeOutput = std::size_t{64} * 1024;
constexpr std::size_t kLargeRoom = std::size_t{1} << 20;
// Reads for a callback land here first.
constexpr std::size_t kChunk = std::size_t{64} * 1024;

HANDLE handle_of(FILE* fp) noexcept {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
}

// One stream's transfer: at most one in flight at a time.
struct Transfer {
  HANDLE handle = nullptr;
  UniqueHandle event;
  OVERLAPPED ov{};
  bool pending = false;
  char* at = nullptr;         // where a read lands
  std::vector<char> scratch;  // a callback's reads
};

// Room for the next read of a capture, in steps of half its size (1 MiB at
// once for a large writer); never while a read is in flight.
char* capture_room(Sink& sink, DWORD& n) {
  Buffer& b = *sink.buf;
  if (b.bytes.size() - b.length < 4096) {
    auto target = static_cast<std::size_t>(static_cast<double>(b.bytes.size()) * 1.5);
    if (target < b.bytes.size() + 8192) target = b.bytes.size() + 8192;
    if (b.length >= kLargeOutput && target < kLargeRoom) target = kLargeRoom;
    b.bytes.resize(target);
  }
  n = win::transfer_size(b.bytes.size() - b.length);
  return b.bytes.data() + b.length;
}

class Loop {
 public:
  Loop(Feed* feed, Sink* sinks, int count) : feed_(feed), sinks_(sinks), count_(count) {
    transfers_.resize(static_cast<std::size_t>(count) + 1);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // However the loop ends, nothing stays in flight on memory it owns.
  ~Loop() {
    for (std::size_t i = 0; i < transfers_.size(); ++i) settle(i, false);
  }

  PumpEnd run(std::optional<Clock::time_point> deadline, const EndWatch& watch);

 private:
  Transfer& input() { return transfers_[0]; }
  Transfer& output(int i) { return transfers_[static_cast<std::size_t>(i) + 1]; }
  bool prepare(Transfer& t, FILE* fp);
  void start_write();
  void start_read(int i);
  void completed(std::size_t at, bool ok, DWORD n, DWORD error);
  void settle(std::size_t at, bool count);
  void end_input();
  void end_output(int i, int error);
  const char* first_failure() const;

  Feed* feed_;
  Sink* sinks_;
  int count_;
  std::vector<Transfer> transfers_;  // the input first, then each output
};

bool Loop::prepare(Transfer& t, FILE* fp) {
  if (t.event) return true;
  t.handle = handle_of(fp);
  t.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return static_cast<bool>(t.event);
}

const char* Loop::first_failure() const {
  for (int i = 0; i < count_; ++i) {
    if (!*sinks_[i].done) return sinks_[i].failure;
  }
  return "fwrite error";
}

void Loop::end_input() {
  *feed_->written = feed_->len;
  feed_->close();  // the child sees its end
  feed_ = nullptr;
}

void Loop::end_output(int i, int error) {
  Sink& sink = sinks_[i];
  if (error != 0) {
    *sink.error = error;
  } else if (sink.deliver && sink.lines && sink.pending.length > 0) {
    deliver_bytes(sink, {}, true);  // the last partial line
  }
  *sink.done = true;
}

void Loop::start_write() {
  Transfer& t = input();
  if (!prepare(t, feed_->fp)) {
    *feed_->error = ENOMEM;
    end_input();
    return;
  }
  const DWORD n = win::transfer_size(feed_->len - *feed_->written);
  t.ov = OVERLAPPED{};
  t.ov.hEvent = t.event.get();
  if (WriteFile(t.handle, feed_->msg + *feed_->written, n, nullptr, &t.ov) ||
      GetLastError() == ERROR_IO_PENDING) {
    t.pending = true;  // the event tells when it is done, at once or not
    return;
  }
  const DWORD e = GetLastError();
  // A child that stopped reading is not an error; the input ends either way.
  if (e != ERROR_NO_DATA && e != ERROR_BROKEN_PIPE) *feed_->error = errno_from(e);
  end_input();
}

void Loop::start_read(int i) {
  Sink& sink = sinks_[i];
  Transfer& t = output(i);
  if (!prepare(t, sink.fp)) {
    end_output(i, ENOMEM);
    return;
  }
  DWORD n = 0;
  if (sink.deliver) {
    if (t.scratch.empty()) t.scratch.resize(kChunk);
    t.at = t.scratch.data();
    n = static_cast<DWORD>(t.scratch.size());
  } else {
    t.at = capture_room(sink, n);
  }
  t.ov = OVERLAPPED{};
  t.ov.hEvent = t.event.get();
  if (ReadFile(t.handle, t.at, n, nullptr, &t.ov) || GetLastError() == ERROR_IO_PENDING) {
    t.pending = true;
    return;
  }
  const DWORD e = GetLastError();
  end_output(i, e == ERROR_BROKEN_PIPE ? 0 : errno_from(e));
}

// A transfer is done: its bytes counted (or handed to the callback).
void Loop::completed(std::size_t at, bool ok, DWORD n, DWORD error) {
  Transfer& t = transfers_[at];
  t.pending = false;
  if (at == 0) {
    if (feed_ == nullptr) return;
    *feed_->written += n;
    if (!ok && error != ERROR_OPERATION_ABORTED) {
      if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE) *feed_->error = errno_from(error);
      end_input();
    }
    return;
  }
  const int i = static_cast<int>(at) - 1;
  Sink& sink = sinks_[i];
  if (n > 0) {
    if (sink.deliver) {
      deliver_bytes(sink, std::string_view(t.at, n), false);
    } else {
      sink.buf->length += n;
      if (sink.grown != nullptr && sink.buf->length >= kLargeOutput) *sink.grown = true;
    }
  }
  if (!ok && error != ERROR_OPERATION_ABORTED) {
    end_output(i, error == ERROR_BROKEN_PIPE ? 0 : errno_from(error));
  }
}

// Ends a transfer in flight: cancelled, waited for, and what it moved before
// the cancel counted (`count`) or dropped (the loop is unwinding).
void Loop::settle(std::size_t at, bool count) {
  Transfer& t = transfers_[at];
  if (!t.pending) return;
  CancelIoEx(t.handle, &t.ov);
  DWORD n = 0;
  const bool ok = GetOverlappedResult(t.handle, &t.ov, &n, TRUE) != 0;
  const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
  if (count) {
    completed(at, ok, n, e);
  } else {
    t.pending = false;
  }
}

PumpEnd Loop::run(std::optional<Clock::time_point> deadline, const EndWatch& watch) {
  for (int i = 0; i < count_; ++i) {
    if (sinks_[i].fp == nullptr) *sinks_[i].done = true;
  }
  bool ended = watch.ended_already;
  std::optional<Clock::time_point> drain_end;
  if (watch.drain && ended) drain_end = later(Clock::now(), *watch.drain);
  std::vector<HANDLE> events;
  std::vector<std::size_t> at_transfer;
  for (;;) {
    if (feed_ != nullptr && *feed_->written >= feed_->len && !input().pending) end_input();
    if (feed_ != nullptr && !input().pending) start_write();
    for (int i = 0; i < count_; ++i) {
      if (!*sinks_[i].done && !output(i).pending) start_read(i);
    }
    events.clear();
    at_transfer.clear();
    for (std::size_t at = 0; at < transfers_.size(); ++at) {
      if (!transfers_[at].pending) continue;
      events.push_back(transfers_[at].event.get());
      at_transfer.push_back(at);
    }
    if (events.empty()) return PumpEnd::finished;

    // How long this wait may sleep: to the deadline, to the end of the
    // drain, and (to see the child end) 5 ms while a drain waits for it.
    const bool watch_end = watch.drain && !ended;
    std::optional<Clock::time_point> wake = deadline;
    if (drain_end && (!wake || *drain_end < *wake)) wake = drain_end;
    DWORD ms = win::wait_ms(wake);
    if (watch_end && ms > 5) ms = 5;
    const DWORD r =
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, ms);
    if (r == WAIT_FAILED) throw OSError(first_failure(), errno_from(GetLastError()));
    if (r != WAIT_TIMEOUT) {
      // Every transfer that is done is taken, not only the first.
      for (std::size_t k = r - WAIT_OBJECT_0; k < events.size(); ++k) {
        if (WaitForSingleObject(events[k], 0) != WAIT_OBJECT_0) continue;
        Transfer& t = transfers_[at_transfer[k]];
        DWORD n = 0;
        const bool ok = GetOverlappedResult(t.handle, &t.ov, &n, FALSE) != 0;
        completed(at_transfer[k], ok, n, ok ? ERROR_SUCCESS : GetLastError());
      }
    }
    if (watch_end && watch.ended()) {
      ended = true;
      drain_end = later(Clock::now(), *watch.drain);
    }

    const auto now = Clock::now();
    if (drain_end && now >= *drain_end) {
      // The child is gone and a descendant still holds the pipes: what they
      // hold already is taken, then they close.
      for (std::size_t at = 0; at < transfers_.size(); ++at) settle(at, true);
      if (feed_ != nullptr) end_input();
      for (int i = 0; i < count_; ++i) {
        if (*sinks_[i].done) continue;
        if (finish_sink(sinks_[i]) == -1) *sinks_[i].error = errno;
        *sinks_[i].done = true;
      }
      return PumpEnd::finished;
    }
    bool open = feed_ != nullptr;
    for (int i = 0; i < count_; ++i) open = open || !*sinks_[i].done;
    if (deadline && now >= *deadline && open) {
      // Stopped, not failed: what is in flight is settled and counted, and
      // the streams stay open for the next exchange.
      for (std::size_t at = 0; at < transfers_.size(); ++at) settle(at, true);
      return PumpEnd::deadline;
    }
  }
}

}  // namespace

int make_nonblocking(int) noexcept { return -1; }  // every transfer is overlapped instead

void restore_flags(int, int) noexcept {}

int finish_sink(Sink& sink) {
  // Only what the pipe holds now is taken: a descendant that keeps writing
  // cannot hold the caller longer than that.
  HANDLE h = handle_of(sink.fp);
  DWORD held = 0;
  int r = 0;
  if (PeekNamedPipe(h, nullptr, 0, nullptr, &held, nullptr) && held > 0) {
    std::vector<char> bytes(held);
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    if ((ReadFile(h, bytes.data(), held, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) &&
        GetOverlappedResult(h, &ov, &n, TRUE)) {
      if (sink.deliver) {
        deliver_bytes(sink, std::string_view(bytes.data(), n), false);
      } else {
        Buffer& b = *sink.buf;
        if (b.bytes.size() - b.length < n) b.bytes.resize(b.length + n);
        std::memcpy(b.bytes.data() + b.length, bytes.data(), n);
        b.length += n;
      }
    } else if (GetLastError() != ERROR_BROKEN_PIPE) {
      errno = errno_from(GetLastError());
      r = -1;
    }
  }
  // A callback's last partial line is delivered too.
  if (r == 0 && sink.deliver && sink.lines && sink.pending.length > 0)
    deliver_bytes(sink, {}, true);
  const int saved = errno;
  sink.close();
  errno = saved;
  return r;
}

PumpEnd pump(Feed* feed, Sink* sinks, int sink_count, std::optional<Clock::time_point> deadline,
             const EndWatch& watch) {
  Loop loop(feed, sinks, sink_count);
  return loop.run(deadline, watch);
}

}  // namespace subprocess::detail
