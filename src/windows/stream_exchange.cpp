#include "stream_exchange.hpp"

#include "transfer.hpp"

namespace subprocess::detail::win {

Exchange::Exchange(UniqueHandle input_pipe, std::string_view input, UniqueHandle output_pipe,
                   UniqueHandle error_pipe)
    : input_(input) {
  in_.pipe = std::move(input_pipe);
  out_.pipe = std::move(output_pipe);
  err_.pipe = std::move(error_pipe);
  for (Stream* s : {&in_, &out_, &err_}) {
    if (!s->pipe) continue;
    s->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s->event) {
      s->failed = GetLastError();
      s->pipe.reset();
    }
  }
}

Exchange::~Exchange() {
  for (Stream* s : {&in_, &out_, &err_}) cancel(*s);
}

void Exchange::finish(Stream& s) {
  s.pipe.reset();
  s.data.resize(s.length);
}

bool Exchange::start_read(Stream& s) {
  const DWORD n = make_read_room(s.data, s.length);
  s.ov = OVERLAPPED{};
  s.ov.hEvent = s.event.get();
  if (ReadFile(s.pipe.get(), s.data.data() + s.length, n, nullptr, &s.ov) ||
      GetLastError() == ERROR_IO_PENDING) {
    s.pending = true;  // done at once or not: the event says so either way
    return true;
  }
  DWORD e = GetLastError();
  if (e != ERROR_BROKEN_PIPE) s.failed = e;  // a broken pipe is the end
  finish(s);
  return false;
}

bool Exchange::start_write() {
  if (written_ >= input_.size()) {
    in_.pipe.reset();  // all written: the child sees its input end
    return false;
  }
  const DWORD n = transfer_size(input_.size() - written_);
  in_.ov = OVERLAPPED{};
  in_.ov.hEvent = in_.event.get();
  if (WriteFile(in_.pipe.get(), input_.data() + written_, n, nullptr, &in_.ov) ||
      GetLastError() == ERROR_IO_PENDING) {
    in_.pending = true;
    return true;
  }
  DWORD e = GetLastError();
  // A child that stopped reading: the rest of the input is dropped.
  if (e != ERROR_NO_DATA && e != ERROR_BROKEN_PIPE) in_.failed = e;
  in_.pipe.reset();
  return false;
}

void Exchange::completed(Stream& s, bool is_input) {
  DWORD n = 0;
  s.pending = false;
  if (!GetOverlappedResult(s.pipe.get(), &s.ov, &n, FALSE)) {
    DWORD e = GetLastError();
    bool end = is_input ? e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE : e == ERROR_BROKEN_PIPE;
    if (!end && e != ERROR_OPERATION_ABORTED) s.failed = e;
    if (is_input) {
      s.pipe.reset();
    } else {
      finish(s);
    }
    return;
  }
  if (is_input) {
    written_ += n;
  } else {
    s.length += n;
  }
}

void Exchange::cancel(Stream& s) {
  if (!s.pending) return;
  // What arrived before the cancel counts; the transfer is settled before
  // its buffer may move.
  CancelIoEx(s.pipe.get(), &s.ov);
  DWORD n = 0;
  if (GetOverlappedResult(s.pipe.get(), &s.ov, &n, TRUE)) {
    if (&s == &in_) {
      written_ += n;
    } else {
      s.length += n;
    }
  }
  s.pending = false;
}

bool Exchange::run(std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (in_.pipe && !in_.pending) start_write();
    for (Stream* s : {&out_, &err_}) {
      if (s->pipe && !s->pending) start_read(*s);
    }
    HANDLE events[3];
    Stream* streams[3];
    DWORD count = 0;
    for (Stream* s : {&in_, &out_, &err_}) {
      if (s->pending) {
        events[count] = s->event.get();
        streams[count++] = s;
      }
    }
    if (count == 0) return true;
    DWORD r = WaitForMultipleObjects(count, events, FALSE, wait_ms(deadline));
    if (r == WAIT_TIMEOUT) {
      if (deadline && Clock::now() < *deadline) continue;
      for (Stream* s : {&in_, &out_, &err_}) cancel(*s);
      return false;
    }
    if (r >= WAIT_OBJECT_0 + count) {
      // The wait itself failed: every stream ends with that error.
      DWORD e = GetLastError();
      for (Stream* s : {&in_, &out_, &err_}) {
        cancel(*s);
        if (s->pipe) s->failed = e;
        finish(*s);
      }
      return true;
    }
    // Every transfer that has completed is taken, not only the first.
    for (DWORD i = r - WAIT_OBJECT_0; i < count; ++i) {
      if (WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) {
        completed(*streams[i], streams[i] == &in_);
      }
    }
  }
}

}  // namespace subprocess::detail::win
