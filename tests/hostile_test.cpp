// Hostile conditions produced for real: descriptor and process limits
// reached, argument lists too long, signals arriving all the time, children
// that misbehave, many threads at once.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace sp = subprocess;
using testing_support::LeakCheckedTest;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

// Heavier tests run less under the sanitizers, which slow everything down.
int scaled(int n) {
  const char* s = std::getenv("SUBPROCESS_TEST_SCALE");
  double f = s != nullptr ? std::atof(s) : 1.0;
  int m = static_cast<int>(n * f);
  return m > 0 ? m : 1;
}

// The soft descriptor limit set so that exactly `free_fds` more descriptors
// can be opened, for the life of the object.
class FdLimit {
 public:
  explicit FdLimit(int free_fds) {
    getrlimit(RLIMIT_NOFILE, &old_);
    // New descriptors take the lowest free numbers, and only numbers below
    // the soft limit: a limit just above the n-th free number leaves n.
    int fd = 0;
    for (int seen = 0;; ++fd) {
      if (fcntl(fd, F_GETFD) == -1) {
        if (seen == free_fds) break;
        ++seen;
      }
    }
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(fd);
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FdLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

class HostileTest : public LeakCheckedTest {};

struct LimitCase {
  const char* what;
  int free_fds;
  const char* message;
};

class FdLimitTest : public LeakCheckedTest, public ::testing::WithParamInterface<LimitCase> {};

// Each failure is the documented OSError, and nothing it made stays open.
TEST_P(FdLimitTest, FailsWithTheSystemsReason) {
  const LimitCase& c = GetParam();
  const std::string what = c.what;
  try {
    FdLimit limit(c.free_fds);
    ASSERT_TRUE(limit.ok());
    if (what == "output pipe") {
      sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::PIPE});
    } else if (what == "output file") {
      sp::Popen p({kProbe, "exit", "0"}, sp::output{"/dev/null"});
    } else if (what == "second pipe") {
      sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
    } else if (what == "third pipe") {
      sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                  sp::error{sp::PIPE});
    } else if (what == "check_output") {
      sp::check_output("echo never");
    }
    FAIL() << "nothing failed";
  } catch (const sp::OSError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FdLimitTest,
    ::testing::Values(LimitCase{"output pipe", 0, "pipe failure : Too many open files"},
                      LimitCase{"output file", 0, "File not found:  : Too many open files"},
                      LimitCase{"second pipe", 2, "pipe failure : Too many open files"},
                      LimitCase{"third pipe", 5, "pipe failure : Too many open files"},
                      LimitCase{"check_output", 1, "pipe failure : Too many open files"}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n) {
        if (ch == ' ' || ch == '_') ch = '_';
      }
      return n;
    });

TEST_F(HostileTest, StartThatCannotForkFailsAndLeavesNothing) {
  // A process of its own, as a user with a process limit it has reached
  // (root is not bound by the limit, so it becomes nobody first).
  pid_t harness = fork();
  if (harness == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(11);
    auto before = testing_support::open_fds();
    try {
      sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
      _exit(12);
    } catch (const sp::OSError& e) {
      if (std::string(e.what()) != "fork failed : Resource temporarily unavailable") _exit(13);
    }
    _exit(testing_support::open_fds() == before ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(harness, &status, 0), harness);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10-11: set-up failed; 12: started; 13: other text; 14: leak";
}

TEST_F(HostileTest, ArgumentListTooLongIsTheChildsReport) {
  std::string huge(256 * 1024, 'a');  // longer than one argument may be
  try {
    sp::Popen p({kProbe, huge.c_str()}, sp::output{sp::PIPE});
    FAIL() << "started";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "execve failed : Argument list too long");
  }
}

// ------------------------------------------------------------ signal storm

std::atomic<long> ticks{0};
extern "C" void tick(int) { ticks.fetch_add(1); }

// A 1 kHz interval timer whose handler is installed without SA_RESTART.
class TimerStorm {
 public:
  TimerStorm() {
    struct sigaction sa {};
    sa.sa_handler = tick;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_action_);
    itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, &old_timer_);
  }
  ~TimerStorm() {
    setitimer(ITIMER_REAL, &old_timer_, nullptr);
    sigaction(SIGALRM, &old_action_, nullptr);
  }

 private:
  struct sigaction old_action_ {};
  itimerval old_timer_{};
};

