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

Pool::Pool(detail::Commands commands, std::size_t jobs)
    : commands_(std::move(commands.list)), jobs_(jobs) {
  if (jobs == 0) throw std::invalid_argument("Pool: jobs must be at least 1");
}

namespace {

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

Pool::Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs)
    : Pool(detail::Commands{as_commands(std::move(commands))}, jobs) {}

void Pool::set_threads(threads t) {
  if (next_command_ > 0) throw std::logic_error("Pool::set_threads: commands have started");
  set_ = ChildSet(t);
}

void Pool::fill() {
  while (set_.size() < jobs_ && next_command_ < commands_.size()) {
    std::size_t i = next_command_;
    std::string why;
    try {
      Popen p = job_popen<0>(commands_[i]);
      std::size_t at = limit_ ? set_.add(std::move(p), {}, *limit_) : set_.add(std::move(p));
      if (index_of_.size() <= at) index_of_.resize(at + 1);
      index_of_[at] = i;
      ++next_command_;
      continue;
    } catch (const OSError& e) {
      // While others run, the command waits for one of them to end.
      if (for_want_of_resources(e.error_number) && set_.size() > 0) return;
      why = e.what();
    } catch (const std::exception& e) {
      why = e.what();
    } catch (const char* text) {  // an option's bare refusal
      why = text;
    }
    ++next_command_;
    Finished f;
    f.index = i;
    f.start_error = std::move(why);
    failed_.push_back(std::move(f));
  }
}

std::optional<Finished> Pool::next() {
  fill();
  if (!failed_.empty()) {
    Finished f = std::move(failed_.front());
    failed_.pop_front();
    return f;
  }
  std::optional<Finished> r = set_.next();
  if (r) {
    r->index = index_of_[r->index];
    // check{} in a Pool: a command that did not exit with 0 says so in its
    // result, in the words run() would raise (the Pool goes on).
    const Command& c = commands_[r->index];
    if (c.checks() && !r->status.success())
      r->check_error = detail::failure_text(c.args(), r->status);
  }
  fill();
  return r;
}

}  // namespace subprocess
