// Many children from one thread, output as it arrives, the caller's own
// event loop, and the socket transport.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "config.h"
#include "leak_check.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;
using testing_support::LeakCheckedTest;
using testing_support::TempDir;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class ManyTest : public LeakCheckedTest {};

// Ends the grandchild whose pid a "hold" probe printed (never pid 0 or -1,
// which would signal a whole group), if it still runs.
void end_grandchild(const std::string& printed) {
  int pid = std::atoi(printed.c_str());
  ASSERT_GT(pid, 1) << "no grandchild pid in " << printed;
  testing_support::end_process(pid);
}

// The processor time this process has used (std::clock() is the wall
// clock's on Windows).
std::chrono::milliseconds cpu_time() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return (static_cast<long long>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000;
  };
  return std::chrono::milliseconds(ms(kernel) + ms(user));
#else
  return std::chrono::milliseconds(std::clock() * 1000 / CLOCKS_PER_SEC);
#endif
}

sp::Popen writer(std::size_t out, std::size_t err) {
  return sp::Popen({kProbe, "write", std::to_string(out).c_str(), std::to_string(err).c_str()},
                   sp::output{sp::PIPE}, sp::error{sp::PIPE});
}

// ------------------------------------------------------------- many at once

// Hundreds of children with mixed sizes on both streams: each byte where it
// belongs, each child handed back once.
TEST_F(ManyTest, HundredsOfChildrenFromOneThread) {
  constexpr std::size_t kChildren = 300;
  sp::ChildSet set;
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (std::size_t i = 0; i < kChildren; ++i) {
    sizes.emplace_back(i * 7919 % 300000, i * 104729 % 70000);
    EXPECT_EQ(set.add(writer(sizes[i].first, sizes[i].second)), i);
  }
  EXPECT_EQ(set.size(), kChildren);
  std::set<std::size_t> seen;
  while (auto f = set.next()) {
    ASSERT_LT(f->index, kChildren);
    EXPECT_TRUE(seen.insert(f->index).second);
    const auto& [n, m] = sizes[f->index];
    EXPECT_TRUE(text(f->output) == pattern(n, 1)) << f->index;
    EXPECT_TRUE(text(f->error) == pattern(m, 2)) << f->index;
    EXPECT_EQ(f->status, sp::ExitStatus::exited_with(0));
    EXPECT_FALSE(f->timed_out);
  }
  EXPECT_EQ(seen.size(), kChildren);
  EXPECT_EQ(set.size(), 0u);
}

// The library's reading threads now (named "subprocess-read" where threads
// have names; else every thread of the process), or -1 where the system
// does not say. By name, the sanitizers' own threads are not counted.
int thread_count(const char* named = "subprocess-read") {
  (void)named;  // where threads have no names, every one counts
#if defined(_WIN32)
  return -1;  // the set's port serves every child from the caller's thread
#else
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
#if SUBPROCESS_HAVE_PTHREAD_SETNAME
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != named) continue;
#endif
    ++n;
  }
  closedir(tasks);
  return n;
#endif
}

// The count once it is back to `expected`, or after 2 s: a joined thread's
// task can still be listed for a moment, since the kernel wakes the joiner
// before it has taken the task away (seen under qemu-user).
int settled_thread_count(int expected) {
  int n = thread_count();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = thread_count();
  }
  return n;
}

// Large captures on both streams of many children at once, read on the
// caller's thread alone or spread over helper threads: every byte where it
// belongs, never more threads than allowed, none left once the set is gone.
TEST_F(ManyTest, LargeCapturesOnOneThreadOrSpreadOverSeveral) {
  constexpr std::size_t kChildren = 24;
  const int before = thread_count();
  for (std::size_t allowed : {1, 3, 0}) {
    SCOPED_TRACE("threads " + std::to_string(allowed));
    sp::ChildSet set(sp::threads{allowed});
    for (std::size_t i = 0; i < kChildren; ++i) set.add(writer(1500000 + i * 4099, 300000 + i));
    int most = before;
    std::size_t seen = 0;
    while (auto f = set.next()) {
      ++seen;
      most = std::max(most, thread_count());
      EXPECT_TRUE(text(f->output) == pattern(1500000 + f->index * 4099, 1)) << f->index;
      EXPECT_TRUE(text(f->error) == pattern(300000 + f->index, 2)) << f->index;
      EXPECT_EQ(f->status, sp::ExitStatus::exited_with(0));
    }
    EXPECT_EQ(seen, kChildren);
    if (before != -1 && allowed != 0) {
      EXPECT_LE(most, before + static_cast<int>(allowed) - 1);
    }
    if (before != -1 && allowed == 3) {
      EXPECT_GT(most, before) << "no capture was lent";
    }
  }
  EXPECT_EQ(settled_thread_count(before), before);
}

