// The exchange: every combination of piped streams across the sizes where the
// capture grows, checked byte for byte.
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#if !defined(_WIN32)
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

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
#if defined(_WIN32)
  sp::Popen p({kProbe, "args", "Hello"}, sp::output{sp::PIPE});
#else
  sp::Popen p({"echo", "Hello"}, sp::output{sp::PIPE});
#endif
  auto res = p.communicate();
  EXPECT_EQ(text(res.first), "Hello\n");
  EXPECT_EQ(res.first.bytes.size(), 8192u);
  EXPECT_TRUE(zero_tail(res.first));
}

TEST_F(CommunicateTest, SeveralMebibytesRoundTripThroughCat) {
  std::string input = pattern(std::size_t{9} << 20, 4);
#if defined(_WIN32)
  sp::Popen p({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
#else
  sp::Popen p({"cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
#endif
  auto res = p.communicate(input);
  EXPECT_EQ(res.first.length, input.size());
  EXPECT_TRUE(text(res.first) == input);
  EXPECT_NE(p.output(), nullptr);  // the threaded exchange keeps it
}

// Captures large enough that their room is faulted in ahead of the reads
// on another thread, on both streams at once: every byte where it belongs,
// and the room past the end still zero.
TEST_F(CommunicateTest, LargeCapturesOnBothStreamsKeepEveryByte) {
  const std::size_t out = std::size_t{60} << 20;
  const std::size_t err = std::size_t{40} << 20;
  sp::Popen p({kProbe, "write", std::to_string(out).c_str(), std::to_string(err).c_str()},
              sp::output{sp::PIPE}, sp::error{sp::PIPE});
  auto res = p.communicate();
  EXPECT_TRUE(text(res.first) == pattern(out, 1));
  EXPECT_TRUE(text(res.second) == pattern(err, 2));
  EXPECT_TRUE(zero_tail(res.first));
  EXPECT_TRUE(zero_tail(res.second));
  EXPECT_EQ(p.retcode(), 0);
}

#if !defined(_WIN32)
// Waits until every writer of the pipe behind `fp` has closed its end.
void wait_for_hang_up(FILE* fp) {
  pollfd p{fileno(fp), POLLIN, 0};
  while (poll(&p, 1, 100) >= 0 && (p.revents & POLLHUP) == 0) {
  }
}
#endif

// Four children writing `size` bytes to their output, through a set on its
// own thread and through one with helpers, each result handed to `check`;
// with `gone` (POSIX), each child has closed its output before it is added.
template <typename Check>
void through_sets(std::size_t size, bool gone, Check check) {
  const std::string n = std::to_string(size);
  for (std::size_t threads : {1, 0}) {
    sp::ChildSet set(threads == 0 ? sp::threads{} : sp::threads{threads});
    for (int i = 0; i < 4; ++i) {
      sp::Popen p({kProbe, "write", n.c_str(), "0"}, sp::output{sp::PIPE});
#if !defined(_WIN32)
      if (gone) wait_for_hang_up(p.output());
#else
      (void)gone;
#endif
      set.add(std::move(p));
    }
    int results = 0;
    while (auto f = set.next()) {
      check(f->output, size, 1);
      ++results;
    }
    EXPECT_EQ(results, 4);
  }
}

// A large capture that its stream fills exactly keeps its room (the read
// that finds the end takes nothing into it); one byte more grows it. The
// exchange of two streams and a set, on its own thread and with helpers.
TEST_F(CommunicateTest, LargeCaptureFilledExactlyKeepsItsRoom) {
  const std::size_t room = std::size_t{1} << 20;
  auto check = [&](const sp::Buffer& b, std::size_t size, int which) {
    EXPECT_EQ(b.length, size);
    EXPECT_TRUE(text(b) == pattern(size, which));
    EXPECT_TRUE(zero_tail(b));
#if !defined(_WIN32)
    if (size == room) {
      EXPECT_EQ(b.bytes.size(), room);
    } else {
      EXPECT_GT(b.bytes.size(), room);  // grown: exactly, if the writer had gone
    }
#endif
  };
  for (std::size_t size : {room, room + 1}) {
    SCOPED_TRACE(size);
    const std::string n = std::to_string(size);
    {
      sp::Popen p({kProbe, "write", n.c_str(), n.c_str()}, sp::output{sp::PIPE},
                  sp::error{sp::PIPE});
      auto res = p.communicate();
      check(res.first, size, 1);
      check(res.second, size, 2);
    }
    through_sets(size, false, check);
  }
}

#if !defined(_WIN32)
// A child that has written and gone has left the rest of its output in the
// pipe: the capture grows to hold exactly that, not by the usual steps nor
// to the room of a large writer. Both streams of one exchange, and a set
// on its own thread and with helpers.
TEST_F(CommunicateTest, CaptureOfAWriterThatHasGoneHoldsJustWhatItLeft) {
  auto check = [](const sp::Buffer& b, std::size_t size, int which) {
    EXPECT_EQ(b.length, size);
    EXPECT_TRUE(text(b) == pattern(size, which));
    EXPECT_EQ(b.bytes.size(), size);
  };
  for (std::size_t size : {std::size_t{40000}, std::size_t{65536}}) {
    SCOPED_TRACE(size);
    const std::string n = std::to_string(size);
    {
      sp::Popen p({kProbe, "write", n.c_str(), n.c_str()}, sp::output{sp::PIPE},
                  sp::error{sp::PIPE});
      wait_for_hang_up(p.output());
      wait_for_hang_up(p.error());
      auto res = p.communicate();
      check(res.first, size, 1);
      check(res.second, size, 2);
    }
    through_sets(size, true, check);
  }
}
#endif

TEST_F(CommunicateTest, ChildThatStopsReadingCannotKillTheParent) {
#if !defined(_WIN32)
  // SIGPIPE at its default disposition would end this test process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  sigaction(SIGPIPE, &dfl, &old);
#endif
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
    EXPECT_EQ(p.send(input.data(), 100), 100);  // buffered; flushed at the close
  }
#if !defined(_WIN32)
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &old, nullptr);
#endif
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

#if !defined(_WIN32)
// POSIX: a directory as a stream, memory that cannot be read, non-blocking
// descriptors and a stream's read-ahead.
struct FailingRead {
  bool out, err;  // piped streams
  bool fail_out;  // which one cannot be read
  const char* message;
};

class FailingReadTest : public LeakCheckedTest,
                        public ::testing::WithParamInterface<FailingRead> {};

// A stream whose parent end cannot be read (a directory: EISDIR) while the
// child writes to /dev/null.
template <typename Option>
Option unreadable() {
  Option o;
  o.read_fd = open("/", O_RDONLY | O_CLOEXEC);
  o.write_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return o;
}

// A read that fails raises, in either exchange, once every reader is done;
// nothing is reported as a short success. Every stream is released, so the
// child is never left blocked on a pipe nobody reads.
TEST_P(FailingReadTest, RaisesTheStreamsTextAndReleasesEveryStream) {
  const FailingRead& c = GetParam();
  sp::output out;
  if (c.out) out = c.fail_out ? unreadable<sp::output>() : sp::output{sp::PIPE};
  sp::error err;
  if (c.err) err = c.fail_out ? sp::error{sp::PIPE} : unreadable<sp::error>();
  auto check = [&](sp::Popen& p) {
    try {
      p.communicate();
      ADD_FAILURE() << "communicate succeeded";
    } catch (const sp::OSError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(p.output(), nullptr);
    EXPECT_EQ(p.error(), nullptr);
    EXPECT_EQ(p.wait(), 0);  // communicate did not reap it, and it could finish
  };
  const std::initializer_list<const char*> writer = {kProbe, "write", "300000", "300000"};
  if (c.err) {
    sp::Popen p(writer, std::move(out), std::move(err));
    check(p);
  } else {
    sp::Popen p(writer, std::move(out));
    check(p);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FailingReadTest,
    ::testing::Values(FailingRead{true, false, true, "read to obuf failed : Is a directory"},
                      FailingRead{false, true, false, "read to ebuf failed : Is a directory"},
                      FailingRead{true, true, true, "read to obuf failed : Is a directory"},
                      FailingRead{true, true, false, "read to ebuf failed : Is a directory"}),
    [](const auto& info) {
      const FailingRead& c = info.param;
      return std::string(c.out ? "output" : "") + (c.out && c.err ? "_and_" : "") +
             (c.err ? "error" : "") + (c.fail_out ? "_output_fails" : "_error_fails");
    });

// A write that fails (here: from memory that cannot be read) raises, and the
// input is closed first in either exchange: the child sees the end of its
// input and ends.
TEST_F(CommunicateTest, FailedInputWriteRaisesAndClosesTheInput) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* unreadable_memory = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable_memory, MAP_FAILED);
  for (bool with_output : {false, true}) {
    sp::output out;
    if (with_output) out = sp::output{sp::PIPE};
    sp::Popen p({kProbe, "cat"}, sp::input{sp::PIPE}, std::move(out));
    try {
      p.communicate(static_cast<const char*>(unreadable_memory), page);
      ADD_FAILURE() << "communicate succeeded";
    } catch (const sp::OSError& e) {
      EXPECT_STREQ(e.what(), "fwrite error : Bad address");
    }
    EXPECT_EQ(p.input(), nullptr);
    EXPECT_EQ(p.output(), nullptr);
    EXPECT_EQ(p.wait(), 0) << with_output;
  }
  munmap(unreadable_memory, page);
}

// Descriptors the caller made non-blocking are waited on: every byte goes
// in and comes out, in both exchanges.
TEST_F(CommunicateTest, NonBlockingDescriptorsAreWaitedOn) {
  const std::string input = pattern(std::size_t{3} << 20, 4);
  for (int which = 0; which < 3; ++which) {
    sp::Popen p({kProbe, "cat", "both"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                sp::error{sp::PIPE});
    FILE* streams[] = {p.input(), p.output(), p.error()};
    fcntl(fileno(streams[which]), F_SETFL, O_NONBLOCK);
    auto res = p.communicate(input);
    EXPECT_TRUE(text(res.first) == input) << which;
    EXPECT_TRUE(text(res.second) == input) << which;
  }
  for (bool input_side : {true, false}) {  // the exchange on the calling thread
    sp::Popen p({kProbe, input_side ? "count" : "cat"}, sp::input{sp::PIPE});
    fcntl(fileno(p.input()), F_SETFL, O_NONBLOCK);
    p.communicate(input);
    EXPECT_EQ(p.retcode(), 0);
  }
  sp::Popen p({kProbe, "write", "3000000", "0"}, sp::output{sp::PIPE});
  fcntl(fileno(p.output()), F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(text(p.communicate().first) == pattern(3000000, 1));
}

// A stream the caller read from first (a line with fgets on a buffered
// stream) loses nothing: what the stream read ahead comes first. The child's
// whole output waits in the pipe before the line is read, so the stream's
// buffer is full and more follows it.
TEST_F(CommunicateTest, BytesTheStreamReadAheadComeFirst) {
  for (bool both : {false, true}) {
    // error(true) keeps one stream piped; error(PIPE) makes it two.
    sp::Popen p({"sh", "-c", "printf 'first\\nsecond\\nthird\\n'; head -c 60000 /dev/zero"},
                sp::output{sp::PIPE}, both ? sp::error{sp::PIPE} : sp::error{true},
                sp::bufsize{4096});
    int queued = 0;
    for (int i = 0; i < 10000 && queued < 60019; ++i) {
      if (ioctl(fileno(p.output()), FIONREAD, &queued) != 0) break;
      usleep(1000);
    }
    ASSERT_EQ(queued, 60019);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, p.output()), nullptr);
    EXPECT_STREQ(line, "first\n");
    auto res = p.communicate();
    std::string rest = text(res.first);
    EXPECT_EQ(rest.size(), 13u + 60000u) << both;
    EXPECT_EQ(rest.substr(0, 13), "second\nthird\n") << both;
  }
}
#endif

}  // namespace
