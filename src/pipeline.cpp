// Pipelines: stages wired end to end by pipes the parent holds no end of,
// all started or none left running, and one exchange over the first
// stage's input, the last stage's output and every stage's error.
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "communication.hpp"
#include "context.hpp"
#include "exchange.hpp"
#include "pipe.hpp"
#include "state.hpp"
#include "stop.hpp"
#include "subprocess/subprocess.hpp"
#include "wait.hpp"

namespace subprocess {

namespace {

// Deferred stages of the commands; with `pipe_last`, the last one's output
// on a pipe.
std::vector<Popen> plain_stages(const std::vector<std::vector<std::string>>& commands,
                                bool pipe_last = false) {
  std::vector<Popen> stages;
  stages.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (pipe_last && i + 1 == commands.size()) {
      stages.emplace_back(commands[i], output(PIPE), defer_spawn{true});
    } else {
      stages.emplace_back(commands[i], defer_spawn{true});
    }
  }
  return stages;
}

// The stages started so far are killed and reaped: a pipeline starts whole
// or leaves nothing running.
void end_started(std::vector<Popen>& stages) noexcept {
  for (Popen& stage : stages) {
    try {
      if (stage.send_signal(SIGKILL)) stage.wait();
    } catch (...) {  // nothing more can be done for it; the others still go
    }
  }
}

}  // namespace

Pipeline::Pipeline(const std::vector<std::vector<std::string>>& commands)
    : Pipeline(plain_stages(commands)) {}

namespace {

std::vector<Popen> command_stages(const std::vector<Command>& commands) {
  std::vector<Popen> stages;
  stages.reserve(commands.size());
  for (const Command& c : commands) stages.emplace_back(c, defer_spawn{true});
  return stages;
}

}  // namespace

Pipeline::Pipeline(const detail::Commands& commands) : Pipeline(command_stages(commands.list)) {}

Pipeline::Pipeline(std::vector<Popen> stages) : stages_(std::move(stages)) {
  if (stages_.empty()) throw std::invalid_argument("Pipeline: no stage");
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    const detail::PopenState* s = detail::state_of(stages_[i]);
    if (s == nullptr || !s->settings.spawn_deferred || s->process.start_attempted) {
      throw std::invalid_argument("Pipeline: stage " + std::to_string(i) +
                                  " is not a Popen built with defer_spawn{true}");
    }
    const detail::Streams& streams = s->streams;
    if (i > 0 && (streams.child_stdin() != -1 || streams.parent_ends().stdin_write_fd)) {
      throw std::invalid_argument("Pipeline: stage " + std::to_string(i) +
                                  " reads the previous stage; it takes no input option");
    }
    // `output{PIPE}, error{true}` before the last stage is the shell's
    // `a 2>&1 | b`: both streams go into the next stage.
    const bool both_onward = streams.error_follows_output() && streams.parent_ends().stdout_read_fd;
    if (i + 1 < stages_.size() && !both_onward &&
        (streams.child_stdout() != -1 || streams.parent_ends().stdout_read_fd)) {
      throw std::invalid_argument("Pipeline: stage " + std::to_string(i) +
                                  " writes to the next stage; it takes no output option");
    }
  }
  // Each pipe's ends are the child ends of two stages: each stage closes its
  // own in the parent right after its start, so the parent keeps none.
  for (std::size_t i = 0; i + 1 < stages_.size(); ++i) {
    auto [read_end, write_end] = util::pipe_cloexec();
    detail::Streams& from = detail::state_of(stages_[i])->streams;
    detail::Streams& to = detail::state_of(stages_[i + 1])->streams;
    from.send_output_to(write_end);
    to.adopt(to.child_ends().stdin_read_fd, read_end);
  }
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    try {
      stages_[i].start_process();
    } catch (...) {
      end_started(stages_);
      // The stages not started close their descriptors as the Pipeline goes.
      throw;
    }
  }
}

