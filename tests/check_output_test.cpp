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
#if !defined(_WIN32)
  sp::Buffer b = sp::check_output("echo Hello");
  EXPECT_EQ(b.length, 6u);
  EXPECT_EQ(text(b), "Hello\n");
#endif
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
#if defined(_WIN32)
  for (std::string cmd : {kProbe + " exit 3"}) {  // no signals there
#else
  for (std::string cmd : {kProbe + " exit 3", kProbe + " kill 15"}) {
#endif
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
#if defined(_WIN32)
  EXPECT_EQ(text(sp::check_output(kProbe + " pwd", sp::cwd{"C:\\"})), "C:\\\n");
#else
  EXPECT_EQ(text(sp::check_output(kProbe + " pwd", sp::cwd{"/"})), "/\n");
#endif
  EXPECT_EQ(text(sp::check_output(kProbe + " argv0", sp::defer_spawn{true})), kProbe + "\n");
}

}  // namespace
