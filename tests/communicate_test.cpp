// The exchange: every combination of piped streams across the sizes where the
// capture grows, checked byte for byte.
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace sp = subprocess;
using testing_support::LeakCheckedTest;
using testing_support::TempDir;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

// Every byte past `length` is zero.
bool zero_tail(const sp::Buffer& b) {
  for (std::size_t i = b.length; i < b.bytes.size(); ++i) {
    if (b.bytes[i] != 0) return false;
  }
  return true;
}

struct Exchange {
  bool in, out, err;
  std::size_t size;
};

std::string name_of(const Exchange& e) {
  std::string n = std::string(e.in ? "in" : "") + (e.out ? "out" : "") + (e.err ? "err" : "");
  return (n.empty() ? "none" : n) + "_" + std::to_string(e.size);
}

class ExchangeTest : public LeakCheckedTest, public ::testing::WithParamInterface<Exchange> {};

// The child copies its input to each piped output stream (or writes the
// pattern when there is no input), so what comes back is known exactly.
TEST_P(ExchangeTest, DeliversEveryByte) {
  const Exchange& e = GetParam();
  TempDir dir;
  std::string n = std::to_string(e.size);
  std::string input = pattern(e.size, 3);
  sp::input in;
  if (e.in) in = sp::input{sp::PIPE};
  sp::output out;
  if (e.out) {
    out = sp::output{sp::PIPE};
  } else if (e.in) {
    out = sp::output{dir.file("out")};  // where the copy goes when it is not piped
  }
  sp::error err;
  if (e.err) err = sp::error{sp::PIPE};

  std::initializer_list<const char*> args = {kProbe, "exit", "0"};
  std::initializer_list<const char*> cat_both = {kProbe, "cat", "both"};
  std::initializer_list<const char*> cat_one = {kProbe, "cat"};
  std::string out_n = e.out ? n : "0";
  std::string err_n = e.err ? n : "0";
  std::initializer_list<const char*> write = {kProbe, "write", out_n.c_str(), err_n.c_str()};
  if (e.in) {
    args = e.err ? cat_both : cat_one;
  } else if (e.out || e.err) {
    args = write;
  }

  std::pair<sp::Buffer, sp::Buffer> res;
  if (e.err) {
    sp::Popen p(args, std::move(in), std::move(out), std::move(err));
    res = p.communicate(e.in ? input.data() : nullptr, e.in ? input.size() : 0);
    EXPECT_EQ(p.retcode(), 0);
  } else {
    sp::Popen p(args, std::move(in), std::move(out));
    res = p.communicate(e.in ? input.data() : nullptr, e.in ? input.size() : 0);
    EXPECT_EQ(p.retcode(), 0);
  }

  std::string expect_out = e.in ? input : pattern(e.size, 1);
  std::string expect_err = e.in ? input : pattern(e.size, 2);
  if (e.out) {
    EXPECT_EQ(res.first.length, e.size);
    EXPECT_TRUE(text(res.first) == expect_out) << "output differs";
    EXPECT_TRUE(zero_tail(res.first));
    EXPECT_GT(res.first.bytes.size(), res.first.length);  // a read found the end
  } else {
    EXPECT_EQ(res.first.length, 0u);
    EXPECT_TRUE(res.first.bytes.empty());
  }
  if (e.err) {
    EXPECT_EQ(res.second.length, e.size);
    EXPECT_TRUE(text(res.second) == expect_err) << "error differs";
    EXPECT_TRUE(zero_tail(res.second));
  } else {
    EXPECT_EQ(res.second.length, 0u);
    EXPECT_TRUE(res.second.bytes.empty());
  }
  if (e.in && !e.out) {
    EXPECT_TRUE(testing_support::read_file(dir.file("out")) == input);
  }
}

