// Many children from one thread: every child's input fed, its outputs read
// (or handed to its callbacks) and it reaped, all in one poll loop, with
// each child's result handed back as soon as it has finished (Pool runs on
// it, in pool.cpp). A large capture may be lent to a helper loop
// (readers.hpp) while the others go on here. The POSIX form: a poll loop
// over descriptors.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include <poll.h>

#include "child_set_core.hpp"
#include "exchange.hpp"
#include "io.hpp"
#include "poller.hpp"
#include "readers.hpp"
#include "start_threads.hpp"
#include "state.hpp"
#include "stop.hpp"
#include "subprocess/subprocess.hpp"
#include "wait.hpp"

namespace subprocess {

namespace {

using Clock = std::chrono::steady_clock;

// A child whose pipe holds this much unread writes a lot: its set's
// captures are worth reading on helper loops.
constexpr long kLargeWaiting = 32L * 1024;
// Reads of one capture in one turn of the set, while each fills its room.
constexpr int kReadsPerTurn = 4;
// A lent capture that ended below this was not worth its hand-over.
constexpr std::size_t kSmallLent = std::size_t{128} * 1024;

// Where no pidfd tells that a child has ended, a child whose pipes are at
// their end is looked at this often.
constexpr std::chrono::milliseconds kLook{5};

// From this many children on, a child added with pipes to read gives its
// pidfd up until it needs one (to wait for its end, or to signal it): each
// start copies the parent's descriptor table, so every descriptor held
// makes every later start dearer, and thousands of children would need
// twice the descriptors a raw loop does. Below it the pidfds cost nothing
// that shows.
constexpr std::size_t kPidfdsHeld = 64;

}  // namespace

struct SUBPROCESS_INTERNAL ChildSet::Impl : detail::SetBook {
  struct Child;
  // What a ready descriptor of the poller stands for: a child's input (0),
  // output (1), error (2) or exit (3).
  struct Watch {
    Child* child;
    int which;
  };
  struct Child : detail::SetChild {
    Watch watches[4];
    int watched[4] = {-1, -1, -1, -1};  // the descriptor each watch has in the poller
    detail::ReadJob jobs[2];            // its output and error, when lent to a helper loop
    bool lent[2] = {false, false};
    bool exit_seen = false;                             // its exit descriptor was ready
    Clock::time_point wake = Clock::time_point::max();  // its entry in `timers`

    explicit Child(Popen p) : SetChild(std::move(p)) {
      for (int k = 0; k < 4; ++k) watches[k] = {this, k};
    }
    bool done(int i) const { return *sinks[i].done; }
    bool streams_done() const { return feed.fp == nullptr && done(0) && done(1); }
    // Its end is looked for once its pipes are done, past its deadline, and
    // all along where a drain limit bounds the read after it.
    bool watches_exit() const {
      return streams_done() || ending.timed_out() ||
             detail::state_of(popen)->settings.drain_limit.has_value();
    }
  };

  // The poller outlives the children's descriptors: each is removed from it
  // before it closes.
  detail::Poller poller;
  std::size_t helpers = 0;  // helper loops the set may read large captures on
  std::unique_ptr<detail::Readers> readers;
  Watch readers_watch{nullptr, 4};  // a lent capture came back
  std::size_t lent = 0;             // captures lent out now
  bool large_writers = false;       // a capture of this set was lent: its children write a lot
  std::size_t probed = 0;           // the next older child whose pipe an add looks at
  std::set<std::pair<Clock::time_point, Child*>> timers;  // each child's next wake
  std::vector<std::unique_ptr<Child>> children;
  std::vector<detail::Poller::Ready> events;
  std::vector<Child*> touched;
  std::vector<Child*> round_list;  // the children this round looks at
  std::size_t watching = 0;        // descriptors in the poller

  // Starts under way on start threads (ChildSet::start), made at the first
  // that can use them.
  std::unique_ptr<detail::StartThreads> starts;
  bool no_start_threads = false;   // none to be had: every start is the caller's
  Watch starts_watch{nullptr, 5};  // a start was handed back

