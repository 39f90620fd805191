// A child on a pseudo-terminal of its own: it sees a terminal on its
// standard streams and as its controlling terminal, reads what is typed,
// gets the end of its input, and its output arrives under a deadline.
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Input the child never reads ends the input once the child's side of the
// terminal is closed (the rest is dropped, as with a pipe), whether the
// child exits without reading, reads one line, or is ended by a ^C byte:
// neither the exchange nor the destructor waits for a reader that is gone.
TEST_F(TerminalTest, UnreadInputEndsWithTheChild) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::string lines = [] {
    std::string all;
    for (int i = 0; i < 4000; ++i) all += "line " + std::to_string(i) + "\n";
    return all;
  }();
  const std::vector<Case> cases = {
      {"never reads", {"true"}, lines},
      {"reads one line", {"head", "-n", "1"}, lines},
      {"ended by ^C", {"cat"}, "a\n\x03" + lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    {
      sp::Popen p(c.args, sp::terminal{}, sp::timeout{20s});
      EXPECT_NO_THROW(p.communicate(c.input));
    }
    {
      sp::Popen p(c.args, sp::terminal{});
      EXPECT_NO_THROW(p.communicate(c.input, 10s));
    }
    {
      sp::ChildSet set;
      set.add(sp::Popen(c.args, sp::terminal{}), c.input, 20s);
      auto f = set.next();
      ASSERT_TRUE(f.has_value());
      EXPECT_FALSE(f->timed_out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// A child that echoes its input back gets it all and its end, typed while
// its output is read: the end of the input never waits on a full terminal
// whose child waits for its output to be read.
TEST_F(TerminalTest, AnEchoingChildGetsItsWholeInputAndItsEnd) {
  std::string in;
  while (in.size() < (std::size_t{1} << 20)) in += "0123456789abcdefghijklmnopqrstuvwxyz\n";
  sp::terminal quiet;
  quiet.echo = false;
  sp::Popen p({"cat"}, quiet, sp::timeout{60s});
  auto res = p.communicate(in);
  EXPECT_EQ(p.retcode(), 0);
  EXPECT_EQ(res.first.length, in.size() + in.size() / 37);  // each "\n" comes back as "\r\n"
}

// The terminal's streams are settled when the child starts: later stream
// options take theirs off it, in any order, and the rest stays the child's
// terminal (its controlling one too, and resizable); with none left the
// start is refused.
TEST_F(TerminalTest, LaterStreamOptionsTakeTheirStreamOff) {
  sp::terminal no_output;
  no_output.output = false;
  std::vector<std::pair<const char*, std::function<sp::Popen()>>> cases;
  cases.emplace_back("terminal, input_data", [] {
    return sp::Popen({kProbe, "tty"}, sp::terminal{}, sp::input_data("x\n"));
  });
  cases.emplace_back("terminal, input{PIPE}", [] {
    return sp::Popen({kProbe, "tty"}, sp::terminal{}, sp::input{sp::PIPE});
  });
  cases.emplace_back("terminal, output{PIPE}", [] {
    return sp::Popen({kProbe, "tty"}, sp::terminal{}, sp::output{sp::PIPE});
  });
  cases.emplace_back("output{PIPE}, terminal{.output = false}", [no_output] {
    return sp::Popen({kProbe, "tty"}, sp::output{sp::PIPE}, no_output);
  });
  for (auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    sp::Popen p = make();
    EXPECT_TRUE(p.resize_terminal(30, 90));
    auto res = p.communicate("y\n");
    std::string all = text(res.first) + text(res.second);
    EXPECT_NE(all.find("ctty 1"), std::string::npos) << all;
    EXPECT_EQ(p.retcode(), 0);
  }
  EXPECT_THROW(sp::Popen({kProbe, "tty"}, sp::terminal{}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                         sp::error{sp::PIPE}),
               std::invalid_argument);
}

// A Pool runs a terminal command: the terminal's streams are the
// command's own, so none of the Pool's defaults goes over them.
TEST_F(TerminalTest, APoolRunsATerminalCommand) {
  sp::Command cmd({kProbe, "tty"}, sp::terminal{}, sp::input_data("z\n"));
  EXPECT_TRUE(cmd.sets_output());
  sp::Command on_terminal({kProbe, "tty"}, sp::terminal{});
  EXPECT_TRUE(on_terminal.sets_input() && on_terminal.sets_output() && on_terminal.sets_error());
  sp::Pool pool(std::vector<sp::Command>{on_terminal}, 1);
  auto f = pool.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->status.success());
  EXPECT_NE(text(f->output).find("tty 1 1 1\r\nctty 1"), std::string::npos) << text(f->output);
}

// A raw terminal passes every byte as it is: no signal from ^C, ^\ or ^Z,
// no end from ^D, no CR/LF translation either way.
TEST_F(TerminalTest, RawModePassesBytesAsTheyAre) {
  const std::string bytes = std::string("\x03\x1c\x1a\x04") + "a\r\nb\n";
  sp::terminal raw;
  raw.raw = true;
  sp::Popen p({"head", "-c", std::to_string(bytes.size())}, raw, sp::timeout{20s});
  auto res = p.communicate(bytes);
  EXPECT_EQ(text(res.first), bytes);
  EXPECT_EQ(p.retcode(), 0);
}

}  // namespace
