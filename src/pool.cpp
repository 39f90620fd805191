// Pool: at most J commands running at once, on a ChildSet; the next one
// starts as one finishes, and a command that cannot start is handed back
// with its reason. The same on every platform.
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "context.hpp"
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

}  // namespace

Pool::Pool(detail::Commands commands, std::size_t jobs)
    : Pool(from_list(std::move(commands.list)), jobs) {}

Pool::Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs)
    : Pool(detail::Commands{as_commands(std::move(commands))}, jobs) {}

void Pool::set_threads(threads t) {
  if (next_command_ > 0) throw std::logic_error("Pool::set_threads: commands have started");
  set_ = ChildSet(t);
}

// Starts the command, or keeps it for later when a running child holds
// what it lacks; false then. A command that cannot start is a result.
bool Pool::start(Command& command, std::size_t index) {
  std::string why;
  try {
    Popen p = job_popen<0>(command);
    std::size_t at = limit_ ? set_.add(std::move(p), {}, *limit_) : set_.add(std::move(p));
    Running r{index, command.checks(), {}};
    if (r.checks) r.args = command.args();
    running_.insert_or_assign(at, std::move(r));
    return true;
  } catch (const OSError& e) {
    // While others run, the command waits for one of them to end.
    if (for_want_of_resources(e.error_number) && set_.size() > 0) return false;
    why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (const char* text) {  // an option's bare refusal
    why = text;
  }
  Finished f;
  f.index = index;
  f.start_error = std::move(why);
  failed_.push_back(std::move(f));
  return true;
}

void Pool::fill() {
  while (set_.size() < jobs_) {
    if (!waiting_) {
      if (drawn_all_) return;
      waiting_ = source_();
      if (!waiting_) {
        drawn_all_ = true;
        source_ = nullptr;  // what it holds goes now
        return;
      }
      ++next_command_;
    }
    if (!start(*waiting_, next_command_ - 1)) return;
    waiting_.reset();
  }
}

std::optional<Finished> Pool::next() {
  if (source_error_) std::rethrow_exception(std::exchange(source_error_, nullptr));
  fill();
  if (!failed_.empty()) {
    Finished f = std::move(failed_.front());
    failed_.pop_front();
    return f;
  }
  std::optional<Finished> r = set_.next();
  if (r) {
    auto it = running_.find(r->index);
    r->index = it->second.index;
    // check{} in a Pool: a command that did not exit with 0 says so in its
    // result, in the words run() would raise (the Pool goes on).
    if (it->second.checks && !r->status.success())
      r->check_error = detail::failure_text(it->second.args, r->status);
    running_.erase(it);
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