#if defined(__linux__)
// How many descriptors the process's table has room for now, or -1.
long descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  }
  return -1;
}

// The descriptor table is enlarged once before a set's first helper thread
// shares it (Linux makes each later enlargement of a shared table wait for
// a grace period, which a set of hundreds of children would meet at each
// doubling): to the soft limit, at most 16,384 entries.
TEST_F(ManyTest, DescriptorTableIsEnlargedBeforeHelperThreadsShareIt) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const long want = lim.rlim_cur > 16384 ? 16384 : static_cast<long>(lim.rlim_cur);
  if (want <= 256) GTEST_SKIP() << "a descriptor limit this low needs no more room";
  const int before = thread_count();
  int most = before;
  sp::ChildSet set(sp::threads{3});
  for (int i = 0; i < 4; ++i) set.add(writer(std::size_t{4} << 20, 0));
  while (auto f = set.next()) most = std::max(most, thread_count());
  ASSERT_GT(most, before) << "no capture was lent";
  EXPECT_GE(descriptor_table_size(), want);
}
#endif

// A capture lent to a helper thread when its child ends while a grandchild
// holds the pipe: the drain limit takes it back, with what had arrived.
TEST_F(ManyTest, DrainLimitTakesBackALentCapture) {
  sp::ChildSet set(sp::threads{2});
  set.add(sp::Popen({kProbe, "write-hold", "300000", "20000"}, sp::output{sp::PIPE},
                    sp::drain_limit{100ms}));
  set.add(writer(400000, 0));  // a second child, so that the first one's capture is lent
  auto start = std::chrono::steady_clock::now();
  std::optional<sp::Finished> held;
  while (auto f = set.next()) {
    if (f->index == 0) held = std::move(f);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(held.has_value());
  std::string out = text(held->output);
  ASSERT_GE(out.size(), 300000u);
  EXPECT_TRUE(out.substr(0, 300000) == pattern(300000, 1));
  EXPECT_FALSE(held->timed_out);
  end_grandchild(out.substr(300000));
}

// A set destroyed while helper threads read its children's captures: the
// children are ended and reaped, the threads joined.
TEST_F(ManyTest, DestroyedWhileCapturesAreLent) {
  const int before = thread_count();
  {
    sp::ChildSet set(sp::threads{4});
    for (int i = 0; i < 6; ++i) {
      set.add(sp::Popen({kProbe, "write", "1000000000", "0"}, sp::output{sp::PIPE}));
    }
    for (int round = 0; round < 50; ++round) (void)set.step();
  }
  EXPECT_EQ(settled_thread_count(before), before);
}

// A set given up after one result, while many captures are lent and some
// reach their end as they are taken back: destroyed, a Pool abandoned, a
// set moved over. Each returns, with every child ended and reaped.
TEST_F(ManyTest, GivenUpWhileCapturesAreLentAndEnding) {
  constexpr int kChildren = 200;
  auto fill = [](sp::ChildSet& set) {
    for (int i = 0; i < kChildren; ++i) set.add(writer(1 << 20, 0));
  };
  {
    SCOPED_TRACE("destroyed after one result");
    sp::ChildSet set(sp::threads{4});
    fill(set);
    ASSERT_TRUE(set.next().has_value());
  }
  {
    SCOPED_TRACE("a Pool abandoned after one result");
    std::vector<std::vector<std::string>> commands(
        kChildren, std::vector<std::string>{kProbe, "write", "1048576", "0"});
    sp::Pool pool(commands, 64);
    pool.set_threads(sp::threads{4});
    ASSERT_TRUE(pool.next().has_value());
  }
  {
    SCOPED_TRACE("moved over");
    sp::ChildSet set(sp::threads{4});
    fill(set);
    ASSERT_TRUE(set.next().has_value());
    set = sp::ChildSet(sp::threads{2});
  }
}

// Where no reading thread can be had (a limit on threads, as containers
// set), the set reads every capture itself: nothing is left unwatched.
// Run again under a filter that refuses new threads (see CMakeLists.txt).
TEST_F(ManyTest, WithoutThreadsTheSetReadsItself) {
  constexpr std::size_t kChildren = 12;
  sp::ChildSet set(sp::threads{4});
  for (std::size_t i = 0; i < kChildren; ++i) {
    set.add(writer(1000000 + i, 0));
    // The first child fills its pipe before the next is added: the set
    // then chooses to lend its capture right away.
    if (i == 0) std::this_thread::sleep_for(50ms);
  }
  std::size_t seen = 0;
  while (auto f = set.next()) {
    ++seen;
    EXPECT_TRUE(text(f->output) == pattern(1000000 + f->index, 1)) << f->index;
  }
  EXPECT_EQ(seen, kChildren);
}

TEST_F(ManyTest, ResultsComeInTheOrderChildrenFinish) {
  sp::ChildSet set;
  set.add(sp::Popen({kProbe, "say-sleep", "slow", "600"}, sp::output{sp::PIPE}));
  set.add(sp::Popen({kProbe, "say-sleep", "fast", "0"}, sp::output{sp::PIPE}));
  set.add(sp::Popen({kProbe, "say-sleep", "middle", "300"}, sp::output{sp::PIPE}));
  std::vector<std::string> order;
  while (auto f = set.next()) order.push_back(text(f->output));
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "middle", "slow"}));
}