  ~Impl();
  // Takes a started child under `index`: its exchange begins, and it joins
  // the poller and the timers. On a throw it is ended and reaped.
  Child& admit(Popen child, std::string& input, std::optional<Clock::time_point> deadline,
               std::size_t index);
  void make_starts(std::size_t count);
  // The starts handed back join the set, or their failures are results.
  void took_starts();
  // One round: waits up to `block` for something to do (or not at all),
  // does it, and moves the children that finished to `ready`. False when
  // a callback destroyed the set: this Impl is gone then.
  bool run_round(bool block) { return detail::run_round(this, block); }
  void round(bool block);
  // A round's parts: how long it may sleep, what one ready descriptor asks
  // for, the children whose timers are due, and the children it touched
  // looked at in the order they were added.
  std::int64_t sleep_ns(bool block, Clock::time_point now) const;
  void handle(const detail::Poller::Ready& e);
  void touch_due(Clock::time_point now);
  void finish_touched(Clock::time_point now);
  void after_events(Child& c, Clock::time_point now);
  // After the events of a round: the child's end, its deadline, its drain;
  // a finished child goes to `ready`, any other waits again.
  void finish_round(Child& c, Clock::time_point now);
  Clock::time_point wake_of(const Child& c, Clock::time_point now) const;
  // What a watch waits for: room in the input, bytes (or the end) otherwise.
  static short events_of(int which) noexcept {
    return static_cast<short>(which == 0 ? POLLOUT : POLLIN);
  }
  // Makes the poller and the timers match what the child waits for now.
  void sync(Child& c, Clock::time_point now);
  // The child's deadline is now: its timer says so.
  void expire(Child& c) {
    const Clock::time_point now = Clock::now();
    c.ending.expire(now);
    sync(c, now);
  }
  void unwatch(Child& c, int which) noexcept;
  // Lends a large capture to a helper loop, where there is one to be had.
  void lend(Child& c, int i);
  // The exchange of a child just added begins as every exchange does (a
  // stopped one goes on: what it captured and the rest of its input are
  // kept), its streams non-blocking, its deadline and drain in its ending.
  static void begin_exchange(Child& r, std::string& input,
                             std::optional<Clock::time_point> deadline);
  // Whether the children write a lot, and if so the new child's captures
  // lent from the start.
  void lend_large_captures(Child& r);
  // Takes back what a child has lent (applying its end if it had one).
  void take_back(Child& c, int i) noexcept;
  // The captures that came back at their end.
  void returned();
  explicit Impl(std::size_t helper_loops) : helpers(helper_loops) {}
  // Takes the child out of the poller, the timers and the set.
  std::unique_ptr<Child> take_out(Child& c) noexcept;
  void touch(Child& c) {
    if (!c.touched) {
      c.touched = true;
      touched.push_back(&c);
    }
  }
};

ChildSet::Impl::~Impl() {
  // Children still here are ended and reaped: a set given up leaves nothing
  // running.
  for (auto& c : children) {
    for (int i = 0; i < 2; ++i) take_back(*c, i);
    detail::end_and_reap(c->state());
  }
}

void ChildSet::Impl::lend(Child& c, int i) {
  if (helpers == 0 || children.size() < 2 || c.ending.streams_bounded()) return;
  if (!readers) {
    try {
      readers = std::make_unique<detail::Readers>(helpers);
    } catch (const OSError&) {
      helpers = 0;  // no wake-up to be had: every read stays here
      return;
    }
    if (!poller.add(readers->descriptor(), POLLIN, &readers_watch)) {
      readers.reset();
      helpers = 0;
      return;
    }
  }
  detail::ReadJob& job = c.jobs[i];
  job.sink = &c.sinks[i];
  job.token = &c.watches[i + 1];
  unwatch(c, i + 1);
  if (!readers->give(job)) {
    // No thread to be had (a limit on threads or address space): the set
    // reads it itself, watched here again at once; a later lend tries a
    // thread again.
    touch(c);
    return;
  }
  c.lent[i] = true;
  ++lent;
  large_writers = true;
}

void ChildSet::Impl::take_back(Child& c, int i) noexcept {
  if (!c.lent[i]) return;
  readers->take_back(c.jobs[i]);
  c.lent[i] = false;
  --lent;
  if (c.jobs[i].result == -1) *c.sinks[i].error = c.jobs[i].error;
  if (c.jobs[i].result != 0) *c.sinks[i].done = true;
}

void ChildSet::Impl::returned() {
  std::vector<detail::ReadJob*> back;
  readers->take_finished(back);
  for (detail::ReadJob* job : back) {
    const Watch& w = *static_cast<const Watch*>(job->token);
    Child& c = *w.child;
    const int i = w.which - 1;
    c.lent[i] = false;
    --lent;
    if (job->result == -1) *c.sinks[i].error = job->error;
    *c.sinks[i].done = true;
    touch(c);
  }
}

namespace {

// The helper loops beside the caller's thread that `t` allows.
std::size_t helper_loops(threads t) noexcept {
  const std::size_t n = detail::threads_allowed(t);
  return n > 1 ? n - 1 : 0;
}

}  // namespace

ChildSet::ChildSet() : ChildSet(threads{}) {}
ChildSet::ChildSet(threads t) : threads_(t), impl_(std::make_unique<Impl>(helper_loops(t))) {}
std::size_t ChildSet::add(Popen child, std::string input) {
  return add_until(std::move(child), std::move(input), std::nullopt);
}

void ChildSet::Impl::begin_exchange(Child& r, std::string& input,
                                    std::optional<Clock::time_point> deadline) {
  r.begin(input, deadline);
  if (r.feed.fp != nullptr) detail::make_nonblocking(fileno(r.feed.fp));
  for (detail::Sink& sink : r.sinks) {
    if (sink.fp == nullptr) {
      *sink.done = true;
    } else if (!*sink.done) {
      detail::make_nonblocking(fileno(sink.fp));
    }
  }
}

void ChildSet::Impl::lend_large_captures(Child& r) {
  // While the caller adds children nothing reads here. The children added
  // before this one show whether they write a lot (a pipe fills and its
  // writer still has it open): the one just before, and one of the older
  // half in turn, since a child added a moment ago may not have begun to
  // write. Once a capture of the set has been lent, every capture is read
  // on a helper loop: the ones already here at once, later ones from the
  // start, for as long as the lent captures that end turn out large. Small
  // captures stay here: handing one over costs more than it saves.
  auto fills = [](Child& c, int i) {
    if (c.done(i) || c.lent[i] || c.sinks[i].deliver) return false;
    // A pipe whose writer has closed its end holds all there is to read.
    return util::bytes_waiting(fileno(c.sinks[i].fp)) >= kLargeWaiting &&
           !detail::writers_gone(c.sinks[i]);
  };
  auto from_start = [this] {
    return large_writers && readers && readers->last_end_length() >= kSmallLent;
  };
  if (!from_start() && children.size() > 1) {
    const bool first = !large_writers;
    if (probed >= (children.size() - 1) / 2) probed = 0;  // round the older half
    for (Child* c : {children[children.size() - 2].get(), children[probed++].get()}) {
      for (int i = 0; i < 2; ++i) {
        if (fills(*c, i)) lend(*c, i);
      }
    }
    if (first && large_writers) {
      for (auto& c : children) {
        for (int i = 0; i < 2; ++i) {
          if (c.get() != &r && !c->done(i) && !c->lent[i] && !c->sinks[i].deliver) lend(*c, i);
        }
      }
    }
  }
  if (from_start()) {
    for (int i = 0; i < 2; ++i) {
      if (!*r.sinks[i].done && !r.sinks[i].deliver) lend(r, i);
    }
  }
}

std::size_t ChildSet::add_until(Popen child, std::string input,
                                std::optional<Clock::time_point> deadline) {
  // A moved-from set is empty, and usable again.
  detail::take_child(child, [&] {
    if (!impl_) impl_ = std::make_unique<Impl>(helper_loops(threads_));
  });
  const std::size_t index = impl_->next_index;
  impl_->admit(std::move(child), input, deadline, index);
  ++impl_->next_index;
  return index;
}

ChildSet::Impl::Child& ChildSet::Impl::admit(Popen child, std::string& input,
                                             std::optional<Clock::time_point> deadline,
                                             std::size_t index) {
  std::unique_ptr<Child> c =
      detail::take_child(child, [&] { return std::make_unique<Child>(std::move(child)); });
  Child& r = *c;
  r.index = index;
  detail::PopenState& s = r.state();
  begin_exchange(r, input, deadline);
  // Its pipes tell how it goes until they are done (nor does a deadline
  // or a drain that watches its end from the start wait).
  if (children.size() >= kPidfdsHeld && !r.watches_exit()) {
    detail::set_pidfd_aside(s);
  }
  try {
    children.push_back(std::move(c));
  } catch (...) {
    detail::end_and_reap(s);  // still the set's, in `c`
    throw;
  }
  try {
    lend_large_captures(r);
    sync(r, Clock::now());
  } catch (...) {
    detail::end_and_reap(take_out(r)->state());
    throw;
  }
  // A child that waits for nothing (reaped, its pipes done) is looked at in
  // the next round; any other is woken by its descriptors and timers.
  bool waits = r.wake != Clock::time_point::max();
  for (int fd : r.watched) waits = waits || fd != -1;
  if (!waits) touch(r);
  return r;
}

std::size_t ChildSet::start_within(Command command, std::string input,
                                   std::optional<std::chrono::nanoseconds> limit) {
  if (!impl_) impl_ = std::make_unique<Impl>(helper_loops(threads_));
  Impl& m = *impl_;
  if (!m.starts && !m.no_start_threads) m.make_starts(detail::threads_allowed(threads_));
  if (!m.starts) return start_here(command, input, limit);
  const std::size_t index = m.next_index;
  m.pending.emplace(index, detail::PendingStart{std::move(input), limit, false});
  try {
    m.starts->start(index, std::move(command));
  } catch (...) {
    m.pending.erase(index);
    throw;
  }
  ++m.next_index;
  return index;
}

void ChildSet::Impl::make_starts(std::size_t count) {
  try {
    starts = detail::make_start_threads(
        count, [](const Command& c) { return Popen(c); }, true);
  } catch (const OSError&) {
    starts.reset();  // no wake-up to be had: every start is the caller's
  }
  if (starts && !poller.add(starts->descriptor(), POLLIN, &starts_watch)) starts.reset();
  no_start_threads = !starts;
}

void ChildSet::Impl::took_starts() {
  std::vector<detail::StartThreads::Done> done = starts->take();
  std::size_t k = 0;
  try {
    for (; k < done.size(); ++k) {
      detail::StartThreads::Done& d = done[k];
      auto it = pending.find(d.index);
      detail::PendingStart p = std::move(it->second);
      pending.erase(it);
      if (!d.child) {
        failed_start(d.index, d.command.args(), d.error);
        continue;
      }
      std::optional<Clock::time_point> deadline;
      if (p.limit) deadline = detail::deadline_in(*p.limit);
      try {
        Child& c = admit(std::move(*d.child), p.input, deadline, d.index);
        if (p.stop) expire(c);
      } catch (...) {
        // The set could not take it (it was ended and reaped): its result
        // says why.
        failed_start(d.index, d.command.args(), std::current_exception());
      }
    }
  } catch (...) {
    // No room for a result: the children not taken yet are ended and
    // reaped, not left running for nobody.
    for (; k < done.size(); ++k) {
      detail::PopenState* left = done[k].child ? detail::state_of(*done[k].child) : nullptr;
      if (left != nullptr) detail::end_and_reap(*left);  // null: the set had it
    }
    throw;
  }
}

void ChildSet::Impl::unwatch(Child& c, int which) noexcept {
  if (c.watched[which] == -1) return;
  poller.remove(c.watched[which]);
  c.watched[which] = -1;
  --watching;
}

void ChildSet::Impl::sync(Child& c, Clock::time_point now) {
  const detail::PopenState& s = c.state();
  int want[4] = {c.feed.fp != nullptr ? fileno(c.feed.fp) : -1,
                 c.done(0) || c.lent[0] ? -1 : fileno(c.sinks[0].fp),
                 c.done(1) || c.lent[1] ? -1 : fileno(c.sinks[1].fp),
                 c.watches_exit() && !s.process.child_reaped ? detail::exit_fd(s) : -1};
  for (int k = 0; k < 4; ++k) {
    if (c.watched[k] == want[k]) continue;
    unwatch(c, k);
    if (want[k] == -1) continue;
    if (!poller.add(want[k], events_of(k), &c.watches[k])) {
      throw OSError("poll failed", errno);
    }
    c.watched[k] = want[k];
    ++watching;
  }
  Clock::time_point wake = wake_of(c, now);
  if (wake == c.wake) return;
  if (c.wake != Clock::time_point::max()) timers.erase({c.wake, &c});
  c.wake = wake;
  if (wake != Clock::time_point::max()) timers.insert({wake, &c});
}

std::unique_ptr<ChildSet::Impl::Child> ChildSet::Impl::take_out(Child& c) noexcept {
  for (int i = 0; i < 2; ++i) take_back(c, i);
  for (int k = 0; k < 4; ++k) unwatch(c, k);
  if (c.wake != Clock::time_point::max()) timers.erase({c.wake, &c});
  c.wake = Clock::time_point::max();
  auto it =
      std::find_if(children.begin(), children.end(), [&c](const auto& p) { return p.get() == &c; });
  std::unique_ptr<Child> gone = std::move(*it);
  children.erase(it);
  return gone;
}

Clock::time_point ChildSet::Impl::wake_of(const Child& c, Clock::time_point now) const {
  Clock::time_point wake = Clock::time_point::max();
  auto consider = [&](std::optional<Clock::time_point> t) {
    if (t && *t < wake) wake = *t;
  };
  const detail::PopenState& s = *detail::state_of(c.popen);
  consider(c.ending.wake());
  if (c.watches_exit() && !s.process.child_reaped && detail::exit_fd(s) == -1) {
    consider(now + kLook);
  }
  // A tree in its grace after the child's end is looked at as often.
  if (s.process.child_reaped && c.ending.in_grace()) consider(now + kLook);
  return wake;
}

void ChildSet::Impl::after_events(Child& c, Clock::time_point now) {
  detail::PopenState& s = c.state();
  if (c.feed.fp != nullptr && *c.feed.written >= c.feed.len) {
    unwatch(c, 0);
    c.feed.close();
    c.feed.fp = nullptr;
  }
  // The exchange is not done by its deadline: the stop policy begins (a
  // child reaped before it was added has only its pipes' last read left).
  c.ending.look(s, now, c.streams_done());
  // Where an exit descriptor tells, the child is reaped once it said so (the
  // reap closes that descriptor: the poller lets it go first).
  if (c.watches_exit() && !s.process.child_reaped && (detail::exit_fd(s) == -1 || c.exit_seen)) {
    unwatch(c, 3);
    c.exit_seen = false;
    detail::reap(s, false);
  }
  c.ending.look(s, now, c.streams_done());
  if (c.ending.streams_over(now)) {
    // A descendant outside the child's group still holds its pipes.
    if (c.feed.fp != nullptr) {
      unwatch(c, 0);
      c.feed.close();
      c.feed.fp = nullptr;
    }
    for (int i = 0; i < 2; ++i) {
      take_back(c, i);
      if (!c.done(i)) {
        unwatch(c, i + 1);
        if (detail::finish_sink(c.sinks[i]) == -1) *c.sinks[i].error = errno;
        *c.sinks[i].done = true;
      }
    }
  }
}

std::int64_t ChildSet::Impl::sleep_ns(bool block, Clock::time_point now) const {
  // Until a descriptor is ready or the earliest timer is due: the children
  // that neither concerns are not looked at.
  if (!block || !touched.empty() ||
      (watching == 0 && lent == 0 && timers.empty() && pending.empty())) {
    return 0;  // something to do already, or nothing to wait for
  }
  if (timers.empty()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(timers.begin()->first - now);
  return left.count() < 0 ? 0 : static_cast<std::int64_t>(left.count());
}

void ChildSet::Impl::handle(const detail::Poller::Ready& e) {
  const Watch& w = *static_cast<const Watch*>(e.token);
  if (w.child == nullptr) {
    if (w.which == starts_watch.which) {
      took_starts();
    } else {
      returned();
    }
    return;
  }
  Child& c = *w.child;
  touch(c);
  if (w.which == 0) {
    if (c.feed.fp != nullptr) detail::write_some(c.feed, (e.revents & (POLLHUP | POLLERR)) != 0);
    return;
  }
  if (w.which == 3) {
    c.exit_seen = true;
    return;
  }
  const int i = w.which - 1;
  // Lent to a helper loop since the poller said it was ready (a child that
  // joined in this round showed the set's children to write a lot): the
  // helper reads it now.
  if (c.done(i) || c.lent[i]) return;
  try {
    detail::Sink& sink = c.sinks[i];
    int r = 0;
    // A read that filled a capture's room may have left more behind it:
    // read on at once (a few times at most, so that no child holds up the
    // others), which saves the poller a round for each.
    for (int k = 0; k < kReadsPerTurn; ++k) {
      std::size_t got = 0;
      r = detail::read_some(sink, &got);
      if (r != 0 || got == 0 || sink.deliver || sink.buf->length != sink.buf->bytes.size()) break;
    }
    if (r == -1) *c.sinks[i].error = errno;
    if (r != 0) {
      *c.sinks[i].done = true;
    } else if (*c.sinks[i].grown && !c.sinks[i].deliver && !detail::writers_gone(c.sinks[i])) {
      lend(c, i);  // a large capture still written: the rest is read on a helper loop
    }
  } catch (...) {
    // A callback threw: this child's exchange ends here.
    std::unique_ptr<Child> gone = take_out(c);
    touched.erase(std::remove(touched.begin(), touched.end(), &c), touched.end());
    detail::end_and_reap(gone->state());
    throw;
  }
}

void ChildSet::Impl::touch_due(Clock::time_point now) {
  while (!timers.empty() && timers.begin()->first <= now) {
    Child& c = *timers.begin()->second;
    timers.erase(timers.begin());
    c.wake = Clock::time_point::max();
    touch(c);
  }
}

void ChildSet::Impl::finish_touched(Clock::time_point now) {
  // Finished children are handed back in the order they were added.
  std::sort(touched.begin(), touched.end(),
            [](const Child* a, const Child* b) { return a->index < b->index; });
  // A callback may add children (touching them): they wait for the next
  // round in `touched`, while this one works through its own list.
  round_list.swap(touched);
  touched.clear();
  std::size_t at = 0;
  try {
    for (; at < round_list.size(); ++at) finish_round(*round_list[at], now);
  } catch (...) {
    // The children this round did not reach are looked at in the next one.
    for (std::size_t k = at + 1; k < round_list.size(); ++k) touched.push_back(round_list[k]);
    round_list.clear();
    throw;
  }
  round_list.clear();
}

void ChildSet::Impl::round(bool block) {
  if (poller.wait(sleep_ns(block, Clock::now()), events) == -1) {
    throw OSError("poll failed", errno);
  }
  for (const detail::Poller::Ready& e : events) handle(e);
  const auto now = Clock::now();
  touch_due(now);
  finish_touched(now);
}

void ChildSet::Impl::finish_round(Child& c, Clock::time_point now) {
  c.touched = false;
  try {
    after_events(c, now);  // a last partial line goes to a callback, which may throw
  } catch (...) {
    detail::end_and_reap(take_out(c)->state());
    throw;
  }
  detail::PopenState& s = c.state();
  if (!(c.streams_done() && s.process.child_reaped)) {
    sync(c, now);
    return;
  }
  // Past its deadline the child may be done and its tree (a cgroup, the
  // group it led) not: the tree keeps its grace, looked at until it ends.
  bool over = false;
  try {
    over = c.ending.over(s, now);
  } catch (...) {
    detail::end_and_reap(take_out(c)->state());
    throw;
  }
  if (!over) {
    sync(c, now);
    return;
  }
  ready.push_back(take_out(c)->result());
}

std::vector<WatchedFd> ChildSet::descriptors() const {
  // What the poller watches for each child (its pipes, and once its pipes
  // are at their end its exit descriptor), as sync() keeps it.
  std::vector<WatchedFd> out;
  if (!impl_) return out;
  for (const auto& c : impl_->children) {
    for (int k = 0; k < 4; ++k) {
      if (c->watched[k] != -1) out.push_back({c->watched[k], Impl::events_of(k)});
    }
  }
  if (impl_->readers) out.push_back({impl_->readers->descriptor(), POLLIN});
  if (impl_->starts) out.push_back({impl_->starts->descriptor(), POLLIN});
  return out;
}

int ChildSet::descriptor() const noexcept { return impl_ ? impl_->poller.descriptor() : -1; }

int ChildSet::timeout_ms() const {
  if (!impl_) return -1;
  if (!impl_->ready.empty()) return 0;
  if (!impl_->touched.empty()) return 0;
  if (impl_->timers.empty()) return -1;
  return detail::timeout_ms_until(impl_->timers.begin()->first);
}

}  // namespace subprocess

// The calls that are the same on every platform, over the Impl above.
#include "child_set_calls.inc"
