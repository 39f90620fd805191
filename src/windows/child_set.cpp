// Many children from one thread on Windows: every child's streams as
// overlapped transfers, and every child's end, reported through one I/O
// completion port, so there is no limit of 64 handles to a wait. Each
// child's result is handed back as soon as it has finished. A child is let
// go only once every completion that names it has come back.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <stdexcept>
#include <utility>

#include "../child_set_core.hpp"
#include "../exchange.hpp"
#include "../state.hpp"
#include "../stop.hpp"
#include "../wait.hpp"
#include "child_handle.hpp"
#include "errno_map.hpp"
#include "subprocess/subprocess.hpp"
#include "transfer.hpp"
#include "transfers.hpp"

namespace subprocess {

namespace {

using Clock = std::chrono::steady_clock;
namespace win = detail::win;

// A tree in its grace after its child has ended is looked at this often.
constexpr std::chrono::milliseconds kLook{5};

// The key of a process's end on the port; the pipes join it with key 0.
constexpr ULONG_PTR kEndKey = 1;
// Completions taken from the port at once.
constexpr ULONG kBatch = 64;

}  // namespace

struct SUBPROCESS_INTERNAL ChildSet::Impl : detail::SetBook {
  struct Child : detail::SetChild {
    // The process's end, posted to the port by the system's thread pool.
    struct End {
      OVERLAPPED ov{};
      Child* child = nullptr;
      HANDLE port = nullptr;
    };
    End end;
    std::unique_ptr<win::StreamTransfers> io;
    HANDLE wait = nullptr;   // the thread pool's wait for its end
    bool ended = false;      // its end came through the port
    bool finishing = false;  // its drain ran out: what is in flight comes back, then the rest
    bool dying = false;      // given up: only its last completions are awaited

    explicit Child(Popen p) : SetChild(std::move(p)) { end.child = this; }
    bool streams_done() const { return !io->feeding() && *sinks[0].done && *sinks[1].done; }
    bool quiet() const { return ended && !io->any_pending(); }
  };

  win::UniqueHandle port;
  std::list<std::unique_ptr<Child>> children;  // running, in the order added
  std::list<std::unique_ptr<Child>> dying;     // given up, not quiet yet
  std::vector<Child*> touched;

  Impl() {
    port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port) throw win::os_error("CreateIoCompletionPort failed", GetLastError());
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  static void CALLBACK process_ended(void* context, BOOLEAN) {
    auto* end = static_cast<Child::End*>(context);
    PostQueuedCompletionStatus(end->port, 0, kEndKey, &end->ov);
  }