// Under the storm every operation completes with exact results, or fails
// with a documented text (a read interrupted more than 50 times in a row);
// never silently, and wait is never ended by an interruption.
TEST_F(HostileTest, EverythingHoldsUnderA1kHzTimerWithoutRestart) {
  const std::size_t big = std::size_t{24} << 20;
  const std::string input = pattern(std::size_t{12} << 20, 5);
  const std::string big_s = std::to_string(big);
  TimerStorm storm;
  long before = ticks.load();
  int completed = 0;
  auto documented = [](const sp::OSError& e) {
    std::string m = e.what();
    return m == "read to obuf failed : Interrupted system call" ||
           m == "read to ebuf failed : Interrupted system call";
  };
  for (int round = 0; round < scaled(3); ++round) {
    {
      sp::Popen p({kProbe, "exit", "5"});
      EXPECT_EQ(p.wait(), 5);
    }
    {
      sp::Popen p({kProbe, "sleep", "120"});
      EXPECT_EQ(p.wait(), 0);  // 120 interruptions while it waits
    }
    try {
      sp::Buffer b = sp::check_output(std::string(kProbe) + " write " + big_s + " 0");
      EXPECT_TRUE(text(b) == pattern(big, 1));
      ++completed;
    } catch (const sp::OSError& e) {
      EXPECT_TRUE(documented(e)) << e.what();
    }
    {
      sp::Popen p({kProbe, "write", big_s.c_str(), big_s.c_str()}, sp::output{sp::PIPE},
                  sp::error{sp::PIPE});
      try {
        auto res = p.communicate();
        EXPECT_TRUE(text(res.first) == pattern(big, 1));
        EXPECT_TRUE(text(res.second) == pattern(big, 2));
        ++completed;
      } catch (const sp::OSError& e) {
        EXPECT_TRUE(documented(e)) << e.what();
        p.wait();
      }
    }
    {
      sp::Popen p({kProbe, "cat", "both"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                  sp::error{sp::PIPE});
      try {
        auto res = p.communicate(input);
        EXPECT_TRUE(text(res.first) == input);
        EXPECT_TRUE(text(res.second) == input);
        ++completed;
      } catch (const sp::OSError& e) {
        EXPECT_TRUE(documented(e)) << e.what();
        p.wait();
      }
    }
  }
  // A read that blocks for 300 ms sees about 300 interruptions: the bounded
  // read gives up, check_output says so, and the command is reaped.
  try {
    sp::check_output(std::string(kProbe) + " sleep 300");
    ADD_FAILURE() << "a read blocked for 300 ms was never interrupted";
  } catch (const sp::OSError& e) {
    EXPECT_STREQ(e.what(), "read to obuf failed : Interrupted system call");
  }
  EXPECT_GT(ticks.load() - before, 100) << "the timer did not run";
  EXPECT_GT(completed, 0);
}

// ------------------------------------------------------ misbehaving children

class ChildrenTest : public LeakCheckedTest {};

TEST_F(ChildrenTest, KilledDuringTheExchange) {
  sp::Popen p({"sh", "-c", "head -c 300000 /dev/zero; kill -9 $$"}, sp::output{sp::PIPE},
              sp::error{sp::PIPE});
  auto res = p.communicate();
  EXPECT_EQ(res.first.length, 300000u);
  EXPECT_EQ(p.retcode(), 9);
}

TEST_F(ChildrenTest, ClosesItsInputEarlyWhileTensOfMebibytesAreWritten) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  sigaction(SIGPIPE, &dfl, &old);
  std::string input(std::size_t{32} << 20, 'i');
  sp::Popen p({"head", "-c", "1000"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  auto res = p.communicate(input);
  EXPECT_EQ(res.first.length, 1000u);
  EXPECT_EQ(p.retcode(), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ChildrenTest, WritesToStandardErrorOnly) {
  sp::Popen p({kProbe, "write", "0", "5000000"}, sp::output{sp::PIPE}, sp::error{sp::PIPE});
  auto res = p.communicate();
  EXPECT_EQ(res.first.length, 0u);
  EXPECT_TRUE(text(res.second) == pattern(5000000, 2));
}

TEST_F(ChildrenTest, NeverExitsUntilItsInputIsClosed) {
  sp::Popen p({kProbe, "count"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::error{sp::PIPE});
  auto res = p.communicate("four");
  EXPECT_EQ(text(res.first), "4\n");
}

// A grandchild that keeps the output pipe open keeps communicate reading
// until it closes it too: what it writes is part of the capture.
TEST_F(ChildrenTest, GrandchildHoldingTheOutputPipe) {
  sp::Popen p({"sh", "-c", "(sleep 0.2; echo late) & echo early"}, sp::output{sp::PIPE});
  auto res = p.communicate();
  EXPECT_EQ(text(res.first), "early\nlate\n");
  EXPECT_EQ(p.retcode(), 0);
}

// ----------------------------------------------------------------- threads

// 16 threads, each with its own Popens piping all three streams several MiB
// each way: every byte reaches its own caller, and no child sees a
// descriptor that belongs to another.
TEST_F(HostileTest, SixteenThreadsWithAllStreamsPiped) {
  const std::string baseline = [] {
    sp::Popen p({kProbe, "fds"}, sp::output{sp::PIPE});
    return text(p.communicate().first);
  }();
  constexpr int kThreads = 16;
  const int starts = scaled(60);
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < starts; ++i) {
        if (i % 4 == 3) {
          // A child's view of its descriptors while the other threads start
          // children with pipes of their own.
          sp::Popen p({kProbe, "fds"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                      sp::error{sp::PIPE});
          (text(p.communicate().first) == baseline ? good : bad).fetch_add(1);
          continue;
        }
        std::string input =
            pattern((std::size_t{2} << 20) + static_cast<std::size_t>(t * 977 + i), t);
        sp::Popen p({kProbe, "cat", "both"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                    sp::error{sp::PIPE});
        auto res = p.communicate(input);
        bool ok = text(res.first) == input && text(res.second) == input && p.retcode() == 0;
        (ok ? good : bad).fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), kThreads * starts);
}

}  // namespace