TEST_F(ManyTest, InputIsFedToEachChild) {
  sp::ChildSet set;
  for (int i = 0; i < 20; ++i) {
    set.add(sp::Popen({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}),
            pattern(static_cast<std::size_t>(i) * 50000, 3));
  }
  while (auto f = set.next()) EXPECT_TRUE(text(f->output) == pattern(f->index * 50000, 3));
}

// A deadline ends its child (SIGTERM) while the others finish.
TEST_F(ManyTest, DeadlineEndsOneChildWhileTheOthersFinish) {
  sp::ChildSet set;
  set.add(sp::Popen({kProbe, "say-sleep", "waiting", "100000"}, sp::output{sp::PIPE}), "", 1s);
  set.add(writer(1000, 10), "", 60s);
  set.add(writer(5, 5));
  int timed_out = 0;
  while (auto f = set.next()) {
    if (f->index == 0) {
      ++timed_out;
      EXPECT_TRUE(f->timed_out);
      EXPECT_EQ(text(f->output), "waiting");
      EXPECT_EQ(f->status, testing_support::ended_by(SIGTERM));
    } else {
      EXPECT_FALSE(f->timed_out);
      EXPECT_TRUE(f->status.success());
    }
  }
  EXPECT_EQ(timed_out, 1);
}

TEST_F(ManyTest, ChildSetRefusesAnUnstartedPopen) {
  sp::ChildSet set;
  EXPECT_THROW(set.add(sp::Popen({kProbe}, sp::defer_spawn{true})), std::invalid_argument);
}

TEST_F(ManyTest, ChildrenLeftInADestroyedSetAreEndedAndReaped) {
  sp::ChildSet set;
  set.add(sp::Popen({kProbe, "sleep", "100000"}, sp::output{sp::PIPE}));
  set.add(sp::Popen({kProbe, "cat"}, sp::input{sp::PIPE}));
}  // the fixture checks that no child is left

// A child that ignores SIGTERM while a grandchild holds its pipe: it is
// killed and reaped at the end of its grace, and its pipe is read a short
// time more; neither waits for the grandchild. (On Windows the deadline
// ends the child's job, the grandchild with it.)
TEST_F(ManyTest, DeadlineOutlastedByAGrandchildHoldingThePipe) {
  sp::ChildSet set;
  // A second, so that a slow machine has the probe ignoring SIGTERM first.
  set.add(sp::Popen({kProbe, "hold", "20000", "20000"}, sp::output{sp::PIPE}), "", 1s);
  auto start = std::chrono::steady_clock::now();
  auto f = set.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(f->timed_out);
  EXPECT_EQ(f->status, testing_support::ended_by(SIGKILL));
  end_grandchild(text(f->output));
}

