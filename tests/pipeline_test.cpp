// Pipelines: stages wired end to end, all started or none left running, and
// every stage's end told.
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace sp = subprocess;
using testing_support::LeakCheckedTest;
using namespace std::chrono_literals;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class PipelineTest : public LeakCheckedTest {};

TEST_F(PipelineTest, OneStageIsASingleChild) {
  sp::Pipeline p(std::vector<std::vector<std::string>>{{kProbe, "exit", "5"}});
  auto st = p.wait();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], sp::ExitStatus::exited_with(5));
}

// 100 MB through two compressors, byte for byte; the parent feeds the first
// stage and reads the last, and copies nothing in between.
TEST_F(PipelineTest, HundredMegabytesThroughGzipAndBack) {
  const std::string data = pattern(std::size_t{100} << 20, 5);
  sp::Pipeline p(sp::Popen({"gzip", "-c"}, sp::input{sp::PIPE}, sp::defer_spawn{true}),
                 sp::Popen({"gzip", "-dc"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  sp::PipelineResult r = p.communicate(data);
  EXPECT_EQ(r.output.length, data.size());
  EXPECT_TRUE(text(r.output) == data);
  EXPECT_TRUE(r.success());
  ASSERT_EQ(r.statuses.size(), 2u);
}

TEST_F(PipelineTest, ThreeStagesAndEveryStagesError) {
  sp::Pipeline p(sp::Popen({"sh", "-c", "echo first >&2; head -c 300000 /dev/zero"},
                           sp::error{sp::PIPE}, sp::defer_spawn{true}),
                 sp::Popen({kProbe, "cat"}, sp::defer_spawn{true}),
                 sp::Popen({"sh", "-c", "wc -c; echo last >&2"}, sp::output{sp::PIPE},
                           sp::error{sp::PIPE}, sp::defer_spawn{true}));
  sp::PipelineResult r = p.communicate();
  EXPECT_EQ(std::stoul(text(r.output)), 300000u);
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(text(r.errors[0]), "first\n");
  EXPECT_EQ(r.errors[1].length, 0u);  // not piped
  EXPECT_EQ(text(r.errors[2]), "last\n");
  EXPECT_TRUE(r.success());
}

// `a 2>&1 | b`: a stage before the last with `output{PIPE}, error{true}`
// sends both streams into the next stage; the parent holds no end of them.
TEST_F(PipelineTest, ErrorWithOutputIntoTheNextStage) {
  sp::Pipeline p(sp::Popen({"sh", "-c", "echo out; echo err >&2; echo out2"}, sp::output{sp::PIPE},
                           sp::error{true}, sp::defer_spawn{true}),
                 sp::Popen({kProbe, "cat"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  EXPECT_EQ(p.stage(0).output(), nullptr);
  sp::PipelineResult r = p.communicate();
  EXPECT_EQ(text(r.output), "out\nerr\nout2\n");
  EXPECT_EQ(r.errors[0].length, 0u);
  EXPECT_TRUE(r.success());
  // Without error{true}, output{PIPE} on an earlier stage is still refused.
  EXPECT_THROW(
      sp::Pipeline(sp::Popen({kProbe, "exit", "0"}, sp::output{sp::PIPE}, sp::defer_spawn{true}),
                   sp::Popen({kProbe, "cat"}, sp::defer_spawn{true})),
      std::invalid_argument);
}

// A stage's timeout is its deadline in the exchange: that stage is ended by
// the stop policy (SIGTERM first), the next one sees the end of its input,
// and what went through before is kept.
TEST_F(PipelineTest, StageDeadlineEndsThatStageOnly) {
  sp::Pipeline p(
      sp::Popen({"sh", "-c", "echo hi; exec sleep 30"}, sp::timeout{300ms}, sp::defer_spawn{true}),
      sp::Popen({kProbe, "cat"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  sp::PipelineResult r = p.communicate();
  EXPECT_EQ(text(r.output), "hi\n");
  ASSERT_EQ(r.statuses.size(), 2u);
  EXPECT_EQ(r.statuses[0], sp::ExitStatus::killed_by(SIGTERM));
  EXPECT_EQ(r.statuses[1], sp::ExitStatus::exited_with(0));
}

// A stage's deadline holds when nothing is piped to the caller (the last
// stage writes to the null device): the exchange has no stream to read,
// and the stage is ended all the same.
TEST_F(PipelineTest, StageDeadlineHoldsWithNothingPiped) {
  sp::Pipeline p(
      sp::Popen({"sh", "-c", "echo hi; exec sleep 30"}, sp::timeout{300ms}, sp::defer_spawn{true}),
      sp::Popen({"cat"}, sp::output{sp::DEVNULL}, sp::defer_spawn{true}));
  auto start = std::chrono::steady_clock::now();
  sp::PipelineResult r = p.communicate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(r.statuses.size(), 2u);
  EXPECT_EQ(r.statuses[0], sp::ExitStatus::killed_by(SIGTERM));
  EXPECT_EQ(r.statuses[1], sp::ExitStatus::exited_with(0));
}

// A middle stage that ends early: the stage before it sees a broken pipe,
// the one after it the end of its input; nobody hangs.
TEST_F(PipelineTest, MiddleStageThatExitsEarly) {
  sp::Pipeline p(sp::Popen({kProbe, "write", "10000000", "0"}, sp::defer_spawn{true}),
                 sp::Popen({"head", "-c", "10"}, sp::defer_spawn{true}),
                 sp::Popen({kProbe, "count"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  sp::PipelineResult r = p.communicate();
  EXPECT_EQ(text(r.output), "10\n");
  ASSERT_EQ(r.statuses.size(), 3u);
  EXPECT_TRUE(r.statuses[0].known());
  EXPECT_EQ(r.statuses[1], sp::ExitStatus::exited_with(0));
  EXPECT_EQ(r.statuses[2], sp::ExitStatus::exited_with(0));
}

// A stage that cannot start: the ones started before it are ended and
// reaped (the fixture checks that no child is left), nothing else starts.
TEST_F(PipelineTest, StageThatFailsToStartLeavesNothingRunning) {
  try {
    sp::Pipeline p(std::vector<std::vector<std::string>>{
        {kProbe, "sleep", "100000"}, {"/nonexistent/program"}, {kProbe, "cat"}});
    FAIL() << "the pipeline started";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "execve failed : No such file or directory");
  }
}

TEST_F(PipelineTest, CheckPipelineNamesTheStageThatFailed) {
  EXPECT_EQ(text(sp::check_pipeline({{"echo", "through"}, {"cat"}})), "through\n");
  try {
    sp::check_pipeline({{"sh", "-c", "echo x"}, {"sh", "-c", "cat; exit 3"}, {"cat"}});
    FAIL() << "check_pipeline returned";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "Pipeline stage 1 failed");
    EXPECT_EQ(e.stage, 1);
    EXPECT_EQ(e.returncode, 3);
    EXPECT_EQ(text(e.output), "x\n");
  }
}

struct BadStages {
  const char* name;
  std::vector<sp::Popen> (*make)();
};

class BadStagesTest : public LeakCheckedTest, public ::testing::WithParamInterface<BadStages> {};

TEST_P(BadStagesTest, AreRefusedBeforeAnythingStarts) {
  EXPECT_THROW(sp::Pipeline{GetParam().make()}, std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, BadStagesTest,
    ::testing::Values(BadStages{"no_stage", [] { return std::vector<sp::Popen>{}; }},
                      BadStages{"input_on_a_later_stage",
                                [] {
                                  std::vector<sp::Popen> v;
                                  v.emplace_back(std::vector<std::string>{"cat"},
                                                 sp::defer_spawn{true});
                                  v.emplace_back(std::vector<std::string>{"cat"},
                                                 sp::input{sp::PIPE}, sp::defer_spawn{true});
                                  return v;
                                }},
                      BadStages{"output_on_an_earlier_stage",
                                [] {
                                  std::vector<sp::Popen> v;
                                  v.emplace_back(std::vector<std::string>{"cat"},
                                                 sp::output{sp::PIPE}, sp::defer_spawn{true});
                                  v.emplace_back(std::vector<std::string>{"cat"},
                                                 sp::defer_spawn{true});
                                  return v;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
