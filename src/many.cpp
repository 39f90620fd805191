// Many children from one thread: every child's input fed, its outputs read
// (or handed to its callbacks) and it reaped, all in one poll loop, with
// each child's result handed back as soon as it has finished; a pool on top
// that keeps at most J commands running. No thread is made.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <poll.h>

#include "exchange.hpp"
#include "io.hpp"
#include "sigpipe.hpp"
#include "state.hpp"
#include "subprocess/subprocess.hpp"
#include "wait.hpp"

namespace subprocess {

namespace {

using Clock = std::chrono::steady_clock;

// A child past its deadline gets SIGTERM, SIGKILL this much later if it
// still runs, and its pipes are read this much longer once it is reaped.
constexpr std::chrono::milliseconds kTermGrace{200};
constexpr std::chrono::milliseconds kLastRead{100};
// Where no pidfd tells that a child has ended, a child whose pipes are at
// their end is looked at this often.
constexpr std::chrono::milliseconds kLook{5};

}  // namespace

struct ChildSet::Impl {
  struct Child {
    std::size_t index = 0;
    Popen popen;
    std::string input;
    std::size_t written = 0;
    int write_error = 0;
    Buffer out;
    Buffer err;
    bool grown[2] = {false, false};
    bool done[2] = {false, false};
    int errors[2] = {0, 0};
    detail::Feed feed;
    detail::Sink sinks[2];
    std::optional<Clock::time_point> deadline;
    bool timed_out = false;
    std::optional<Clock::time_point> kill_at;
    std::optional<Clock::time_point> drain_until;

    explicit Child(Popen p) : popen(std::move(p)) {}
    detail::PopenState& state() { return ChildSet::state_of(popen); }
    bool streams_done() const { return feed.fp == nullptr && done[0] && done[1]; }
  };

  std::vector<std::unique_ptr<Child>> children;
  std::size_t next_index = 0;
  std::vector<Finished> ready;  // finished, not handed back yet