// A child already reaped when it is added still has its deadline: the pipe
// a grandchild holds is given up then, without spinning in between.
TEST_F(ManyTest, DeadlineOfAChildReapedBeforeItWasAdded) {
  sp::Popen p({kProbe, "hold", "20000", "0"}, sp::output{sp::PIPE});
  EXPECT_EQ(p.wait(), 0);
  sp::ChildSet set;
  set.add(std::move(p), "", 300ms);
  auto start = std::chrono::steady_clock::now();
  const std::chrono::milliseconds cpu = cpu_time();
  auto f = set.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(cpu_time() - cpu, 200ms) << "the wait spun";
  EXPECT_TRUE(f->timed_out);
  EXPECT_EQ(f->status, sp::ExitStatus::exited_with(0));
  end_grandchild(text(f->output));
}

// A moved-from set is empty: every call gives what an empty set gives, and
// it takes children again.
TEST_F(ManyTest, MovedFromSetIsEmptyAndUsable) {
  sp::ChildSet set;
  set.add(writer(3, 0));
  sp::ChildSet other(std::move(set));
  EXPECT_EQ(set.size(), 0u);  // NOLINT(bugprone-use-after-move): the documented state
  EXPECT_FALSE(set.next().has_value());
  EXPECT_TRUE(set.step().empty());
  EXPECT_TRUE(set.descriptors().empty());
  EXPECT_EQ(set.timeout_ms(), -1);
  set.add(writer(5, 0));
  EXPECT_EQ(text(set.next()->output), pattern(5, 1));
  EXPECT_EQ(text(other.next()->output), pattern(3, 1));
  sp::Pipeline pipeline({{kProbe, "exit", "0"}});
  sp::Pipeline moved(std::move(pipeline));
  EXPECT_EQ(pipeline.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(pipeline.communicate().statuses.empty());
  EXPECT_TRUE(pipeline.wait().empty());
  EXPECT_THROW(pipeline.stage(0), std::out_of_range);
  EXPECT_TRUE(moved.communicate().success());
}

// A callback may add children; it may not drive the set it runs in, and
// destroying the set from it ends the set's children once the round is over.
TEST_F(ManyTest, CallbacksThatReenterTheSet) {
  {
    sp::ChildSet set;
    bool added = false;
    set.add(sp::Popen({kProbe, "write", "10", "0"}, sp::output{sp::PIPE},
                      sp::on_output([&](std::string_view) {
                        if (!added) set.add(writer(7, 0));
                        added = true;
                      })));
    std::size_t results = 0;
    while (set.next()) ++results;
    EXPECT_EQ(results, 2u);
  }
  {
    sp::ChildSet set;
    set.add(sp::Popen({kProbe, "write", "10", "0"}, sp::output{sp::PIPE},
                      sp::on_output([&](std::string_view) { set.step(); })));
    EXPECT_THROW(set.next(), std::logic_error);
  }
  {
    auto set = std::make_unique<sp::ChildSet>();
    set->add(sp::Popen({kProbe, "write", "10", "0"}, sp::output{sp::PIPE},
                       sp::on_output([&](std::string_view) { set.reset(); })));
    set->add(sp::Popen({kProbe, "sleep", "30000"}, sp::output{sp::PIPE}));
    sp::ChildSet* raw = set.get();
    EXPECT_FALSE(raw->next().has_value());  // the set is gone, its children ended
    EXPECT_EQ(set, nullptr);
  }
}

// ------------------------------------------------------------------- pools

// A pool's captures on the threads it is given; the setting is refused
// once a command has started.
TEST_F(ManyTest, PoolCapturesOnTheThreadsItIsGiven) {
  const int before = thread_count();
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 12; ++i) commands.push_back({kProbe, "write", "700000", "70000"});
  sp::Pool pool(commands, 4);
  pool.set_threads(sp::threads{2});
  std::size_t seen = 0;
  int most = before;
  while (auto f = pool.next()) {
    ++seen;
    most = std::max(most, thread_count());
    EXPECT_TRUE(text(f->output) == pattern(700000, 1));
    EXPECT_TRUE(text(f->error) == pattern(70000, 2));
    EXPECT_THROW(pool.set_threads(sp::threads{1}), std::logic_error);
  }
  EXPECT_EQ(seen, commands.size());
  if (before != -1) {
#if SUBPROCESS_HAVE_PTHREAD_SETNAME
    EXPECT_EQ(most, before + 1);  // one helper beside the caller's thread
#else
    // Unnamed, the pool's two start threads count as well.
    EXPECT_GE(most, before + 1);
    EXPECT_LE(most, before + 3);
#endif
  }
}

