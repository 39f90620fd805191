// A child on a pseudo-terminal of its own: it sees a terminal on its
// standard streams and as its controlling terminal, reads what is typed,
// gets the end of its input, and its output arrives under a deadline.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "text.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;
using testing_support::LeakCheckedTest;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class TerminalTest : public LeakCheckedTest {};

TEST_F(TerminalTest, TheChildSeesATerminalAndReadsWhatIsTyped) {
  sp::Popen p({kProbe, "tty"}, sp::terminal{40, 100, false}, sp::timeout{10s});
  std::string first;
  char line[128];
  for (int i = 0; i < 3 && std::fgets(line, sizeof line, p.output()) != nullptr; ++i) first += line;
  EXPECT_EQ(first, "tty 1 1 1\r\nctty 1\r\nsize 40 100\r\n");
  EXPECT_TRUE(p.resize_terminal(30, 90));  // the child looks again after its line
  auto res = p.communicate("hello\n");
  EXPECT_EQ(text(res.first), "got hello\r\nsize 30 90\r\n");
  EXPECT_EQ(p.retcode(), 0);
}

// What is typed comes back as it is typed (echo), then the child's own
// copy; closing the input ends a partial line, then the input.
TEST_F(TerminalTest, EchoAndTheEndOfInput) {
  sp::Popen p({kProbe, "cat"}, sp::terminal{}, sp::timeout{10s});
  auto res = p.communicate("partial");
  std::string out = text(res.first);
  EXPECT_NE(out.find("partial"), std::string::npos) << out;                           // the echo
  EXPECT_NE(out.find("partial", out.find("partial") + 1), std::string::npos) << out;  // cat's
  EXPECT_EQ(p.retcode(), 0);
}

// Only the streams asked for are the terminal: here its output, while its
// error is a pipe of its own.
TEST_F(TerminalTest, OnlyTheChosenStreams) {
  sp::Popen p({kProbe, "tty"}, sp::input{sp::PIPE}, sp::error{sp::PIPE},
              sp::terminal{24, 80, false, false, true, false}, sp::timeout{10s});
  auto res = p.communicate("x\n");
  EXPECT_EQ(text(res.first).substr(0, 13), "tty 0 1 0\r\nct") << text(res.first);
  EXPECT_TRUE(res.second.view().empty());
}

TEST_F(TerminalTest, RefusedBesideAProcessGroup) {
  EXPECT_THROW(sp::Popen({kProbe, "tty"}, sp::terminal{}, sp::process_group{0}),
               std::invalid_argument);
  sp::Popen p({kProbe, "exit", "0"});
  EXPECT_FALSE(p.resize_terminal(10, 10));  // no terminal of ours
  p.wait();
}

}  // namespace
