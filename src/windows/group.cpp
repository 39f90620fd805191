#include "group.hpp"

#include <system_error>

#include "transfer.hpp"

namespace subprocess::detail::win {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

struct ChildGroup::Child {
  std::size_t index = 0;
  Started process;
  UniqueHandle pipes[3];
  Op ops[4];
  std::string input;
  std::size_t written = 0;
  std::string data[3];  // [1] output, [2] error
  std::size_t length[3] = {0, 0, 0};
  DWORD read_error = 0;
  std::optional<Clock::time_point> deadline;
  bool timed_out = false;
  bool ended = false;  // the process's end has been reported
  HANDLE wait = nullptr;
  HANDLE port = nullptr;
};

void CALLBACK ChildGroup::process_ended(void* op, BOOLEAN) {
  auto* o = static_cast<Op*>(op);
  PostQueuedCompletionStatus(o->child->port, 0, 0, &o->ov);
}

ChildGroup::ChildGroup() {
  port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port_) fail("CreateIoCompletionPort failed");
}

ChildGroup::~ChildGroup() { end_all(); }

void ChildGroup::end_all() {
  for (auto& c : children_) {
    if (!c->ended) terminate_tree(c->process, 1);
    for (int i = 0; i < 3; ++i) {
      if (c->ops[i].pending) CancelIoEx(c->pipes[i].get(), &c->ops[i].ov);
    }
  }
  // Every transfer in flight and every process's end is settled before the
  // memory they write goes.
  auto in_flight = [this] {
    for (auto& c : children_) {
      if (!c->ended) return true;
      for (int i = 0; i < 3; ++i) {
        if (c->ops[i].pending) return true;
      }
    }
    return false;
  };
  while (in_flight()) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port_.get(), &bytes, &key, &ov, 10000);
    if (ov == nullptr) break;  // the port failed or nothing came: give up waiting
    Op& op = *reinterpret_cast<Op*>(ov);
    op.pending = false;
    if (op.stream == 3) op.child->ended = true;
    (void)ok;
  }
  for (auto& c : children_) {
    if (c->wait != nullptr) UnregisterWaitEx(c->wait, INVALID_HANDLE_VALUE);
  }
  children_.clear();
}

std::size_t ChildGroup::add(Started child, UniqueHandle input_pipe, std::string input,
                            UniqueHandle output_pipe, UniqueHandle error_pipe,
                            std::optional<Clock::time_point> deadline) {
  auto c = std::make_unique<Child>();
  c->index = added_;
  c->process = std::move(child);
  c->pipes[0] = std::move(input_pipe);
  c->pipes[1] = std::move(output_pipe);
  c->pipes[2] = std::move(error_pipe);
  c->input = std::move(input);
  c->deadline = deadline;
  c->port = port_.get();
  for (int i = 0; i < 4; ++i) {
    c->ops[i].child = c.get();
    c->ops[i].stream = i;
  }
  for (const UniqueHandle& p : c->pipes) {
    if (p && CreateIoCompletionPort(p.get(), port_.get(), 0, 0) == nullptr) {
      fail("CreateIoCompletionPort failed");
    }
  }
  if (!RegisterWaitForSingleObject(&c->wait, c->process.process.get(), process_ended, &c->ops[3],
                                   INFINITE, WT_EXECUTEONLYONCE)) {
    fail("RegisterWaitForSingleObject failed");
  }
  Child& ref = *c;
  children_.push_back(std::move(c));
  ++added_;
  for (int i = 0; i < 3; ++i) start_io(ref, i);
  return ref.index;
}

void ChildGroup::start_io(Child& c, int stream) {
  UniqueHandle& pipe = c.pipes[stream];
  if (!pipe || c.ops[stream].pending) return;
  Op& op = c.ops[stream];
  op.ov = OVERLAPPED{};
  BOOL ok;
  if (stream == 0) {
    if (c.written >= c.input.size()) {
      pipe.reset();  // all written: the child sees its input end
      return;
    }
    ok = WriteFile(pipe.get(), c.input.data() + c.written,
                   transfer_size(c.input.size() - c.written), nullptr, &op.ov);
  } else {
    std::string& d = c.data[stream];
    const DWORD n = make_read_room(d, c.length[stream]);
    ok = ReadFile(pipe.get(), d.data() + c.length[stream], n, nullptr, &op.ov);
  }
  // Done at once or not, the completion comes through the port.
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    op.pending = true;
    return;
  }
  completed(op, 0, GetLastError());
}

void ChildGroup::completed(Op& op, DWORD bytes, DWORD error) {
  Child& c = *op.child;
  op.pending = false;
  if (op.stream == 3) {
    c.ended = true;
    return;
  }
  if (error != 0) {
    // The end of an output, or a child that stopped reading its input.
    bool end = error == ERROR_BROKEN_PIPE || error == ERROR_OPERATION_ABORTED ||
               (op.stream == 0 && error == ERROR_NO_DATA);
    if (!end && op.stream != 0 && c.read_error == 0) c.read_error = error;
    c.pipes[op.stream].reset();
    return;
  }
  if (op.stream == 0) {
    c.written += bytes;
  } else {
    c.length[op.stream] += bytes;
  }
  start_io(c, op.stream);
}

bool ChildGroup::finished(const Child& c) const {
  return c.ended && !c.pipes[1] && !c.pipes[2] && !c.ops[1].pending && !c.ops[2].pending;
}

std::optional<GroupResult> ChildGroup::next() {
  for (;;) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      Child& c = **it;
      if (!finished(c)) continue;
      if (c.ops[0].pending) {
        CancelIoEx(c.pipes[0].get(), &c.ops[0].ov);
        continue;  // its cancelled write comes back first
      }
      GroupResult r;
      r.index = c.index;
      c.data[1].resize(c.length[1]);
      c.data[2].resize(c.length[2]);
      r.output = std::move(c.data[1]);
      r.error = std::move(c.data[2]);
      r.exit_code = exit_code(c.process.process.get()).value_or(STILL_ACTIVE);
      r.timed_out = c.timed_out;
      r.read_error = c.read_error;
      UnregisterWaitEx(c.wait, INVALID_HANDLE_VALUE);
      children_.erase(it);
      return r;
    }
    if (children_.empty()) return std::nullopt;
    // The wait ends at the nearest deadline still to come.
    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    for (auto& c : children_) {
      if (!c->deadline || c->timed_out || c->ended) continue;
      if (now >= *c->deadline) {
        c->timed_out = true;
        terminate_tree(c->process, 1);
        continue;
      }
      if (!wake || *c->deadline < *wake) wake = c->deadline;
    }
    const DWORD ms = wait_ms(wake);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port_.get(), &bytes, &key, &ov, ms);
    if (ov == nullptr) {
      if (GetLastError() == WAIT_TIMEOUT) continue;
      fail("GetQueuedCompletionStatus failed");
    }
    completed(*reinterpret_cast<Op*>(ov), bytes, ok ? 0 : GetLastError());
  }
}

}  // namespace subprocess::detail::win