  // One round: waits up to `block` for something to do (or not at all),
  // does it, and moves the children that finished to `ready`.
  void round(bool block);
  void after_events(Child& c, Clock::time_point now);
  Clock::time_point wake_of(const Child& c, Clock::time_point now, bool& any) const;
  void fill_fds(std::vector<pollfd>& fds, std::vector<std::pair<Child*, int>>& owner) const;
};

detail::PopenState& ChildSet::state_of(Popen& p) { return *p.state_; }
const detail::PopenState& ChildSet::state_of(const Popen& p) { return *p.state_; }

ChildSet::ChildSet() : impl_(std::make_unique<Impl>()) {}
ChildSet::ChildSet(ChildSet&&) noexcept = default;
ChildSet& ChildSet::operator=(ChildSet&&) noexcept = default;

ChildSet::~ChildSet() {
  if (!impl_) return;
  // Children still here are ended and reaped: a set given up leaves nothing
  // running.
  for (auto& c : impl_->children) {
    try {
      detail::PopenState& s = c->state();
      s.streams.cleanup_fds();
      if (!detail::signal_group(s, SIGKILL)) detail::signal_child(s, SIGKILL);
      detail::reap(s, true);
    } catch (...) {  // nothing more can be done for this one
    }
  }
}

std::size_t ChildSet::size() const noexcept { return impl_->children.size() + impl_->ready.size(); }

std::size_t ChildSet::add(Popen child, std::string input) {
  return add_until(std::move(child), std::move(input), std::nullopt);
}

std::size_t ChildSet::add_until(Popen child, std::string input,
                                std::optional<Clock::time_point> deadline) {
  if (!child.state_ || !child.state_->child_started) {
    throw std::invalid_argument("ChildSet: the Popen was never started");
  }
  auto c = std::make_unique<Impl::Child>(std::move(child));
  Impl::Child& r = *c;
  r.index = impl_->next_index++;
  r.input = std::move(input);
  r.deadline = deadline;
  detail::PopenState& s = r.state();
  detail::Streams& streams = s.streams;
  if (FILE* in = streams.input()) {
    {
      // Whatever send() left in the stream's buffer goes first.
      util::SigpipeGuard guard;
      fflush(in);
    }
    r.feed = {in,         r.input.data(), r.input.size(),
              &r.written, &r.write_error, [&streams] { streams.release_input(); }};
    detail::make_nonblocking(fileno(in));
  }
  FILE* files[2] = {streams.output(), streams.error()};
  Buffer* bufs[2] = {&r.out, &r.err};
  const char* texts[2] = {"read to obuf failed", "read to ebuf failed"};
  for (int i = 0; i < 2; ++i) {
    r.sinks[i] = {files[i],
                  bufs[i],
                  &r.grown[i],
                  &r.done[i],
                  &r.errors[i],
                  texts[i],
                  i == 0 ? std::function<void()>([&streams] { streams.close_output(); })
                         : std::function<void()>([&streams] { streams.close_error(); }),
                  {},
                  false,
                  {}};
    if (files[i] == nullptr) {
      r.done[i] = true;
      continue;
    }
    detail::make_nonblocking(fileno(files[i]));
    bufs[i]->add_cap(8192);
  }
  if (s.output_handler) {
    r.sinks[0].deliver = s.output_handler->fn;
    r.sinks[0].lines = s.output_handler->lines;
  }
  if (s.error_handler) {
    r.sinks[1].deliver = s.error_handler->fn;
    r.sinks[1].lines = s.error_handler->lines;
  }
  impl_->children.push_back(std::move(c));
  return r.index;
}

void ChildSet::Impl::fill_fds(std::vector<pollfd>& fds,
                              std::vector<std::pair<Child*, int>>& owner) const {
  fds.clear();
  owner.clear();
  for (const auto& c : children) {
    if (c->feed.fp != nullptr) {
      fds.push_back({fileno(c->feed.fp), POLLOUT, 0});
      owner.emplace_back(c.get(), -1);
    }
    for (int i = 0; i < 2; ++i) {
      if (c->done[i]) continue;
      fds.push_back({fileno(c->sinks[i].fp), POLLIN, 0});
      owner.emplace_back(c.get(), i);
    }
    // Once its pipes are at their end, the child's exit is what is waited for.
    const detail::PopenState& s = ChildSet::state_of(c->popen);
    if ((c->streams_done() || c->kill_at) && !s.child_reaped && detail::exit_fd(s) != -1) {
      fds.push_back({detail::exit_fd(s), POLLIN, 0});
      owner.emplace_back(c.get(), 2);
    }
  }
}

Clock::time_point ChildSet::Impl::wake_of(const Child& c, Clock::time_point now, bool& any) const {
  Clock::time_point wake = Clock::time_point::max();
  auto consider = [&](std::optional<Clock::time_point> t) {
    if (t && *t < wake) wake = *t;
  };
  const detail::PopenState& s = ChildSet::state_of(c.popen);
  if (!c.timed_out) consider(c.deadline);
  consider(c.kill_at);
  consider(c.drain_until);
  if ((c.streams_done() || c.timed_out) && !s.child_reaped && detail::exit_fd(s) == -1) {
    consider(now + kLook);
  }
  if (wake != Clock::time_point::max()) any = true;
  return wake;
}

void ChildSet::Impl::after_events(Child& c, Clock::time_point now) {
  detail::PopenState& s = c.state();
  if (c.feed.fp != nullptr && c.written >= c.feed.len) {
    c.feed.close();
    c.feed.fp = nullptr;
  }
  if (c.deadline && !c.timed_out && now >= *c.deadline && !s.child_reaped) {
    c.timed_out = true;
    if (!detail::signal_group(s, SIGTERM)) detail::signal_child(s, SIGTERM);
    c.kill_at = now + kTermGrace;
  }
  if ((c.streams_done() || c.timed_out) && !s.child_reaped) detail::reap(s, false);
  if (c.kill_at && !s.child_reaped && now >= *c.kill_at) {
    if (!detail::signal_group(s, SIGKILL)) detail::signal_child(s, SIGKILL);
    c.kill_at.reset();
  }
  if (s.child_reaped) c.kill_at.reset();
  if (c.timed_out && s.child_reaped && !c.drain_until) c.drain_until = now + kLastRead;
  if (c.drain_until && now >= *c.drain_until) {
    // A descendant outside the child's group still holds its pipes.
    if (c.feed.fp != nullptr) {
      c.feed.close();
      c.feed.fp = nullptr;
    }
    for (int i = 0; i < 2; ++i) {
      if (!c.done[i]) {
        c.sinks[i].close();
        c.done[i] = true;
      }
    }
  }
}

void ChildSet::Impl::round(bool block) {
  std::vector<pollfd> fds;
  std::vector<std::pair<Child*, int>> owner;
  fill_fds(fds, owner);
  auto now = Clock::now();
  bool any_wake = false;
  Clock::time_point wake = Clock::time_point::max();
  for (const auto& c : children) wake = std::min(wake, wake_of(*c, now, any_wake));
  std::int64_t sleep_ns = -1;
  if (!block || (fds.empty() && !any_wake)) {
    sleep_ns = 0;  // nothing to wait for: look once and go on
  } else if (any_wake) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
    sleep_ns = left < 0 ? 0 : static_cast<std::int64_t>(left);
  }
  if (util::poll_for(fds.data(), fds.size(), sleep_ns) == -1 && errno != EINTR) {
    throw OSError("poll failed", errno);
  }

  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents == 0) continue;
    Child& c = *owner[k].first;
    int which = owner[k].second;
    if (which == -1) {
      if (c.feed.fp != nullptr) detail::write_some(c.feed);
    } else if (which < 2) {
      try {
        int r = detail::read_some(c.sinks[which]);
        if (r == -1) c.errors[which] = errno;
        if (r != 0) c.done[which] = true;
      } catch (...) {
        // A callback threw: this child's exchange ends here.
        auto it = std::find_if(children.begin(), children.end(),
                               [&c](const auto& p) { return p.get() == &c; });
        std::unique_ptr<Child> gone = std::move(*it);
        children.erase(it);
        detail::PopenState& s = gone->state();
        s.streams.cleanup_fds();
        detail::signal_child(s, SIGKILL);
        detail::reap(s, true);
        throw;
      }
    }
  }
  now = Clock::now();
  for (std::size_t i = 0; i < children.size();) {
    Child& c = *children[i];
    after_events(c, now);
    detail::PopenState& s = c.state();
    if (!(c.streams_done() && s.child_reaped)) {
      ++i;
      continue;
    }
    std::unique_ptr<Child> gone = std::move(children[i]);
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
    if (gone->write_error != 0) throw OSError("fwrite error", gone->write_error);
    if (gone->errors[0] != 0) throw OSError("read to obuf failed", gone->errors[0]);
    if (gone->errors[1] != 0) throw OSError("read to ebuf failed", gone->errors[1]);
    Finished f;
    f.index = gone->index;
    f.output = std::move(gone->out);
    f.error = std::move(gone->err);
    f.status = s.exit_status;
    f.timed_out = gone->timed_out;
    ready.push_back(std::move(f));
  }
}

