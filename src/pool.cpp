// Pool: at most J commands running at once, on a ChildSet; the next one
// starts as one finishes, and a command that cannot start is handed back
// with its reason. The same on every platform.
#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_set_core.hpp"
#include "context.hpp"
#include "start_threads.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess {

Pool::Pool(Source source, std::size_t jobs) : source_(std::move(source)), jobs_(jobs) {
  if (jobs == 0) throw std::invalid_argument("Pool: jobs must be at least 1");
  if (!source_) throw std::invalid_argument("Pool: no source of commands");
}

namespace {

// A list drawn from front to back, each command moved out as it is drawn.
Pool::Source from_list(std::vector<Command> list) {
  auto held = std::make_shared<std::vector<Command>>(std::move(list));
  return [held, at = std::size_t{0}]() mutable -> std::optional<Command> {
    if (at == held->size()) {
      held->clear();
      held->shrink_to_fit();
      return std::nullopt;
    }
    return std::move((*held)[at++]);
  };
}

std::vector<Command> as_commands(std::vector<std::vector<std::string>> commands) {
  std::vector<Command> out;
  out.reserve(commands.size());
  for (auto& args : commands) out.emplace_back(std::move(args));
  return out;
}

// A job's Popen: the pool's default for each stream the command leaves
// alone (nothing is made for a stream the command sets itself).
template <int Step, typename... Extra>
Popen job_popen(const Command& c, Extra&&... extra) {
  if constexpr (Step == 0) {
    if (c.sets_input()) return job_popen<1>(c, std::forward<Extra>(extra)...);
    return job_popen<1>(c, std::forward<Extra>(extra)..., input(DEVNULL));
  } else if constexpr (Step == 1) {
    if (c.sets_output()) return job_popen<2>(c, std::forward<Extra>(extra)...);
    return job_popen<2>(c, std::forward<Extra>(extra)..., output(PIPE));
  } else if constexpr (Step == 2) {
    if (c.sets_error()) return job_popen<3>(c, std::forward<Extra>(extra)...);
    return job_popen<3>(c, std::forward<Extra>(extra)..., error(PIPE));
  } else {
    return Popen(c, std::forward<Extra>(extra)...);
  }
}

// A start refused for want of a resource that a running child holds (a
// descriptor, a process slot, memory): worth trying again once one ends.
bool for_want_of_resources(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM;
}

bool refused_for_want_of_resources(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OSError& e) {
    return for_want_of_resources(e.error_number);
  } catch (...) {
    return false;
  }
}

}  // namespace

Pool::Pool(detail::Commands commands, std::size_t jobs)
    : Pool(from_list(std::move(commands.list)), jobs) {}

Pool::Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs)
    : Pool(detail::Commands{detail::Commands::Made{}, as_commands(std::move(commands))}, jobs) {}

Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&&) noexcept = default;
Pool::~Pool() = default;

void Pool::set_threads(threads t) {
  if (next_command_ > 0) throw std::logic_error("Pool::set_threads: commands have started");
  set_ = ChildSet(t);
  threads_ = t;
}

// A drawn command's start, done here or on a start thread: the child joins
// the set, or the start's error is a result. False when the start was
// refused for want of what a running child holds: the command waits for
// one to end.
bool Pool::admit(std::size_t index, Command& command, std::optional<Popen> child,
                 const std::exception_ptr& error) {
  std::exception_ptr failed = error;
  if (!failed) {
    try {
      Popen& p = *child;
      std::size_t at = limit_ ? set_.add(std::move(p), {}, *limit_) : set_.add(std::move(p));
      Running r{index, command.checks(), {}};
      if (r.checks) r.args = command.args();
      running_.insert_or_assign(at, std::move(r));
      return true;
    } catch (...) {
      failed = std::current_exception();
    }
  }
  try {
    std::rethrow_exception(failed);
  } catch (const OSError& e) {
    if (for_want_of_resources(e.error_number) && set_.size() > 0) return false;
  } catch (...) {  // said below
  }
  // In run()'s words: which command, where, and the start's own report.
  Finished f;
  f.index = index;
  f.start_error = detail::start_failure_text(command.args(), failed);
  failed_.push_back(std::move(f));
  return true;
}

