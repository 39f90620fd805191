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
#include "transfer.hpp"
#include "transfers.hpp"

namespace subprocess::detail {

namespace {

using Clock = std::chrono::steady_clock;
using win::errno_from;
using win::UniqueHandle;

HANDLE handle_of(FILE* fp) noexcept {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
}

// One wait over the transfers in flight, `ms` at most, and every transfer
// it finds done taken. One wait takes 64 handles at most: past that (a
// pipeline of more than 21 stages with every stream piped) it waits on the
// first 64 and looks at the rest each millisecond.
void wait_and_take(win::StreamTransfers& io, const std::vector<HANDLE>& events,
                   const std::vector<std::size_t>& at_transfer, DWORD ms) {
  const bool many = events.size() > MAXIMUM_WAIT_OBJECTS;
  if (many && ms > 1) ms = 1;
  const auto waited = static_cast<DWORD>(many ? MAXIMUM_WAIT_OBJECTS : events.size());
  const DWORD r = WaitForMultipleObjects(waited, events.data(), FALSE, ms);
  if (r == WAIT_FAILED) throw win::os_error(io.first_failure(), GetLastError());
  if (r == WAIT_TIMEOUT && !many) return;
  // Every transfer that is done is taken, not only the first.
  const std::size_t first = r < WAIT_OBJECT_0 + waited ? r - WAIT_OBJECT_0 : 0;
  for (std::size_t k = first; k < events.size(); ++k) {
    if (WaitForSingleObject(events[k], 0) != WAIT_OBJECT_0) continue;
    win::StreamTransfers::Transfer& t = io.transfer(at_transfer[k]);
    DWORD n = 0;
    const bool ok = GetOverlappedResult(t.handle, &t.ov, &n, FALSE) != 0;
    io.completed(at_transfer[k], ok, n, ok ? ERROR_SUCCESS : GetLastError());
  }
}

// The child is gone and a descendant still holds the pipes: what they hold
// already is taken, then they close.
void give_up_streams(win::StreamTransfers& io, Sink* sinks, int count) {
  io.settle_all();
  if (io.feeding()) io.end_input();
  for (int i = 0; i < count; ++i) {
    if (*sinks[i].done) continue;
    if (finish_sink(sinks[i]) == -1) *sinks[i].error = errno;
    *sinks[i].done = true;
  }
}

PumpEnd run(win::StreamTransfers& io, Sink* sinks, int count,
            std::optional<Clock::time_point> deadline, const EndWatch& watch) {
  bool ended = watch.ended_already;
  std::optional<Clock::time_point> drain_end;
  if (watch.drain && ended) drain_end = later(Clock::now(), *watch.drain);
  std::vector<HANDLE> events;
  std::vector<std::size_t> at_transfer;
  for (;;) {
    io.start();
    events.clear();
    at_transfer.clear();
    for (std::size_t at = 0; at < io.size(); ++at) {
      if (!io.pending(at)) continue;
      events.push_back(io.transfer(at).event.get());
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
    wait_and_take(io, events, at_transfer, ms);
    if (watch_end && watch.ended()) {
      ended = true;
      drain_end = later(Clock::now(), *watch.drain);
    }
    const auto now = Clock::now();
    if (drain_end && now >= *drain_end) {
      give_up_streams(io, sinks, count);
      return PumpEnd::finished;
    }
    if (deadline && now >= *deadline && io.open()) {
      // Stopped, not failed: what is in flight is settled and counted, and
      // the streams stay open for the next exchange.
      io.settle_all();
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
  if (r == 0 && sink.deliver && sink.lines && sink.pending.length > 0) {
    deliver_bytes(sink, {}, true);
  }
  const int saved = errno;
  sink.close();
  errno = saved;
  return r;
}

PumpEnd pump(Feed* feed, Sink* sinks, int sink_count, std::optional<Clock::time_point> deadline,
             const EndWatch& watch) {
  win::StreamTransfers io(feed, sinks, sink_count);
  return run(io, sinks, sink_count, deadline, watch);
}

}  // namespace subprocess::detail