// A pool starts its commands from as many threads as it is given (no more
// than it runs at once, none with threads{1}), while every callback and
// result stays on the caller's thread; a pool given up midway leaves no
// child behind (the fixture checks).
TEST_F(ManyTest, PoolStartsFromItsThreadsAndHandsBackOnTheCallers) {
#if defined(_WIN32)
  GTEST_SKIP() << "a Windows pool starts on its own thread";
#else
  const std::thread::id caller = std::this_thread::get_id();
  for (std::size_t t : {1, 3, 8}) {
    std::vector<sp::Command> commands;
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < 24; ++i) {
      commands.emplace_back(std::vector<std::string>{kProbe, "args", std::to_string(i)},
                            sp::on_output([&](std::string_view) {
                              if (std::this_thread::get_id() != caller) ++elsewhere;
                            }));
    }
    sp::Pool pool(commands, 4);
    pool.set_threads(sp::threads{t});
    int most = 0;
    std::size_t seen = 0;
    while (auto f = pool.next()) {
      ++seen;
      most = std::max(most, thread_count("subprocess-exec"));
      EXPECT_TRUE(f->start_error.empty()) << f->start_error;
      EXPECT_TRUE(f->status.success());
    }
    EXPECT_EQ(seen, commands.size());
    EXPECT_EQ(elsewhere.load(), 0) << "a callback ran off the caller's thread";
#if SUBPROCESS_HAVE_PTHREAD_SETNAME  // else the count is of every thread
    EXPECT_LE(most, static_cast<int>(std::min<std::size_t>(t, 4)));
    if (t == 1) {
      EXPECT_EQ(most, 0);
    } else {
      EXPECT_GE(most, 1);
    }
#else
    (void)most;
#endif
  }
  // Given up with starts under way and children running.
  std::vector<std::vector<std::string>> mixed(32, {kProbe, "sleep", "30000"});
  mixed[0] = {kProbe, "args", "quick"};
  sp::Pool pool(mixed, 8);
  pool.set_threads(sp::threads{4});
  auto first = pool.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->index, 0u);
#endif
}

