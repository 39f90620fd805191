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

namespace {

// One exchange over a pipeline's streams: the first stage's input, the
// last stage's output and every stage's error in one loop, each stage's
// deadline (its `timeout`, counted from the start) walked by its own
// ExchangeEnd while the others go on.
class PipelineExchange {
 public:
  explicit PipelineExchange(std::vector<Popen>& stages)
      : stages_(stages), n_(stages.size()), progress_(n_), sinks_(n_ + 1), ends_(n_) {}

  // Each stage's exchange begins and is wired as every exchange is (what
  // send() left, read-ahead, callbacks).
  void begin(std::string_view input) {
    for (std::size_t i = 0; i < n_; ++i) {
      detail::Communication& c = detail::state_of(stages_[i])->communication;
      progress_[i] =
          i == 0 ? c.take_exchange(input.data(), input.size()) : c.take_exchange(nullptr, 0);
      detail::Feed stage_feed;
      detail::Sink stage_sinks[2];
      c.wire(*progress_[i], stage_feed, stage_sinks);
      if (i == 0) feed_ = std::move(stage_feed);
      if (i + 1 == n_) sinks_[0] = std::move(stage_sinks[0]);
      sinks_[i + 1] = std::move(stage_sinks[1]);
    }
    const auto start = detail::Clock::now();
    for (std::size_t i = 0; i < n_; ++i) {
      const auto& limit = detail::state_of(stages_[i])->settings.timeout;
      if (limit) ends_[i] = detail::ExchangeEnd(detail::later(start, *limit), std::nullopt);
    }
  }

  // Every stream to its end (or its drain), the stages' deadlines kept on
  // the way; then a failed read or write raises.
  void pump_streams() {
    for (;;) {
      std::optional<detail::Clock::time_point> wake;
      const detail::EndWatch watch = end_watch(wake);
      // The input stream may have been closed by an earlier turn.
      detail::Feed* fed =
          feed_.fp != nullptr && detail::state_of(stages_[0])->streams.input() != nullptr ? &feed_
                                                                                          : nullptr;
      if (detail::pump(fed, sinks_.data(), static_cast<int>(sinks_.size()), wake, watch) ==
          detail::PumpEnd::finished) {
        break;
      }
      const auto now = detail::Clock::now();
      for (std::size_t i = 0; i < n_; ++i) look(i, now);
    }
    if (progress_[0]->write_error != 0) throw OSError("fwrite error", progress_[0]->write_error);
    for (const detail::Sink& sink : sinks_) {
      if (sink.error != nullptr && *sink.error != 0) throw OSError(sink.failure, *sink.error);
    }
  }

  // Every stream is done, and a stage may still run (one that writes to a
  // file or the null device gives the loop nothing to read): its deadline
  // holds all the same, and a stage it ended is over once its whole tree is.
  void hold_deadlines() {
    for (std::optional<detail::Clock::time_point> wake; (wake = next_look());) {
      std::this_thread::sleep_until(*wake);
    }
    for (std::size_t i = 0; i < n_; ++i) {
      ends_[i].over(*detail::state_of(stages_[i]), detail::Clock::now());
    }
  }

  void take_result(PipelineResult& result) {
    result.output = std::move(progress_[n_ - 1]->out());
    for (std::size_t i = 0; i < n_; ++i) result.errors[i] = std::move(progress_[i]->err());
  }

 private:
  // One look at a stage: its deadline, its reap once stopped, its stop.
  void look(std::size_t i, detail::Clock::time_point now) {
    detail::PopenState& s = *detail::state_of(stages_[i]);
    ends_[i].look(s, now, true);
    if (ends_[i].timed_out()) {
      detail::reap(s, false);
      ends_[i].look(s, now, true);
    }
  }

  // A drain limit of a stage bounds the read once every stage has ended
  // (the shortest one where several stages have one); after a stage's
  // deadline, the stop policy's last read does. `wake` hears the stages'
  // next deadline or end of grace.
  detail::EndWatch end_watch(std::optional<detail::Clock::time_point>& wake) {
    detail::EndWatch watch;
    for (std::size_t i = 0; i < n_; ++i) {
      const auto& limit = detail::state_of(stages_[i])->settings.drain_limit;
      if (limit && (!watch.drain || *limit < *watch.drain)) watch.drain = limit;
      if (ends_[i].timed_out()) {
        const std::chrono::nanoseconds last = detail::kDeadlineStop.last_read;
        if (!watch.drain || last < *watch.drain) watch.drain = last;
      }
      const auto t = ends_[i].wake(true);
      if (t && (!wake || *t < *wake)) wake = t;
    }
    if (watch.drain) {
      auto all_ended = [this] {
        bool all = true;
        for (Popen& stage : stages_) all = detail::reap(*detail::state_of(stage), false) && all;
        return all;
      };
      watch.ended_already = all_ended();
      watch.ended = all_ended;
      if (n_ == 1) watch.exit_fd = detail::exit_fd(*detail::state_of(stages_[0]));
    }
    return watch;
  }

  // Each stage looked at once the streams are done: when the next look is
  // due (a deadline to come, a grace running, a killed stage not yet gone),
  // or nullopt when none is.
  std::optional<detail::Clock::time_point> next_look() {
    const auto now = detail::Clock::now();
    std::optional<detail::Clock::time_point> wake;
    auto consider = [&wake](std::optional<detail::Clock::time_point> t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    for (std::size_t i = 0; i < n_; ++i) {
      detail::PopenState& s = *detail::state_of(stages_[i]);
      if (!s.process.child_started) continue;
      detail::reap(s, false);
      look(i, now);
      if (!ends_[i].timed_out()) {
        if (!s.process.child_reaped) consider(ends_[i].wake(true));
        continue;
      }
      if (!ends_[i].in_grace() && s.process.child_reaped) continue;
      // In the grace, or killed and not yet gone: looked at again soon.
      consider(now + std::chrono::milliseconds(5));
      consider(ends_[i].wake(true));
    }
    return wake;
  }

  std::vector<Popen>& stages_;
  std::size_t n_;
  std::vector<std::unique_ptr<detail::ExchangeProgress>> progress_;
  std::vector<detail::Sink> sinks_;
  detail::Feed feed_;
  std::vector<detail::ExchangeEnd> ends_;
};

}  // namespace

PipelineResult Pipeline::communicate(std::string_view input) {
  const std::size_t n = stages_.size();
  PipelineResult result;
  if (n == 0) return result;  // moved from
  if (!input.empty() && detail::state_of(stages_.front())->streams.input() == nullptr) {
    throw std::logic_error(
        "Pipeline::communicate: input data needs input{PIPE} on the first stage");
  }
  result.errors.resize(n);
  PipelineExchange exchange(stages_);
  try {
    exchange.begin(input);
    exchange.pump_streams();
    exchange.hold_deadlines();
  } catch (...) {
    for (Popen& stage : stages_) detail::state_of(stage)->streams.cleanup_fds();
    throw;
  }
  exchange.take_result(result);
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
