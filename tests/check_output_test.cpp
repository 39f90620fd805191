// check_output: a command string in, its standard output out.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "text.hpp"

namespace sp = subprocess;

namespace {

const std::string kProbe = SUBPROCESS_PROBE;

class CheckOutputTest : public testing_support::LeakCheckedTest {};

TEST_F(CheckOutputTest, ReturnsWhatTheCommandWrote) {
  sp::Buffer b = sp::check_output("echo Hello");
  EXPECT_EQ(b.length, 6u);
  EXPECT_EQ(text(b), "Hello\n");
  EXPECT_EQ(text(sp::check_output(kProbe + " exit 0")), "");
  // No shell: quotes and tabs are plain characters and separators.
  EXPECT_EQ(text(sp::check_output(kProbe + " args 'a\tb'")), "'a\nb'\n");
}

TEST_F(CheckOutputTest, TakesArgumentListsWithoutSplitting) {
  EXPECT_EQ(text(sp::check_output({kProbe.c_str(), "args", "a b", ""})), "a b\n\n");
  std::vector<std::string> args{kProbe, "args", "x\ty"};
  EXPECT_EQ(text(sp::check_output(args)), "x\ty\n");
}

TEST_F(CheckOutputTest, NonZeroReturnCodeIsCommandFailed) {
  for (std::string cmd : {kProbe + " exit 3", kProbe + " kill 15"}) {
    try {
      sp::check_output(cmd);
      FAIL() << cmd << " succeeded";
    } catch (const sp::CalledProcessError& e) {
      EXPECT_STREQ(e.what(), "Command failed");
    }
  }
}

TEST_F(CheckOutputTest, CommandThatCannotStartCarriesTheChildsReport) {
  try {
    sp::check_output("/nonexistent/program arg");
    FAIL() << "started";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "execve failed : No such file or directory");
  }
}

TEST_F(CheckOutputTest, FurtherOptionsFollowTheOutputPipe) {
  EXPECT_EQ(text(sp::check_output(kProbe + " stderr oops", sp::error{true})), "oops\n");
  EXPECT_EQ(text(sp::check_output(kProbe + " pwd", sp::cwd{"/"})), "/\n");
  EXPECT_EQ(text(sp::check_output(kProbe + " argv0", sp::defer_spawn{true})), kProbe + "\n");
}

}  // namespace