std::vector<Exchange> exchanges() {
  std::vector<Exchange> all;
  const bool combos[][3] = {{false, false, false}, {true, false, false}, {false, true, false},
                            {false, false, true},  {true, true, false},  {false, true, true},
                            {true, true, true}};
  for (auto& c : combos) {
    for (std::size_t size : {std::size_t{0}, std::size_t{6}, std::size_t{8192}, std::size_t{8193},
                             std::size_t{3} << 20}) {
      if (!c[0] && !c[1] && !c[2] && size != 0) continue;
      all.push_back({c[0], c[1], c[2], size});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Streams, ExchangeTest, ::testing::ValuesIn(exchanges()),
                         [](const auto& info) { return name_of(info.param); });

class CommunicateTest : public LeakCheckedTest {};

TEST_F(CommunicateTest, OutputOfExactlyTheFirstCapacityGrowsOnce) {
  sp::Popen p({kProbe, "write", "8192", "0"}, sp::output{sp::PIPE});
  auto res = p.communicate();
  EXPECT_EQ(res.first.length, 8192u);
  EXPECT_EQ(res.first.bytes.size(), 12288u);
  EXPECT_TRUE(zero_tail(res.first));
  EXPECT_EQ(p.output(), nullptr);  // released after the sequential capture
}

TEST_F(CommunicateTest, SixBytesLeaveTheFirstCapacity) {
  sp::Popen p({"echo", "Hello"}, sp::output{sp::PIPE});
  auto res = p.communicate();
  EXPECT_EQ(text(res.first), "Hello\n");
  EXPECT_EQ(res.first.bytes.size(), 8192u);
  EXPECT_TRUE(zero_tail(res.first));
}

TEST_F(CommunicateTest, SeveralMebibytesRoundTripThroughCat) {
  std::string input = pattern(std::size_t{9} << 20, 4);
  sp::Popen p({"cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  auto res = p.communicate(input);
  EXPECT_EQ(res.first.length, input.size());
  EXPECT_TRUE(text(res.first) == input);
  EXPECT_NE(p.output(), nullptr);  // the threaded exchange keeps it
}

TEST_F(CommunicateTest, ChildThatStopsReadingCannotKillTheParent) {
  // SIGPIPE at its default disposition would end this test process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  sigaction(SIGPIPE, &dfl, &old);
  std::string input(std::size_t{16} << 20, 'x');
  {
    sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE});
    p.communicate(input);
    EXPECT_EQ(p.retcode(), 0);
  }
  {
    sp::Popen p({kProbe, "exit", "4"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
    auto res = p.communicate(input);
    EXPECT_EQ(p.retcode(), 4);
    EXPECT_EQ(res.first.length, 0u);
  }
  {
    sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE}, sp::bufsize{65536});
    p.wait();
    EXPECT_GE(p.send(input.data(), 100), 0);  // buffered; flushed at the close
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(CommunicateTest, SendWritesWithoutClosing) {
  {
    sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::PIPE});
    EXPECT_EQ(p.send("abc", 3), -1);
    p.communicate();
  }
  sp::Popen p({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  EXPECT_EQ(p.send("abc", 3), 3);
  EXPECT_EQ(p.send("def"), 3);
  auto res = p.communicate(std::vector<char>{'g', 'h', 'i'});
  EXPECT_EQ(text(res.first), "abcdefghi");
}

TEST_F(CommunicateTest, NullInputStillClosesTheChildsInput) {
  sp::Popen p({kProbe, "count"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  auto res = p.communicate(nullptr, 0);
  EXPECT_EQ(text(res.first), "0\n");
  EXPECT_EQ(p.input(), nullptr);
}

TEST_F(CommunicateTest, CommunicateRecordsTheReturnCode) {
  sp::Popen p({kProbe, "exit", "9"});
  auto res = p.communicate();
  EXPECT_EQ(p.retcode(), 9);
  EXPECT_TRUE(res.first.bytes.empty());
  EXPECT_TRUE(res.second.bytes.empty());
}

struct FailingRead {
  bool out, err;  // piped streams
  bool fail_out;  // which one cannot be read
  const char* message;
};

class FailingReadTest : public LeakCheckedTest,
                        public ::testing::WithParamInterface<FailingRead> {};

// A read that fails raises, in either exchange, once every reader is done;
// nothing is reported as a short success. A pipe that is empty and made
// non-blocking fails its first read with EAGAIN.
TEST_P(FailingReadTest, RaisesTheStreamsText) {
  const FailingRead& c = GetParam();
  sp::output out;
  if (c.out) out = sp::output{sp::PIPE};
  sp::error err;
  if (c.err) err = sp::error{sp::PIPE};
  auto check = [&](sp::Popen& p) {
    FILE* failing = c.fail_out ? p.output() : p.error();
    fcntl(fileno(failing), F_SETFL, O_NONBLOCK);
    try {
      p.communicate();
      ADD_FAILURE() << "communicate succeeded";
    } catch (const sp::OSError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(p.wait(), 0);  // communicate did not reap it
  };
  if (c.out && c.err) {
    sp::Popen p({kProbe, "sleep", "500"}, std::move(out), std::move(err));
    check(p);
  } else if (c.out) {
    sp::Popen p({kProbe, "sleep", "500"}, std::move(out));
    check(p);
  } else {
    sp::Popen p({kProbe, "sleep", "500"}, std::move(err));
    check(p);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FailingReadTest,
    ::testing::Values(
        FailingRead{true, false, true, "read to obuf failed : Resource temporarily unavailable"},
        FailingRead{false, true, false, "read to ebuf failed : Resource temporarily unavailable"},
        FailingRead{true, true, true, "read to obuf failed : Resource temporarily unavailable"},
        FailingRead{true, true, false, "read to ebuf failed : Resource temporarily unavailable"}));

TEST_F(CommunicateTest, FailedInputWriteRaisesAndClosesTheInputFirst) {
  std::string input(std::size_t{1} << 20, 'x');
  for (bool with_output : {false, true}) {
    sp::output out;
    if (with_output) out = sp::output{sp::PIPE};
    // The child reads nothing; a non-blocking input fails once the pipe is full.
    sp::Popen p({kProbe, "sleep", "500"}, sp::input{sp::PIPE}, std::move(out));
    fcntl(fileno(p.input()), F_SETFL, O_NONBLOCK);
    try {
      p.communicate(input);
      ADD_FAILURE() << "communicate succeeded";
    } catch (const sp::OSError& e) {
      EXPECT_STREQ(e.what(), "fwrite error : Resource temporarily unavailable");
    }
    // With a reader running the input is closed before it is waited for.
    EXPECT_EQ(p.input() == nullptr, with_output);
    EXPECT_EQ(p.wait(), 0);
  }
}

}  // namespace