// The next command to start: one that waits for room first, else the
// source's next; false once the source has no more.
bool Pool::draw() {
  if (!waiting_.empty()) return true;
  if (drawn_all_) return false;
  std::optional<Command> c = source_();
  if (!c) {
    drawn_all_ = true;
    source_ = nullptr;  // what it holds goes now
    return false;
  }
  waiting_.emplace_back(next_command_++, std::move(*c));
  return true;
}

void Pool::fill() {
  if (starts_) return dispatch();
  while (set_.size() < jobs_ && draw()) {
    auto& [index, command] = waiting_.front();
    std::optional<Popen> child;
    std::exception_ptr error;
    try {
      child.emplace(job_popen<0>(command));
    } catch (...) {
      error = std::current_exception();
    }
    if (!admit(index, command, std::move(child), error)) return;
    waiting_.pop_front();
  }
}

// With start threads: commands go to them while there is room, and what
// they started joins the set. A start refused for want of resources retires
// the threads (they hold process slots and memory themselves) once the
// starts under way are back: from then on the pool starts on its own
// thread, and the refused command is tried again there.
void Pool::dispatch() {
  for (detail::StartThreads::Done& d : starts_->take()) {
    if (refused_for_want_of_resources(d.error) ||
        !admit(d.index, d.command, std::move(d.child), d.error)) {
      waiting_.emplace_front(d.index, std::move(d.command));
      retiring_ = true;
    }
  }
  if (retiring_) {
    if (starts_->in_flight() == 0) starts_.reset();
    return;
  }
  while (set_.size() + starts_->in_flight() < jobs_ && draw()) {
    starts_->start(waiting_.front().first, std::move(waiting_.front().second));
    waiting_.pop_front();
  }
}

// The start threads, once, before the first command: as many as the
// pool's threads, no more than it runs at once; none where the platform
// has none or one would do.
void Pool::begin() {
  begun_ = true;
  const std::size_t n = std::min(detail::threads_allowed(threads_), jobs_);
  try {
    starts_ = detail::make_start_threads(n, [](const Command& c) { return job_popen<0>(c); });
  } catch (const OSError&) {
    // No descriptor for their wake-up: the pool starts on its own thread.
  }
}

// Until a child finishes or a start fails: the set's work and the start
// threads' results, sleeping on both.
void Pool::wait_for_results() {
  for (;;) {
    dispatch();
    if (!starts_ || !failed_.empty()) return;
    if (set_.size() == 0 && starts_->in_flight() == 0 && waiting_.empty() && drawn_all_) return;
    std::vector<Finished> done = set_.step();
    if (!done.empty()) {
      for (Finished& f : done) ready_.push_back(std::move(f));
      return;
    }
    starts_->wait_with(set_);
  }
}

Finished Pool::finish(Finished r) {
  auto it = running_.find(r.index);
  r.index = it->second.index;
  // check{} in a Pool: a command that did not exit with 0 says so in its
  // result, in the words run() would raise (the Pool goes on).
  if (it->second.checks && !r.status.success())
    r.check_error = detail::failure_text(it->second.args, r.status);
  running_.erase(it);
  return r;
}

std::optional<Finished> Pool::next() {
  if (source_error_) std::rethrow_exception(std::exchange(source_error_, nullptr));
  if (!begun_) begin();
  fill();
  if (starts_ && failed_.empty() && ready_.empty()) {
    wait_for_results();
    if (!starts_) fill();  // retired meanwhile: the waiting command starts here
  }
  if (!failed_.empty()) {
    Finished f = std::move(failed_.front());
    failed_.pop_front();
    return f;
  }
  std::optional<Finished> r;
  if (!ready_.empty()) {
    r = finish(std::move(ready_.front()));
    ready_.pop_front();
  } else if (!starts_) {
    r = set_.next();
    if (r) r = finish(std::move(*r));
  }
  try {
    fill();  // the next command runs while the caller looks at this result
  } catch (...) {
    if (!r) throw;
    source_error_ = std::current_exception();  // the result goes first
  }
  return r;
}

}  // namespace subprocess