PipelineResult Pipeline::communicate(std::string_view input) {
  const std::size_t n = stages_.size();
  PipelineResult result;
  if (n == 0) return result;  // moved from
  if (!input.empty() && detail::state_of(stages_.front())->streams.input() == nullptr) {
    throw std::logic_error(
        "Pipeline::communicate: input data needs input{PIPE} on the first stage");
  }
  result.errors.resize(n);
  // Each stage's exchange begins and is wired as every exchange is (what
  // send() left, read-ahead, callbacks): the first stage's input, the last
  // stage's output, every stage's error, in one loop.
  std::vector<std::unique_ptr<detail::ExchangeProgress>> progress(n);
  std::vector<detail::Sink> sinks(n + 1);
  detail::Feed feed;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      detail::Communication& c = detail::state_of(stages_[i])->communication;
      progress[i] =
          i == 0 ? c.take_exchange(input.data(), input.size()) : c.take_exchange(nullptr, 0);
      detail::Feed stage_feed;
      detail::Sink stage_sinks[2];
      c.wire(*progress[i], stage_feed, stage_sinks);
      if (i == 0) feed = std::move(stage_feed);
      if (i + 1 == n) sinks[0] = std::move(stage_sinks[0]);
      sinks[i + 1] = std::move(stage_sinks[1]);
    }
    // A stage's `timeout` is its deadline, counted from here: the stop policy
    // ends that stage (as a ChildSet's deadline does) while the exchange
    // goes on for the others.
    const auto start = detail::Clock::now();
    std::vector<detail::ExchangeEnd> ends(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& limit = detail::state_of(stages_[i])->settings.timeout;
      if (limit) ends[i] = detail::ExchangeEnd(detail::later(start, *limit), std::nullopt);
    }
    // One look at a stage: its deadline, its reap once stopped, its stop.
    auto look = [this, &ends](std::size_t i, detail::Clock::time_point now) {
      detail::PopenState& s = *detail::state_of(stages_[i]);
      ends[i].look(s, now, true);
      if (ends[i].timed_out()) {
        detail::reap(s, false);
        ends[i].look(s, now, true);
      }
    };
    auto all_ended = [this] {
      bool all = true;
      for (Popen& stage : stages_) all = detail::reap(*detail::state_of(stage), false) && all;
      return all;
    };
    for (;;) {
      // A drain limit of a stage bounds the read once every stage has ended
      // (the shortest one where several stages have one); after a stage's
      // deadline, the stop policy's last read does.
      detail::EndWatch watch;
      std::optional<detail::Clock::time_point> wake;
      auto consider = [&wake](std::optional<detail::Clock::time_point> t) {
        if (t && (!wake || *t < *wake)) wake = t;
      };
      for (std::size_t i = 0; i < n; ++i) {
        const auto& limit = detail::state_of(stages_[i])->settings.drain_limit;
        if (limit && (!watch.drain || *limit < *watch.drain)) watch.drain = limit;
        if (ends[i].timed_out()) {
          const std::chrono::nanoseconds last = detail::kDeadlineStop.last_read;
          if (!watch.drain || last < *watch.drain) watch.drain = last;
        }
        consider(ends[i].wake(true));
      }
      if (watch.drain) {
        watch.ended_already = all_ended();
        watch.ended = all_ended;
        if (n == 1) watch.exit_fd = detail::exit_fd(*detail::state_of(stages_[0]));
      }
      // The input stream may have been closed by an earlier turn.
      detail::Feed* fed =
          feed.fp != nullptr && detail::state_of(stages_[0])->streams.input() != nullptr ? &feed
                                                                                         : nullptr;
      if (detail::pump(fed, sinks.data(), static_cast<int>(sinks.size()), wake, watch) ==
          detail::PumpEnd::finished) {
        break;
      }
      const auto now = detail::Clock::now();
      for (std::size_t i = 0; i < n; ++i) look(i, now);
    }
    if (progress[0]->write_error != 0) throw OSError("fwrite error", progress[0]->write_error);
    for (const detail::Sink& sink : sinks) {
      if (sink.error != nullptr && *sink.error != 0) throw OSError(sink.failure, *sink.error);
    }
    // Every stream is done, and a stage may still run (one that writes to a
    // file or the null device gives the loop nothing to read): its deadline
    // holds all the same.
    for (;;) {
      const auto now = detail::Clock::now();
      std::optional<detail::Clock::time_point> wake;
      for (std::size_t i = 0; i < n; ++i) {
        detail::PopenState& s = *detail::state_of(stages_[i]);
        if (!s.process.child_started) continue;
        detail::reap(s, false);
        look(i, now);
        if (!ends[i].timed_out()) {
          if (s.process.child_reaped) continue;
          const auto deadline = ends[i].wake(true);
          if (deadline && (!wake || *deadline < *wake)) wake = deadline;
          continue;
        }
        if (!ends[i].in_grace() && s.process.child_reaped) continue;
        // In the grace, or killed and not yet gone: looked at again soon.
        auto next = now + std::chrono::milliseconds(5);
        const auto grace_end = ends[i].wake(true);
        if (grace_end && *grace_end < next) next = *grace_end;
        if (!wake || next < *wake) wake = next;
      }
      if (!wake) break;
      std::this_thread::sleep_until(*wake);
    }
    // A stage ended by its deadline is over once its whole tree is.
    for (std::size_t i = 0; i < n; ++i) {
      ends[i].over(*detail::state_of(stages_[i]), detail::Clock::now());
    }
  } catch (...) {
    for (Popen& stage : stages_) detail::state_of(stage)->streams.cleanup_fds();
    throw;
  }
  result.output = std::move(progress[n - 1]->out());
  for (std::size_t i = 0; i < n; ++i) result.errors[i] = std::move(progress[i]->err());
  for (Popen& stage : stages_) {
    detail::state_of(stage)->streams.close_output();
    detail::state_of(stage)->streams.close_error();
  }
  result.statuses = wait();
  return result;
}

std::vector<ExitStatus> Pipeline::wait() {
  std::vector<ExitStatus> statuses;
  statuses.reserve(stages_.size());
  // Every stage to its end: a stage's `timeout` is a deadline of the
  // exchange (communicate), never of this wait.
  for (Popen& stage : stages_) {
    detail::PopenState& s = *detail::state_of(stage);
    if (s.process.child_started) detail::reap(s, true);
    statuses.push_back(stage.exit_status().value_or(ExitStatus()));
  }
  return statuses;
}

Buffer check_pipeline(const std::vector<std::vector<std::string>>& commands) {
  Pipeline pipeline(plain_stages(commands, true));
  PipelineResult r;
  try {
    r = pipeline.communicate();
  } catch (...) {
    for (std::size_t i = 0; i < pipeline.size(); ++i) {
      try {
        pipeline.stage(i).kill();
        pipeline.stage(i).wait();
      } catch (...) {  // the exchange's error goes on
      }
    }
    throw;
  }
  for (std::size_t i = r.statuses.size(); i-- > 0;) {
    const ExitStatus& s = r.statuses[i];
    if (!s.known()) throw OSError("waitpid failed", ECHILD);
    if (!s.success()) {
      CalledProcessError e("Pipeline stage " + std::to_string(i) + " failed", s.returncode(),
                           std::move(r.output), Buffer{}, static_cast<int>(i));
      e.status = s;
      throw detail::with_context(std::move(e), *detail::state_of(pipeline.stage(i)));
    }
  }
  return std::move(r.output);
}

}  // namespace subprocess
