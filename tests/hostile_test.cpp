// Hostile conditions produced for real: descriptor and process limits
// reached, argument lists too long, signals arriving all the time, children
// that misbehave, many threads at once.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "config.h"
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
  void (*start)();  // what runs out of descriptors; must throw
  const char* message;
};

class FdLimitTest : public LeakCheckedTest, public ::testing::WithParamInterface<LimitCase> {};

// Each failure is the documented OSError, and nothing it made stays open.
TEST_P(FdLimitTest, FailsWithTheSystemsReason) {
  const LimitCase& c = GetParam();
  try {
    FdLimit limit(c.free_fds);
    ASSERT_TRUE(limit.ok());
    c.start();
    FAIL() << "nothing failed";
  } catch (const sp::OSError& e) {
    EXPECT_STREQ(e.what(), c.message);
    // The cause stays a number too, beside the text.
    EXPECT_EQ(e.error_number, EMFILE);
    EXPECT_EQ(e.code(), std::errc::too_many_files_open);
  }
}

constexpr const char* kNoPipe = "pipe failure : Too many open files";

INSTANTIATE_TEST_SUITE_P(
    Limits, FdLimitTest,
    ::testing::Values(
        LimitCase{"output pipe", 0,
                  [] {
                    sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::PIPE});
                  },
                  kNoPipe},
        LimitCase{"output file", 0,
                  [] {
                    sp::Popen p({kProbe, "exit", "0"}, sp::output{"/dev/null"});
                  },
                  "File not found:  : Too many open files"},
        LimitCase{"second pipe", 2,
                  [] {
                    sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
                  },
                  kNoPipe},
        LimitCase{"third pipe", 5,
                  [] {
                    sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                                sp::error{sp::PIPE});
                  },
                  kNoPipe},
        LimitCase{"check_output", 1, [] { sp::check_output("echo never"); }, kNoPipe}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

// A process of its own that becomes user nobody (root is not bound by the
// process limit) and runs `body`, whose result is its exit status.
template <typename Body>
int as_nobody(Body body) {
  pid_t harness = fork();
  if (harness == 0) {
    alarm(60);  // a hang fails the test instead of stopping it
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    _exit(body());
  }
  int status = 0;
  if (waitpid(harness, &status, 0) != harness) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Processes and threads that user nobody has now, the harness included.
int tasks_of_nobody() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string status =
        testing_support::read_file(std::string("/proc/") + entry->d_name + "/status");
    auto uid = status.find("\nUid:\t");
    auto threads = status.find("\nThreads:\t");
    if (uid == std::string::npos || threads == std::string::npos) continue;
    if (std::atoi(status.c_str() + uid + 6) == 65534)
      count += std::atoi(status.c_str() + threads + 10);
  }
  closedir(proc);
  return count;
}

