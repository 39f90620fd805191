// One child's streams as overlapped transfers, completed through an event
// per stream or through a shared completion port.
#include "transfers.hpp"

#include <io.h>

#include <cerrno>

#include "errno_map.hpp"
#include "transfer.hpp"

namespace subprocess::detail::win {

namespace {

// A child that has written this much writes a lot: its capture grows in
// large steps from then on.
constexpr std::size_t kLargeOutput = std::size_t{64} * 1024;
constexpr std::size_t kLargeRoom = std::size_t{1} << 20;
// Reads for a callback land here first.
constexpr std::size_t kChunk = std::size_t{64} * 1024;

HANDLE handle_of(FILE* fp) noexcept {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp)));
}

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
  n = transfer_size(b.bytes.size() - b.length);
  return b.bytes.data() + b.length;
}

}  // namespace

StreamTransfers::StreamTransfers(Feed* feed, Sink* sinks, int count, HANDLE port)
    : feed_(feed), sinks_(sinks), count_(count), port_(port) {
  transfers_.resize(static_cast<std::size_t>(count) + 1);
  for (Transfer& t : transfers_) t.owner = this;
  for (int i = 0; i < count_; ++i) {
    if (sinks_[i].fp == nullptr) *sinks_[i].done = true;
  }
}

StreamTransfers::~StreamTransfers() { abandon_all(); }

bool StreamTransfers::any_pending() const {
  for (const Transfer& t : transfers_) {
    if (t.pending) return true;
  }
  return false;
}

bool StreamTransfers::open() const {
  bool open = feed_ != nullptr;
  for (int i = 0; i < count_; ++i) open = open || !*sinks_[i].done;
  return open;
}

bool StreamTransfers::prepare(Transfer& t, FILE* fp) {
  if (t.handle == nullptr) t.handle = handle_of(fp);
  if (port_ != nullptr) {
    // Each completion comes to the port; a handle joins it once.
    if (!t.joined && CreateIoCompletionPort(t.handle, port_, 0, 0) == nullptr) return false;
    t.joined = true;
    return true;
  }
  if (!t.event) t.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return static_cast<bool>(t.event);
}

const char* StreamTransfers::first_failure() const {
  for (int i = 0; i < count_; ++i) {
    if (!*sinks_[i].done) return sinks_[i].failure;
  }
  return "fwrite error";
}

void StreamTransfers::end_input() {
  *feed_->written = feed_->len;
  feed_->close();  // the child sees its end
  feed_ = nullptr;
}

void StreamTransfers::end_output(int i, int error) {
  Sink& sink = sinks_[i];
  if (error != 0) {
    *sink.error = error;
  } else if (sink.deliver && sink.lines && sink.pending.length > 0) {
    deliver_bytes(sink, {}, true);  // the last partial line
  }
  *sink.done = true;
}

void StreamTransfers::start() {
  if (feed_ != nullptr && !transfers_[0].pending) {
    if (*feed_->written >= feed_->len) {
      end_input();
    } else {
      start_write();
    }
  }
  for (int i = 0; i < count_; ++i) {
    if (!*sinks_[i].done && !transfers_[static_cast<std::size_t>(i) + 1].pending) start_read(i);
  }
}

void StreamTransfers::start_write() {
  Transfer& t = transfers_[0];
  if (!prepare(t, feed_->fp)) {
    *feed_->error = errno_from(GetLastError());
    end_input();
    return;
  }
  const DWORD n = transfer_size(feed_->len - *feed_->written);
  t.ov = OVERLAPPED{};
  t.ov.hEvent = t.event.get();
  if (WriteFile(t.handle, feed_->msg + *feed_->written, n, nullptr, &t.ov) ||
      GetLastError() == ERROR_IO_PENDING) {
    t.pending = true;  // its completion tells when it is done, at once or not
    return;
  }
  const DWORD e = GetLastError();
  // A child that stopped reading is not an error; the input ends either way.
  if (e != ERROR_NO_DATA && e != ERROR_BROKEN_PIPE) *feed_->error = errno_from(e);
  end_input();
}

void StreamTransfers::start_read(int i) {
  Sink& sink = sinks_[i];
  Transfer& t = transfers_[static_cast<std::size_t>(i) + 1];
  if (!prepare(t, sink.fp)) {
    end_output(i, errno_from(GetLastError()));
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

void StreamTransfers::completed(std::size_t at, bool ok, DWORD n, DWORD error) {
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
  if (*sink.done) return;  // ended while this was in flight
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

void StreamTransfers::settle(std::size_t at, bool count) {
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

void StreamTransfers::settle_all() {
  for (std::size_t i = 0; i < transfers_.size(); ++i) settle(i, true);
}

void StreamTransfers::abandon_all() noexcept {
  for (std::size_t i = 0; i < transfers_.size(); ++i) settle(i, false);
}

void StreamTransfers::cancel_all() {
  for (Transfer& t : transfers_) {
    if (t.pending) CancelIoEx(t.handle, &t.ov);
  }
}

}  // namespace subprocess::detail::win