std::optional<Finished> ChildSet::next() {
  while (impl_->ready.empty() && !impl_->children.empty()) impl_->round(true);
  if (impl_->ready.empty()) return std::nullopt;
  Finished f = std::move(impl_->ready.front());
  impl_->ready.erase(impl_->ready.begin());
  return f;
}

std::vector<Finished> ChildSet::step() {
  if (!impl_->children.empty()) impl_->round(false);
  std::vector<Finished> out;
  out.swap(impl_->ready);
  return out;
}

std::vector<WatchedFd> ChildSet::descriptors() const {
  std::vector<pollfd> fds;
  std::vector<std::pair<Impl::Child*, int>> owner;
  impl_->fill_fds(fds, owner);
  std::vector<WatchedFd> out;
  out.reserve(fds.size());
  for (const pollfd& p : fds) out.push_back({p.fd, p.events});
  return out;
}

int ChildSet::timeout_ms() const {
  if (!impl_->ready.empty()) return 0;
  auto now = Clock::now();
  bool any = false;
  Clock::time_point wake = Clock::time_point::max();
  for (const auto& c : impl_->children) wake = std::min(wake, impl_->wake_of(*c, now, any));
  if (!any) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// ------------------------------------------------------------------- pool

Pool::Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs)
    : commands_(std::move(commands)), jobs_(jobs == 0 ? 1 : jobs) {}

void Pool::fill() {
  while (set_.size() < jobs_ && next_command_ < commands_.size()) {
    std::size_t i = next_command_++;
    try {
      Popen p(commands_[i], input(DEVNULL), output(PIPE), error(PIPE));
      std::size_t at = limit_ ? set_.add(std::move(p), {}, *limit_) : set_.add(std::move(p));
      if (index_of_.size() <= at) index_of_.resize(at + 1);
      index_of_[at] = i;
    } catch (const std::exception& e) {
      Finished f;
      f.index = i;
      f.start_error = e.what();
      failed_.push_back(std::move(f));
    } catch (const char* text) {  // an option's bare refusal
      Finished f;
      f.index = i;
      f.start_error = text;
      failed_.push_back(std::move(f));
    }
  }
}

std::optional<Finished> Pool::next() {
  fill();
  if (!failed_.empty()) {
    Finished f = std::move(failed_.front());
    failed_.erase(failed_.begin());
    return f;
  }
  std::optional<Finished> r = set_.next();
  if (r) r->index = index_of_[r->index];
  fill();
  return r;
}

}  // namespace subprocess
