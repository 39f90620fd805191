// Children end to end: `Pipeline` (`a | b | c`) and `check_pipeline`. Part of
// <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_PIPELINE_HPP
#define SUBPROCESS_PIPELINE_HPP

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "subprocess/command.hpp"
#include "subprocess/popen.hpp"

namespace subprocess {

// What a pipeline's exchange gives back.
struct SUBPROCESS_API PipelineResult {
  Buffer output;                     // the last stage's piped output
  std::vector<Buffer> errors;        // each stage's piped error (empty where not piped)
  std::vector<ExitStatus> statuses;  // how each stage ended
  // Every stage exited with 0.
  bool success() const noexcept {
    for (const ExitStatus& s : statuses) {
      if (!s.success()) return false;
    }
    return true;
  }
};

// Stages run as `a | b | c`: each stage's standard output is connected
// straight to the next stage's standard input by a pipe of its own (the
// parent copies nothing between stages and holds no end of those pipes).
//
// Each stage is a Popen built with defer_spawn{true} and the options of
// that stage: the first stage's `input`, the last stage's `output`, any
// stage's `error`, `cwd`, `environment`, ... (a pipe, a file or the null
// device, as for a single child). The constructor starts every stage with
// the same start as a single child, first to last, or none: when a stage
// cannot start, the ones already started are killed and reaped and the
// error is thrown (CalledProcessError with the stage's report, OSError).
// Throws std::invalid_argument for no stage, a stage that is not deferred
// or already started, an `input` option on a stage but the first or an
// `output` option on a stage but the last.
class SUBPROCESS_API Pipeline {
 public:
  explicit Pipeline(std::vector<Popen> stages);
  // The same with the stages written out: Pipeline(Popen(...), Popen(...)).
  template <typename... More>
  Pipeline(Popen&& first, Popen&& second, More&&... more)
      : Pipeline(collect(std::move(first), std::move(second), std::forward<More>(more)...)) {}
  // Each stage's argument list, with no options: the first stage reads the
  // caller's standard input, the last writes to the caller's output.
  explicit Pipeline(const std::vector<std::vector<std::string>>& commands);
  // Commands with options of their own; each stage is built (deferred)
  // before any starts, so a refused stage leaves nothing run.
  // (A template only so that a braced list of argument lists still means
  // the form above.)
  template <typename C, typename = std::enable_if_t<std::is_same_v<C, Command>>>
  explicit Pipeline(const std::vector<C>& commands)
      : Pipeline(detail::Commands{detail::Commands::Made{}, commands}) {}
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;
  ~Pipeline() = default;  // like Popen's: closes streams, leaves the stages running

  std::size_t size() const noexcept { return stages_.size(); }
  Popen& stage(std::size_t i) { return stages_.at(i); }

  // Writes `input` to the first stage's piped input and closes it, reads
  // the last stage's piped output and every stage's piped error to their
  // ends on the calling thread, then waits for every stage. Throws OSError
  // as Popen::communicate does; after a throw every stream is released and
  // the stages are not reaped yet: call wait().
  PipelineResult communicate(std::string_view input = {});

  // Waits for every stage and gives how each ended.
  std::vector<ExitStatus> wait();

 private:
  explicit Pipeline(const detail::Commands& commands);
  template <typename... Stages>
  static std::vector<Popen> collect(Stages&&... stages) {
    std::vector<Popen> all;
    all.reserve(sizeof...(stages));
    (all.push_back(std::forward<Stages>(stages)), ...);
    return all;
  }

  std::vector<Popen> stages_;
};

// Runs the commands as a pipeline with the last stage's output on a pipe
// and returns what it wrote. Throws CalledProcessError "Pipeline stage N
// failed" for the last stage (counting from 0) that did not exit with 0
// (`stage`, `returncode`, `output` tell which and what), and what Pipeline
// throws.
SUBPROCESS_API Buffer check_pipeline(const std::vector<std::vector<std::string>>& commands);

}  // namespace subprocess

#endif  // SUBPROCESS_PIPELINE_HPP