TEST_F(HostileTest, StartThatCannotForkFailsLeavesNothingAndCannotBeRetried) {
  int rc = as_nobody([] {
    rlimit old{};
    getrlimit(RLIMIT_NPROC, &old);
    rlimit none{0, old.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
    auto before = testing_support::open_fds();
    sp::Popen p({kProbe, "exit", "0"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                sp::defer_spawn{true});
    try {
      p.start_process();
      return 12;
    } catch (const sp::OSError& e) {
      if (std::string(e.what()) != "fork failed : Resource temporarily unavailable") return 13;
    }
    if (testing_support::open_fds() != before) return 14;
    // The options' descriptors are gone with the failed start: a retry
    // would start a child on numbers that may name other files by now.
    setrlimit(RLIMIT_NPROC, &old);
    try {
      p.start_process();
      return 15;
    } catch (const std::logic_error&) {
    }
    return p.pid() == -1 ? 0 : 16;
  });
  EXPECT_EQ(rc, 0) << "10-11: set-up failed; 12: started; 13: other text; 14: leak; "
                      "15-16: the retry started";
}

// The exchange of several streams runs on the calling thread: with no room
// for any thread or process beyond the child (a process limit), it still
// captures every byte.
TEST_F(HostileTest, ExchangeOfTwoStreamsNeedsNoThread) {
#ifdef SUBPROCESS_TSAN
  GTEST_SKIP() << "the thread sanitizer's own threads count against the limit";
#endif
  int rc = as_nobody([] {
    rlimit old{};
    getrlimit(RLIMIT_NPROC, &old);
    // The limit counts every process of the user, so another test's harness
    // coming or going in between moves the room: try again then.
    int result = 11;
    for (int attempt = 0; attempt < 10; ++attempt) {
      int tasks = tasks_of_nobody();
      if (tasks < 1) return 11;
      rlimit limit{static_cast<rlim_t>(tasks + 1), old.rlim_max};  // the child, no more
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
      try {
        // tee: one uninstrumented process (a sanitizer runtime in the
        // child would want threads of its own at exit).
        sp::Popen p({"tee", "/dev/stderr"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                    sp::error{sp::PIPE});
        try {
          const std::string input(1000000, 'x');
          auto res = p.communicate(input);
          result = text(res.first) == input && text(res.second) == input ? 0 : 13;
        } catch (const sp::OSError&) {
          result = 14;
        }
        p.wait();
      } catch (const sp::OSError&) {
        result = 16;  // no room for the child itself
      }
      setrlimit(RLIMIT_NPROC, &old);
      if (result != 16) break;
    }
    return result;
  });
  EXPECT_EQ(rc, 0) << "11-12: set-up failed; 13: short capture; 14: the exchange failed";
}

// A program that reaps children itself (SIGCHLD ignored, SA_NOCLDWAIT) takes
// their status: the library never reports a status it did not see as a
// success.
TEST_F(HostileTest, StatusReapedBehindTheLibrarysBackIsNeverASuccess) {
  for (bool ignore : {true, false}) {
    struct sigaction sa {};
    sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    sa.sa_flags = ignore ? 0 : SA_NOCLDWAIT;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(SIGCHLD, &sa, &old);
    try {
      sp::check_output({"false"});
      ADD_FAILURE() << "check_output returned for a status it never saw";
    } catch (const sp::OSError& e) {
      EXPECT_STREQ(e.what(), "waitpid failed : No child processes");
    }
    {
      sp::Popen p({kProbe, "exit", "3"}, sp::output{sp::PIPE});
      p.communicate();
      EXPECT_EQ(p.retcode(), -1);
      EXPECT_EQ(p.poll(), 0);
      EXPECT_EQ(p.retcode(), -1);
    }
    {
      sp::Popen p({kProbe, "exit", "3"});
      EXPECT_EQ(p.wait(), 0);  // the documented value for a status that is gone
      EXPECT_EQ(p.poll(), 0);
      EXPECT_EQ(p.retcode(), -1);
    }
    sigaction(SIGCHLD, &old, nullptr);
  }
}

// A pool meets the descriptor or the process limit: a start that fails for
// want of room waits for a running command to end, and every command runs.
TEST_F(HostileTest, PoolWaitsForRoomInsteadOfFailingTheRest) {
  for (bool processes : {false, true}) {
    int rc = as_nobody([processes] {
      rlimit old{};
      getrlimit(RLIMIT_NPROC, &old);
      std::unique_ptr<FdLimit> fds;
      if (processes) {
        int tasks = tasks_of_nobody();
        rlimit limit{static_cast<rlim_t>(tasks + 3), old.rlim_max};
        if (tasks < 1 || setrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
      } else {
        fds = std::make_unique<FdLimit>(24);
        if (!fds->ok()) return 11;
      }
      std::vector<std::vector<std::string>> commands(60, {"true"});
      sp::Pool pool(commands, 16);
      int ran = 0;
      int failed = 0;
      while (auto f = pool.next()) {
        if (f->start_error.empty() && f->status.success()) {
          ++ran;
        } else {
          ++failed;
        }
      }
      setrlimit(RLIMIT_NPROC, &old);
      return ran == 60 && failed == 0 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0) << (processes ? "process limit" : "descriptor limit")
                     << ": 11: set-up failed; 12: commands failed";
  }
}

// A pool whose start threads cannot have their wake-up (one descriptor
// left) starts on its own thread: next() throws nothing, and the result says
// why the command could not start.
TEST_F(HostileTest, PoolWithNoRoomForItsStartThreadsStartsItself) {
  sp::Pool pool(std::vector<std::vector<std::string>>{{"true"}}, 2);
  pool.set_threads(sp::threads{2});
  std::optional<sp::Finished> first;
  {
    FdLimit limit(1);
    ASSERT_TRUE(limit.ok());
    ASSERT_NO_THROW(first = pool.next());
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->start_error.find("could not start"), std::string::npos) << first->start_error;
  EXPECT_FALSE(pool.next().has_value());
}

// ChildSet::start with one descriptor left, too few for its start threads'
// wake-up: the start is the caller's and nothing is thrown; the child runs
// where its start needs one descriptor at most (a pidfd), else its result
// says why it could not start.
TEST_F(HostileTest, SetWithNoRoomForItsStartThreadsStartsItself) {
  sp::ChildSet set(sp::threads{2});
  std::optional<sp::Finished> first;
  {
    FdLimit limit(1);
    ASSERT_TRUE(limit.ok());
    ASSERT_NO_THROW(set.start(sp::Command({"true"})));
    ASSERT_NO_THROW(first = set.next());
  }
  ASSERT_TRUE(first.has_value());
  if (first->start_error.empty()) {
    EXPECT_TRUE(first->status.success());
  } else {
    EXPECT_NE(first->start_error.find("could not start"), std::string::npos) << first->start_error;
  }
  EXPECT_FALSE(set.next().has_value());
}

// A child reaped behind the library's back whose pid the kernel then gives
// to a later child of ours: the first Popen never signals or reaps the
// second one's child.
TEST_F(HostileTest, PidReusedByALaterChildIsNeverTheEarlierOnes) {
  int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (last_pid == -1) GTEST_SKIP() << "the next pid cannot be chosen here";
  for (int attempt = 0; attempt < 200; ++attempt) {
    sp::Popen a({kProbe, "exit", "3"});
    int status = 0;
    ASSERT_EQ(waitpid(a.pid(), &status, 0), a.pid());  // as a reaper of the program's would
    std::string before = std::to_string(a.pid() - 1);
    if (write(last_pid, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
      break;
    }
    sp::Popen b({kProbe, "sleep", "30000"});
    if (b.pid() != a.pid()) {  // another process took the number first
      b.kill();
      b.wait();
      continue;
    }
    EXPECT_FALSE(a.kill());
    EXPECT_EQ(a.wait(), 0);
    ASSERT_TRUE(a.exit_status().has_value());
    EXPECT_FALSE(a.exit_status()->known());
    EXPECT_FALSE(b.try_wait().has_value()) << "the earlier Popen's signal reached it";
    EXPECT_TRUE(b.kill());
    EXPECT_EQ(b.wait(), SIGKILL);
    close(last_pid);
    return;
  }
  close(last_pid);
  GTEST_SKIP() << "the pid could not be given again";
}

// Whether each process's pidfd has an inode of its own (Linux 6.9 and
// later): what tells a child from a later process given its pid.
bool pidfds_have_inodes() {
#if SUBPROCESS_HAVE_PIDFD
  long fd = syscall(SYS_pidfd_open, getpid(), 0);
  if (fd < 0) return false;
  struct statfs fs {};
  bool yes = fstatfs(static_cast<int>(fd), &fs) == 0 && fs.f_type == 0x50494446;
  close(static_cast<int>(fd));
  return yes;
#else
  return false;
#endif
}

// More children than a set keeps pidfds for.
constexpr int kManyHeld = 100;

// A set of hundreds of children with a pipe each runs them all where the
// descriptors left would hold two per child but not three.
TEST_F(HostileTest, LargeSetHoldsAChildByItsPipes) {
  // Without pidfds a child holds its pipes alone anyway.
  if (SUBPROCESS_HAVE_PIDFD && !pidfds_have_inodes()) {
    GTEST_SKIP() << "pidfds here do not tell one process from another";
  }
  constexpr int kChildren = 600;
  FdLimit limit(1000);
  ASSERT_TRUE(limit.ok());
  sp::ChildSet set(sp::threads{1});
  for (int i = 0; i < kChildren; ++i) {
    set.add(sp::Popen({kProbe, "write", "10", "0"}, sp::output{sp::PIPE}));
  }
  int done = 0;
  while (auto f = set.next()) {
    EXPECT_TRUE(text(f->output) == pattern(10, 1)) << f->index;
    EXPECT_EQ(f->status, sp::ExitStatus::exited_with(0)) << f->index;
    ++done;
  }
  EXPECT_EQ(done, kChildren);
}

// A child of a large set reaped behind the library's back, its pid given
// again to a later child of the library's or (where pidfds tell processes
// apart) to a child forked by the program itself: the set neither reaps
// nor signals that process, and the child's status is unknown.
TEST_F(HostileTest, PidOfALargeSetsChildReusedIsNeverTaken) {
  int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (last_pid == -1) GTEST_SKIP() << "the next pid cannot be chosen here";
  for (bool by_library : {true, false}) {
    if (!by_library && !pidfds_have_inodes()) break;  // nothing tells it from the child
    SCOPED_TRACE(by_library ? "a later Popen" : "a fork of the program's");
    bool tried = false;
    for (int attempt = 0; attempt < 200 && !tried; ++attempt) {
      sp::ChildSet set(sp::threads{1});
      for (int i = 0; i < kManyHeld; ++i) set.add(sp::Popen({kProbe, "sleep", "30000"}));
      sp::Popen a({kProbe, "exit", "3"}, sp::output{sp::PIPE});
      const int pid = a.pid();
      const std::size_t index = set.add(std::move(a));
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);  // as a reaper of the program's would
      std::string before = std::to_string(pid - 1);
      // At the start of the file each time: a write further on is ignored.
      ASSERT_EQ(pwrite(last_pid, before.data(), before.size(), 0),
                static_cast<ssize_t>(before.size()));
      std::optional<sp::Popen> b;
      int forked = -1;
      if (by_library) {
        b.emplace(sp::Popen({kProbe, "sleep", "30000"}));
      } else {
        forked = fork();
        if (forked == 0) {
          pause();
          _exit(0);
        }
      }
      const int again = b ? b->pid() : forked;
      if (again == pid) {
        tried = true;
        set.stop(index);  // it runs as far as the set knows: a signal is due
        std::optional<sp::Finished> f = set.next();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->index, index);
        EXPECT_FALSE(f->status.known());
        if (b) {
          EXPECT_FALSE(b->try_wait().has_value()) << "the set's signal or reap reached it";
        } else {
          EXPECT_EQ(waitpid(forked, &status, WNOHANG), 0) << "the set's signal or reap reached it";
        }
      }
      if (b) {
        b->kill();
        b->wait();
      } else if (forked > 0) {
        kill(forked, SIGKILL);
        waitpid(forked, &status, 0);
      }
    }
    if (!tried) {
      close(last_pid);
      GTEST_SKIP() << "the pid could not be given again";
    }
  }
  close(last_pid);
}

// close_fds reaches descriptors above a soft limit that was lowered after
// they were opened, on every start path.
TEST_F(HostileTest, CloseFdsReachesDescriptorsAboveALoweredLimit) {
  constexpr int kHigh = 15000;
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  if (old.rlim_max <= static_cast<rlim_t>(kHigh)) GTEST_SKIP() << "hard limit too low";
  rlimit high = old;
  high.rlim_cur = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
  int fd = dup2(0, kHigh);  // not close-on-exec
  ASSERT_EQ(fd, kHigh);
  rlimit low = old;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string inherited;
  std::string closed;
  try {
    inherited = text(sp::check_output({kProbe, "fds", "20000"}));
    closed = text(sp::check_output({kProbe, "fds", "20000"}, sp::close_fds{true}));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  close(kHigh);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_NE(inherited.find(" 15000 "), std::string::npos) << inherited;
  EXPECT_EQ(closed, "0 1 2 \n");
}

// An open that blocks (a FIFO waiting for its writer) holds up no other
// start: here the start is that writer.
TEST_F(HostileTest, BlockingOpenOfAnOptionDoesNotHoldUpAStart) {
  testing_support::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    sp::input in(fifo);  // blocks until a writer opens the FIFO
    opened = true;
    sp::Popen p({kProbe, "cat"}, std::move(in), sp::output{sp::PIPE});
    EXPECT_EQ(text(p.communicate().first), "hello\n");
  });
  bool released = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 2000 && !opened; ++i) usleep(10000);
    if (!opened) {  // release the reader so that the test ends
      released = true;
      int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w != -1) close(w);
    }
  });
  {
    sp::Popen writer({"sh", "-c", "echo hello > \"$0\"", fifo.c_str()});
    EXPECT_EQ(writer.wait(), 0);
  }
  watchdog.join();
  reader.join();
  EXPECT_FALSE(released) << "the start waited for the blocked open";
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