// Commands given to start() start off the caller's thread (on Windows, and
// with threads{1}, on it) and join the set as they have started: each index
// given at once and handed back once, input fed, a command that cannot
// start a result that says why, a deadline from the start and a stop that
// came before the child ended as a deadline would, callbacks on the
// caller's thread. A set given up with starts under way leaves nothing.
TEST_F(ManyTest, StartedCommandsJoinTheSetAsTheyHaveStarted) {
  const std::thread::id caller = std::this_thread::get_id();
  for (std::size_t t : {1, 4}) {
    SCOPED_TRACE(t);
    sp::ChildSet set(sp::threads{t});
    std::atomic<int> called{0};
    std::atomic<int> elsewhere{0};
    constexpr std::size_t kEchoes = 24;
    for (std::size_t i = 0; i < kEchoes; ++i) {
      sp::Command echo({kProbe, "cat", "both"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                       sp::error{sp::PIPE}, sp::on_error([&](std::string_view) {
                         ++called;
                         if (std::this_thread::get_id() != caller) ++elsewhere;
                       }));
      EXPECT_EQ(set.start(echo, "child " + std::to_string(i)), i);
    }
    const std::size_t missing = set.start(sp::Command({"/nonexistent/program"}));
    const std::size_t slow = set.start(sp::Command({kProbe, "sleep", "30000"}), {}, 50ms);
    const std::size_t stopped = set.start(sp::Command({kProbe, "sleep", "30000"}));
    EXPECT_TRUE(set.stop(stopped));
    EXPECT_EQ(set.size(), kEchoes + 3);
    int most = 0;
    std::set<std::size_t> seen;
    while (auto f = set.next()) {
      most = std::max(most, thread_count("subprocess-exec"));
      EXPECT_TRUE(seen.insert(f->index).second) << f->index;
      if (f->index == missing) {
        EXPECT_NE(f->start_error.find("could not start"), std::string::npos) << f->start_error;
        EXPECT_FALSE(f->status.known());
      } else if (f->index == slow || f->index == stopped) {
        EXPECT_TRUE(f->start_error.empty()) << f->start_error;
        EXPECT_TRUE(f->timed_out) << f->index;
      } else {
        EXPECT_TRUE(f->start_error.empty()) << f->start_error;
        EXPECT_EQ(text(f->output), "child " + std::to_string(f->index));
        EXPECT_TRUE(f->status.success());
      }
    }
    EXPECT_EQ(seen.size(), kEchoes + 3);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_GE(called.load(), static_cast<int>(kEchoes));
    EXPECT_EQ(elsewhere.load(), 0) << "a callback ran off the caller's thread";
#if SUBPROCESS_HAVE_PTHREAD_SETNAME && !defined(_WIN32)  // else the count is of every thread
    if (t == 1) {
      EXPECT_EQ(most, 0);
    } else {
      EXPECT_GE(most, 1);
      EXPECT_LE(most, 4);
    }
#else
    (void)most;
#endif
  }
  sp::ChildSet given_up(sp::threads{4});
  for (int i = 0; i < 16; ++i) given_up.start(sp::Command({kProbe, "sleep", "30000"}));
}

// At most J commands run at once: each counts the marker files of the ones
// running beside it.
TEST_F(ManyTest, PoolKeepsAtMostJobsRunning) {
  TempDir dir;
  std::vector<std::vector<std::string>> commands(16, {kProbe, "crowd", dir.path(), "50"});
  sp::Pool pool(commands, 3);
  std::set<std::size_t> seen;
  while (auto f = pool.next()) {
    EXPECT_TRUE(seen.insert(f->index).second);
    EXPECT_TRUE(f->start_error.empty());
    EXPECT_LE(std::stoi(text(f->output)), 3) << "more than 3 running";
    EXPECT_TRUE(f->status.success());
  }
  EXPECT_EQ(seen.size(), commands.size());
}

TEST_F(ManyTest, PoolReportsACommandThatCannotStart) {
  sp::Pool pool({{kProbe, "args", "a"}, {"/nonexistent/program"}, {kProbe, "args", "c"}}, 2);
  int started = 0;
  int failed = 0;
  while (auto f = pool.next()) {
    if (f->index == 1) {
      ++failed;
      EXPECT_EQ(f->start_error,
                "command \"/nonexistent/program\" could not start: execve failed : No such file "
                "or directory");
      EXPECT_FALSE(f->status.known());
    } else {
      ++started;
      EXPECT_EQ(text(f->output), f->index == 0 ? "a\n" : "c\n");
    }
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(failed, 1);
  // A list of one command of two words is a list of argument lists too (a
  // vector of Commands would have taken the two words for iterators).
  sp::Pool single({{"/nonexistent/program", "x"}}, 1);
  auto only = single.next();
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->start_error,
            "command \"/nonexistent/program x\" could not start: execve failed : No such file or "
            "directory");
  EXPECT_FALSE(single.next().has_value());
}

TEST_F(ManyTest, PoolDeadlineEndsOnlyTheSlowCommand) {
  sp::Pool pool({{kProbe, "sleep", "100000"}, {kProbe, "args", "quick"}}, 2, 1s);
  while (auto f = pool.next()) {
    EXPECT_EQ(f->timed_out, f->index == 0);
    if (f->index == 1) {
      EXPECT_EQ(text(f->output), "quick\n");
    }
  }
}

// --------------------------------------------------------------- callbacks

// Lines split across reads arrive whole; a last line without a newline
// comes at the end; output and error each go to their own callback.
TEST_F(ManyTest, LineCallbacksJoinLinesSplitAcrossReads) {
  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  sp::Popen p({kProbe, "steps", "o=ab", "s=50", "o=c\nde", "e=x\n", "s=50", "o=f\ng", "e=y"},
              sp::output{sp::PIPE}, sp::error{sp::PIPE},
              sp::on_output([&](std::string_view l) { out_lines.emplace_back(l); }, true),
              sp::on_error([&](std::string_view l) { err_lines.emplace_back(l); }, true));
  auto res = p.communicate();
  EXPECT_EQ(out_lines, (std::vector<std::string>{"abc\n", "def\n", "g"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"x\n", "y"}));
  EXPECT_EQ(res.first.length, 0u);  // delivered, not captured
  EXPECT_EQ(p.retcode(), 0);
}

// Lines far longer than one read (and many short ones after a long one)
// arrive whole and in order, the last one without its newline.
TEST_F(ManyTest, LongLinesArriveWholeWhateverTheirLength) {
  const std::size_t lengths[] = {1, 70000, 3 << 20, 1, 2, 65536, 5, 200000};
  std::vector<std::string> expected;
  std::string input;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    std::string line = pattern(lengths[i], static_cast<int>(i));
    for (char& c : line) c = c == '\n' ? 'n' : c;
    if (i + 1 < std::size(lengths)) line += '\n';
    input += line;
    expected.push_back(line);
  }
  std::vector<std::string> got;
  sp::Popen p({kProbe, "cat", "out"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
              sp::on_output([&](std::string_view l) { got.emplace_back(l); }, true));
  p.communicate(input);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "line " << i;
  EXPECT_EQ(p.retcode(), 0);
}

// A callback on one stream, a capture on the other, input fed and a
// deadline kept, all at once; chunks carry every byte once.
TEST_F(ManyTest, ChunkCallbackBesideACaptureAndADeadline) {
  std::string delivered;
  sp::Popen p({kProbe, "cat", "both"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
              sp::error{sp::PIPE}, sp::on_error([&](std::string_view c) { delivered += c; }));
  const std::string input = pattern(std::size_t{2} << 20, 4);
  auto res = p.communicate(input, 30s);
  EXPECT_TRUE(text(res.first) == input);
  EXPECT_TRUE(delivered == input);
  EXPECT_EQ(res.second.length, 0u);
}

TEST_F(ManyTest, CallbackThatThrowsEndsTheExchangeCleanly) {
  sp::Popen p({kProbe, "write", "1000000", "0"}, sp::output{sp::PIPE},
              sp::on_output([](std::string_view) { throw std::runtime_error("stop"); }));
  EXPECT_THROW(p.communicate(), std::runtime_error);
  EXPECT_EQ(p.output(), nullptr);  // released
  p.wait();                        // the child saw its pipe go and ended
  sp::ChildSet set;
  set.add(sp::Popen({kProbe, "write", "1000000", "0"}, sp::output{sp::PIPE},
                    sp::on_output([](std::string_view) { throw std::runtime_error("stop"); })));
  set.add(writer(10, 10));
  std::size_t handed_back = 0;
  try {
    while (set.next()) ++handed_back;
    ADD_FAILURE() << "the callback's exception was lost";
  } catch (const std::runtime_error&) {
  }
  // The other child was handed back before the throw or is still there.
  while (set.next()) ++handed_back;
  EXPECT_EQ(handed_back, 1u);
}

// A caller that cancels one child ends it as its deadline would, now; the
// others go on, and an index no longer running is refused.
TEST_F(ManyTest, StopEndsOneChildAsItsDeadlineWould) {
  sp::ChildSet set;
  const std::size_t slow = set.add(sp::Popen({kProbe, "sleep", "30000"}, sp::output{sp::PIPE}));
  const std::size_t quick =
      set.add(sp::Popen({kProbe, "steps", "s=300", "o=done"}, sp::output{sp::PIPE}));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(set.stop(slow));
  EXPECT_FALSE(set.stop(quick + 100));
  std::vector<sp::Finished> got;
  while (auto f = set.next()) got.push_back(std::move(*f));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].index, slow);
  EXPECT_TRUE(got[0].timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(got[1].index, quick);
  EXPECT_FALSE(got[1].timed_out);
  EXPECT_EQ(text(got[1].output), "done");
  EXPECT_FALSE(set.stop(slow));  // handed back
}

TEST_F(ManyTest, PoolNeedsAtLeastOneJob) {
  EXPECT_THROW(sp::Pool({{kProbe}}, 0), std::invalid_argument);
  EXPECT_THROW(sp::Pool(sp::Pool::Source{}, 2), std::invalid_argument);
}

// Commands drawn from a source only as room frees up: never more than the
// running ones and the one waiting, each result named by its place in the
// order drawn, its check{} applied; what the source throws comes after the
// results already on their way, and the pool can then be drained.
TEST_F(ManyTest, PoolDrawsFromASourceAsItGoes) {
  constexpr std::size_t kCount = 40;
  constexpr std::size_t kJobs = 3;
  std::size_t drawn = 0;
  std::size_t handed = 0;
  sp::Pool pool(
      [&]() -> std::optional<sp::Command> {
        EXPECT_LE(drawn, handed + 2 * kJobs) << "drawn ahead of the room";
        if (drawn == kCount) return std::nullopt;
        const std::string n = std::to_string(drawn++);
        if (n == "7") return sp::Command({kProbe, "exit", "3"}, sp::check{});
        return sp::Command({kProbe, "args", n});
      },
      kJobs);
  std::set<std::size_t> seen;
  while (auto f = pool.next()) {
    ++handed;
    EXPECT_TRUE(seen.insert(f->index).second);
    if (f->index == 7) {
      EXPECT_EQ(f->status.returncode(), 3);
      EXPECT_NE(f->check_error.find("exited with code 3"), std::string::npos) << f->check_error;
    } else {
      EXPECT_EQ(text(f->output), std::to_string(f->index) + "\n");
      EXPECT_TRUE(f->check_error.empty());
    }
  }
  EXPECT_EQ(seen.size(), kCount);

  std::size_t given = 0;
  bool dry = false;
  sp::Pool failing(
      [&]() -> std::optional<sp::Command> {
        if (dry) return std::nullopt;
        if (given == 2) {
          dry = true;
          throw std::runtime_error("no more today");
        }
        ++given;
        return sp::Command({kProbe, "args", "x"});
      },
      4);
  std::size_t results = 0;
  bool thrown = false;
  for (;;) {
    try {
      auto f = failing.next();
      if (!f) break;
      ++results;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no more today");
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(results, 2u);
}

// ------------------------------------------------------ your own event loop

#if !defined(_WIN32)  // a set there has no descriptors to poll
// The caller's loop waits on the list of descriptors, or on the one
// descriptor that stands for them all where the system has one, for
// children added and for children still starting.
TEST_F(ManyTest, OwnPollLoopDrivesTheSet) {
  for (auto [one, started] : {std::pair{false, false}, std::pair{true, false},
                              std::pair{false, true}, std::pair{true, true}}) {
    sp::ChildSet set;
    if (one && set.descriptor() == -1) continue;  // no kernel-side set here
    for (int i = 0; i < 10; ++i) {
      const std::size_t n = static_cast<std::size_t>(i) * 30000;
      if (!started) {
        set.add(writer(n, 100));
      } else {  // off this thread: the loop hears when each has started
        set.start(sp::Command({kProbe, "write", std::to_string(n), "100"}, sp::output{sp::PIPE},
                              sp::error{sp::PIPE}));
      }
    }
    std::size_t finished = 0;
    while (set.size() > 0) {
      std::vector<pollfd> fds;
      if (one) {
        fds.push_back({set.descriptor(), POLLIN, 0});
      } else {
        for (const sp::WatchedFd& w : set.descriptors()) fds.push_back({w.fd, w.events, 0});
      }
      ASSERT_NE(poll(fds.data(), fds.size(), set.timeout_ms()), -1);
      for (sp::Finished& f : set.step()) {
        ++finished;
        EXPECT_EQ(f.output.length, f.index * 30000);
        EXPECT_EQ(f.error.length, 100u);
      }
    }
    EXPECT_EQ(finished, 10u);
  }
}
#endif

// --------------------------------------------------------- socket transport

#if !defined(_WIN32)  // SOCKET is POSIX's
TEST_F(ManyTest, SocketTransportUnderEveryExchange) {
  const std::size_t n = std::size_t{3} << 20;
  // One stream (plain reads).
  sp::Buffer one =
      sp::check_output({kProbe, "write", std::to_string(n).c_str(), "0"}, sp::output{sp::SOCKET});
  EXPECT_TRUE(text(one) == pattern(n, 1));
  // Two streams (the poll loop), and a timed exchange.
  for (bool timed : {false, true}) {
    sp::Popen p({kProbe, "write", std::to_string(n).c_str(), "1000"}, sp::output{sp::SOCKET},
                sp::error{sp::SOCKET});
    auto res = timed ? p.communicate(30s) : p.communicate();
    EXPECT_TRUE(text(res.first) == pattern(n, 1));
    EXPECT_TRUE(text(res.second) == pattern(1000, 2));
  }
  // Many children.
  sp::ChildSet set;
  for (int i = 0; i < 5; ++i) {
    set.add(
        sp::Popen({kProbe, "write", "100000", "10"}, sp::output{sp::SOCKET}, sp::error{sp::PIPE}));
  }
  while (auto f = set.next()) EXPECT_TRUE(text(f->output) == pattern(100000, 1));
  // What the child sees: a socket, not a pipe.
  EXPECT_EQ(text(sp::check_output({"sh", "-c", "[ -S /dev/stdout ] && echo socket"},
                                  sp::output{sp::SOCKET})),
            "socket\n");
}
#endif

}  // namespace