  bool run_round(bool block) { return detail::run_round(this, block); }
  void round(bool block);
  void take(const OVERLAPPED_ENTRY& e);
  void look_at(Child& c, Clock::time_point now);
  // The child's deadline is now: the next wait ends at once.
  static void expire(Child& c) { c.ending.expire(Clock::now()); }
  void give_up(Child& c) noexcept;
  void bury() noexcept;
  void touch(Child& c) {
    if (c.touched || c.dying) return;
    c.touched = true;
    touched.push_back(&c);
  }
  std::unique_ptr<Child> take_out(Child& c) noexcept {
    auto it = std::find_if(children.begin(), children.end(),
                           [&c](const auto& p) { return p.get() == &c; });
    std::unique_ptr<Child> gone = std::move(*it);
    children.erase(it);
    touched.erase(std::remove(touched.begin(), touched.end(), &c), touched.end());
    return gone;
  }
  static Clock::time_point wake_of(const Child& c) {
    Clock::time_point wake = Clock::time_point::max();
    auto consider = [&](std::optional<Clock::time_point> t) {
      if (t && *t < wake) wake = *t;
    };
    consider(c.ending.wake(c.finishing));
    // A tree in its grace after the child's end is looked at often.
    if (c.ended && c.ending.in_grace()) consider(Clock::now() + kLook);
    return wake;
  }
};

ChildSet::Impl::~Impl() {
  // Children still here are ended with their trees: a set given up leaves
  // nothing running, and nothing in flight on memory that is gone.
  while (!children.empty()) give_up(*children.front());
  for (int idle = 0; !dying.empty() && idle < 3;) {
    OVERLAPPED_ENTRY entries[kBatch];
    ULONG n = 0;
    if (!GetQueuedCompletionStatusEx(port.get(), entries, kBatch, &n, 10000, FALSE)) {
      ++idle;  // nothing came for a while: the system is slow, or a handle is lost
      continue;
    }
    for (ULONG i = 0; i < n; ++i) take(entries[i]);
    bury();
  }
  // Nothing came for half a minute: what is left is settled here, so that
  // neither a wait's callback nor a transfer writes to memory that is gone.
  for (auto& c : dying) {
    UnregisterWaitEx(c->wait, INVALID_HANDLE_VALUE);
    c->io->abandon_all();
  }
}

void ChildSet::Impl::give_up(Child& c) noexcept {
  if (c.dying) return;
  std::unique_ptr<Child> gone = take_out(c);
  gone->dying = true;
  detail::PopenState& s = gone->state();
  try {
    detail::signal_tree(s, SIGKILL);
  } catch (...) {
    // The end is waited for all the same.
  }
  gone->io->cancel_all();
  dying.push_back(std::move(gone));
}

void ChildSet::Impl::bury() noexcept {
  for (auto it = dying.begin(); it != dying.end();) {
    Child& c = **it;
    if (!c.quiet()) {
      ++it;
      continue;
    }
    UnregisterWaitEx(c.wait, INVALID_HANDLE_VALUE);
    c.io.reset();
    detail::end_and_reap(c.state());
    it = dying.erase(it);
  }
}

void ChildSet::Impl::take(const OVERLAPPED_ENTRY& e) {
  if (e.lpCompletionKey == kEndKey) {
    Child& c = *reinterpret_cast<Child::End*>(e.lpOverlapped)->child;
    c.ended = true;
    touch(c);
    return;
  }
  auto& t = *reinterpret_cast<win::StreamTransfers::Transfer*>(e.lpOverlapped);
  Child& c = *static_cast<Child*>(t.owner->user);
  DWORD moved = 0;
  const bool ok = GetOverlappedResult(t.handle, &t.ov, &moved, FALSE) != 0;
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (c.dying) {
    c.io->dropped(t);
    return;
  }
  try {
    c.io->completed(t, ok, moved, error);  // a callback may throw
    if (!c.finishing) c.io->start();
  } catch (...) {
    give_up(c);
    throw;
  }
  touch(c);
}

void ChildSet::Impl::look_at(Child& c, Clock::time_point now) {
  detail::PopenState& s = c.state();
  // The exchange is not done by its deadline: the stop policy begins, which
  // here ends the child's job, its whole tree.
  if (c.ended && !s.process.child_reaped) detail::reap(s, false);
  // A process outside its job may hold its pipes once it is gone: they are
  // read a bounded time more (the drain limit, or after a deadline the last
  // read).
  c.ending.look(s, now, c.streams_done());
  if (c.ending.streams_over(now) && !c.finishing && !c.streams_done()) {
    c.finishing = true;
    c.io->cancel_all();  // each comes back through the port, with what it moved
  }
  if (c.finishing && !c.io->any_pending()) {
    if (c.io->feeding()) c.io->end_input();
    for (detail::Sink& sink : c.sinks) {
      if (*sink.done) continue;
      if (detail::finish_sink(sink) == -1) *sink.error = errno;
      *sink.done = true;
    }
  }
  if (!(c.streams_done() && s.process.child_reaped && c.quiet())) return;
  // Past its deadline its tree (its job, the group it led) keeps the grace.
  if (!c.ending.over(s, now)) return;
  UnregisterWaitEx(c.wait, INVALID_HANDLE_VALUE);
  std::unique_ptr<Child> gone = take_out(c);
  gone->io.reset();
  ready.push_back(gone->result());
}

void ChildSet::Impl::round(bool block) {
  Clock::time_point wake = Clock::time_point::max();
  for (const auto& c : children) wake = std::min(wake, wake_of(*c));
  DWORD ms = 0;
  if (block && touched.empty()) {
    ms = wake == Clock::time_point::max() ? INFINITE : win::wait_ms(wake);
  }
  OVERLAPPED_ENTRY entries[kBatch];
  ULONG n = 0;
  if (!GetQueuedCompletionStatusEx(port.get(), entries, kBatch, &n, ms, FALSE)) {
    const DWORD e = GetLastError();
    if (e != WAIT_TIMEOUT) throw win::os_error("GetQueuedCompletionStatusEx failed", e);
    n = 0;
  }
  // Every completion taken from the port is handled, also when a callback
  // throws on the way: one left unhandled would never come again.
  std::exception_ptr failure;
  for (ULONG i = 0; i < n; ++i) {
    try {
      take(entries[i]);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  bury();
  if (failure) std::rethrow_exception(failure);
  const Clock::time_point now = Clock::now();
  for (const auto& c : children) {
    if (wake_of(*c) <= now) touch(*c);
  }
  std::vector<Child*> list;
  list.swap(touched);
  for (Child* c : list) c->touched = false;
  for (Child* c : list) {
    try {
      look_at(*c, now);  // a last partial line goes to a callback, which may throw
    } catch (...) {
      // The rest are looked at in the next round.
      for (Child* other : list) {
        if (other != c && !other->dying) touch(*other);
      }
      if (!c->dying && std::find_if(children.begin(), children.end(), [c](const auto& p) {
                         return p.get() == c;
                       }) != children.end()) {
        give_up(*c);
      }
      throw;
    }
  }
}

// ------------------------------------------------------------ the set itself

ChildSet::ChildSet() : ChildSet(threads{}) {}
ChildSet::ChildSet(threads t) : threads_(t), impl_(std::make_unique<Impl>()) {}
std::size_t ChildSet::add(Popen child, std::string input) {
  return add_until(std::move(child), std::move(input), std::nullopt);
}

// No start threads here (the set has no descriptor its thread could sleep
// on beside theirs): every start is the caller's.
std::size_t ChildSet::start_within(Command command, std::string input,
                                   std::optional<std::chrono::nanoseconds> limit) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // a moved-from set is usable again
  return start_here(command, input, limit);
}

std::size_t ChildSet::add_until(Popen child, std::string input,
                                std::optional<Clock::time_point> deadline) {
  std::unique_ptr<Impl::Child> c = detail::take_child(child, [&] {
    if (!impl_) impl_ = std::make_unique<Impl>();  // a moved-from set is usable again
    return std::make_unique<Impl::Child>(std::move(child));
  });
  Impl::Child& r = *c;
  r.index = impl_->next_index;
  r.end.port = impl_->port.get();
  detail::PopenState& s = r.state();
  r.begin(input, deadline);
  try {
    r.io = std::make_unique<win::StreamTransfers>(r.feed.fp != nullptr ? &r.feed : nullptr, r.sinks,
                                                  2, impl_->port.get());
    r.io->user = &r;
    if (!RegisterWaitForSingleObject(&r.wait, s.process.handle->started.process.get(),
                                     Impl::process_ended, &r.end, INFINITE, WT_EXECUTEONLYONCE)) {
      throw win::os_error("RegisterWaitForSingleObject failed", GetLastError());
    }
  } catch (...) {
    // The set has taken the child: it is not left running for nobody.
    r.io.reset();
    detail::end_and_reap(s);
    throw;
  }
  try {
    impl_->children.push_back(std::move(c));
  } catch (...) {
    // Still the set's, in `c`: its wait and transfers go before it does.
    UnregisterWaitEx(r.wait, INVALID_HANDLE_VALUE);
    r.io.reset();
    detail::end_and_reap(s);
    throw;
  }
  ++impl_->next_index;
  try {
    r.io->start();
  } catch (...) {
    impl_->give_up(r);
    throw;
  }
  // Nothing to look at yet: each completion, the child's end and its
  // deadline bring it into a round.
  return r.index;
}

// A set's completions come through a port, not descriptors: there is none
// to watch from another loop.
std::vector<WatchedFd> ChildSet::descriptors() const { return {}; }

int ChildSet::descriptor() const noexcept { return -1; }

int ChildSet::timeout_ms() const {
  if (!impl_) return -1;
  if (!impl_->ready.empty() || !impl_->touched.empty()) return 0;
  Clock::time_point wake = Clock::time_point::max();
  for (const auto& c : impl_->children) wake = std::min(wake, Impl::wake_of(*c));
  if (wake == Clock::time_point::max()) return -1;
  return detail::timeout_ms_until(wake);
}

}  // namespace subprocess

// The calls that are the same on every platform, over the Impl above.
#include "../child_set_calls.inc"