// An interval timer (1 kHz unless told) whose handler is installed without
// SA_RESTART.
class TimerStorm {
 public:
  explicit TimerStorm(int period_us = 1000) {
    struct sigaction sa {};
    sa.sa_handler = tick;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_action_);
    itimerval every{{0, period_us}, {0, period_us}};
    setitimer(ITIMER_REAL, &every, &old_timer_);
  }
  ~TimerStorm() {
    setitimer(ITIMER_REAL, &old_timer_, nullptr);
    sigaction(SIGALRM, &old_action_, nullptr);
  }

 private:
  struct sigaction old_action_ {};
  itimerval old_timer_{};
};

// Under the storm every operation completes with exact results, or (a single
// stream's plain read interrupted more than 50 times with no byte arriving
// in between) fails with a documented text; never silently, and wait is
// never ended by an interruption.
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
    // Several streams go through one poll loop, which resumes every
    // interrupted wait: these always complete, however slow the child.
    {
      sp::Popen p({kProbe, "write", big_s.c_str(), big_s.c_str()}, sp::output{sp::PIPE},
                  sp::error{sp::PIPE});
      auto res = p.communicate();
      EXPECT_TRUE(text(res.first) == pattern(big, 1));
      EXPECT_TRUE(text(res.second) == pattern(big, 2));
      ++completed;
    }
    {
      sp::Popen p({kProbe, "cat", "both"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                  sp::error{sp::PIPE});
      auto res = p.communicate(input);
      EXPECT_TRUE(text(res.first) == input);
      EXPECT_TRUE(text(res.second) == input);
      ++completed;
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

// Waits for the child for at most `seconds`; a child still running then is
// killed (so that a fault fails the test instead of hanging it). Returns the
// poll result, or -1 when the child had to be killed.
int wait_at_most(sp::Popen& p, int seconds) {
  try {
    return p.wait(std::chrono::seconds(seconds));
  } catch (const sp::TimeoutExpired&) {
    p.kill();
    p.wait();
    return -1;
  }
}

// An exchange that fails on its only stream releases it, so the child, which
// goes on writing, cannot block on a full pipe that nobody reads: a wait()
// after the throw returns.
TEST_F(HostileTest, FailedReadOnTheOnlyStreamReleasesIt) {
  TimerStorm storm(5000);
  sp::Popen p({"sh", "-c", "sleep 0.5; head -c 1000000 /dev/zero"}, sp::output{sp::PIPE});
  try {
    p.communicate();
    ADD_FAILURE() << "a read blocked for 500 ms was never interrupted";
  } catch (const sp::OSError& e) {
    EXPECT_STREQ(e.what(), "read to obuf failed : Interrupted system call");
  }
  EXPECT_EQ(p.output(), nullptr);
  EXPECT_NE(wait_at_most(p, 20), -1) << "the child was left blocked on its output";
}

// The interruption limit counts interruptions since the last byte arrived: a
// child that writes steadily under a timer never fails, however long it runs.
TEST_F(HostileTest, SteadyWriterSurvivesASlowTimer) {
  TimerStorm storm(5000);
  long before = ticks.load();
  sp::Buffer b = sp::check_output({kProbe, "drip", "300", "2"});
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(text(b), expected);
  EXPECT_GT(ticks.load() - before, 60) << "fewer interruptions than the limit: proves nothing";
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
