// Control of a running child: deadlines, signals, groups and sessions, and
// how it ended.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;
using testing_support::LeakCheckedTest;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class ControlTest : public LeakCheckedTest {};

// Whether a process that is not our child has ended: no such pid, or a
// zombie its new parent has not reaped yet.
bool gone(int pid) {
#if defined(_WIN32)
  return testing_support::has_ended(pid);
#else
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto paren = line.rfind(')');
  char state = paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
  return state == 'Z' || state == 'X';
#endif
}

// Waits up to 5 s for a process that is not our child to end.
[[maybe_unused]] bool ends_soon(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The numbers a shell printed, one per line.
[[maybe_unused]] std::vector<int> numbers(const std::string& s) {
  std::vector<int> out;
  std::istringstream in(s);
  for (int n = 0; in >> n;) out.push_back(n);
  return out;
}

// ------------------------------------------------------------------- deadlines

TEST_F(ControlTest, TimedWaitLeavesARunningChildUntouched) {
  sp::Popen p({kProbe, "sleep", "100000"});
  try {
    p.wait(50ms);
    FAIL() << "the wait returned";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_STREQ(e.what(), "wait timed out");
  }
  EXPECT_FALSE(p.try_wait().has_value());  // still running
  EXPECT_EQ(p.retcode(), -1);
  EXPECT_TRUE(p.kill());
  EXPECT_EQ(p.wait(5s), testing_support::ended_by(SIGKILL).returncode());
  EXPECT_EQ(*p.exit_status(), testing_support::ended_by(SIGKILL));
}

TEST_F(ControlTest, TimedWaitReturnsTheCodeOfAChildThatEnds) {
  sp::Popen p({kProbe, "exit", "7"});
  EXPECT_EQ(p.wait(10s), 7);
  EXPECT_EQ(p.retcode(), 7);
  EXPECT_EQ(p.wait(0s), 7);  // reaped: the recorded code, at once
}

// A deadline stops the exchange with what arrived; the child keeps running.
TEST_F(ControlTest, TimedExchangeCarriesThePartialOutput) {
  sp::Popen p({kProbe, "say-sleep", "partial", "100000"}, sp::output{sp::PIPE},
              sp::error{sp::PIPE});
  try {
    p.communicate(1s);  // long enough for a slow machine to start the probe
    FAIL() << "the exchange returned";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_STREQ(e.what(), "communicate timed out");
    EXPECT_EQ(text(e.output), "partial");
    EXPECT_EQ(e.error.length, 0u);
  }
  EXPECT_FALSE(p.try_wait().has_value());
  EXPECT_NE(p.output(), nullptr);  // kept for the next exchange
  EXPECT_TRUE(p.terminate());
  // The next exchange returns everything from the first byte.
  auto res = p.communicate(5s);
  EXPECT_EQ(text(res.first), "partial");
  EXPECT_EQ(p.retcode(), testing_support::ended_by(SIGTERM).returncode());
}

// Retried after each deadline, an exchange of several MiB written slowly on
// both streams (and fed input) returns every byte exactly once; each partial
// result is a prefix of the whole.
TEST_F(ControlTest, RetriesAfterDeadlinesLoseAndRepeatNothing) {
  const std::size_t n = std::size_t{3} << 20;
  const std::string chunk = std::to_string(64 * 1024);
  sp::Popen p({kProbe, "slow", std::to_string(n).c_str(), chunk.c_str(), "2"}, sp::output{sp::PIPE},
              sp::error{sp::PIPE});
  const std::string out = pattern(n, 1);
  const std::string err = pattern(n, 2);
  std::pair<sp::Buffer, sp::Buffer> res;
  int deadlines = 0;
  for (;;) {
    try {
      res = p.communicate(20ms);
      break;
    } catch (const sp::TimeoutExpired& e) {
      ++deadlines;
      ASSERT_LE(e.output.length, n);
      ASSERT_LE(e.error.length, n);
      EXPECT_TRUE(text(e.output) == out.substr(0, e.output.length));
      EXPECT_TRUE(text(e.error) == err.substr(0, e.error.length));
    }
  }
  EXPECT_GT(deadlines, 1);
  EXPECT_TRUE(text(res.first) == out);
  EXPECT_TRUE(text(res.second) == err);
  EXPECT_EQ(p.retcode(), 0);
}

// A TimeoutExpired shares what was captured with the exchange that goes on:
// one kept past later retries (and a copy of it) still shows exactly what it
// showed when it was raised, however much arrives after.
TEST_F(ControlTest, KeptTimeoutKeepsItsViewAcrossRetries) {
  const std::size_t n = std::size_t{1} << 20;
  sp::Popen p({kProbe, "slow", std::to_string(n).c_str(), "16384", "3"}, sp::output{sp::PIPE},
              sp::error{sp::DEVNULL});
  const std::string out = pattern(n, 1);
  std::vector<sp::TimeoutExpired> kept;
  std::vector<std::size_t> lengths;
  std::pair<sp::Buffer, sp::Buffer> res;
  for (;;) {
    try {
      res = p.communicate(20ms);
      break;
    } catch (const sp::TimeoutExpired& e) {
      kept.push_back(e);
      lengths.push_back(e.output.length);
    }
  }
  ASSERT_GT(kept.size(), 1u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const sp::TimeoutExpired copy = kept[i];
    EXPECT_EQ(&copy.output, &kept[i].output);  // shared, not copied
    ASSERT_EQ(kept[i].output.length, lengths[i]);
    EXPECT_TRUE(text(kept[i].output) == out.substr(0, lengths[i]));
    for (std::size_t b = lengths[i]; b < kept[i].output.bytes.size(); ++b) {
      ASSERT_EQ(kept[i].output.bytes[b], '\0') << "byte " << b << " of deadline " << i;
    }
  }
  EXPECT_TRUE(text(res.first) == out);
  EXPECT_EQ(p.retcode(), 0);
}

// The input of the first call is kept across a deadline: a retry writes the
// rest, whatever it is given itself.
TEST_F(ControlTest, InputIsWrittenOnceAcrossDeadlines) {
  const std::string input = pattern(std::size_t{8} << 20, 3);
  sp::Popen p({kProbe, "count"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::error{sp::PIPE});
  std::pair<sp::Buffer, sp::Buffer> res;
  try {
    res = p.communicate(input, 0ms);
  } catch (const sp::TimeoutExpired&) {
    res = p.communicate("not written", 10s);
  }
  EXPECT_EQ(text(res.first), std::to_string(input.size()) + "\n");
}

TEST_F(ControlTest, TimeoutOptionBoundsWaitAndCommunicate) {
  sp::Popen p({kProbe, "sleep", "100000"}, sp::output{sp::PIPE}, sp::timeout{50ms});
  EXPECT_THROW(p.wait(), sp::TimeoutExpired);
  EXPECT_THROW(p.communicate(), sp::TimeoutExpired);
  p.kill();
  EXPECT_EQ(p.wait(5s), testing_support::ended_by(SIGKILL).returncode());
}

// check_output's deadline ends the command's whole group: the child and
// the grandchild it left holding the pipe.
TEST_F(ControlTest, CheckOutputDeadlineEndsTheGroup) {
  try {
    sp::check_output({kProbe, "hold", "30000", "30000"}, sp::timeout{1s}, sp::process_group{0});
    FAIL() << "check_output returned";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_STREQ(e.what(), "Command timed out");
    std::vector<int> pids = numbers(text(e.output));
    ASSERT_EQ(pids.size(), 1u) << text(e.output);
    EXPECT_TRUE(ends_soon(pids[0])) << "the grandchild survived";
  }
}

#if !defined(_WIN32)  // on Windows the deadline ends the child's job, every descendant in it
// Without a group, the child alone is ended; a descendant that holds the
// pipe bounds the last read, not the call.
TEST_F(ControlTest, CheckOutputDeadlineWithADescendantHoldingThePipe) {
  int escaped = -1;
  try {
    sp::check_output({"sh", "-c", "sleep 30 & echo $!; exec sleep 30"}, sp::timeout{200ms});
    FAIL() << "check_output returned";
  } catch (const sp::TimeoutExpired& e) {
    std::vector<int> pids = numbers(text(e.output));
    ASSERT_EQ(pids.size(), 1u);
    escaped = pids[0];
  }
  EXPECT_FALSE(gone(escaped));  // not in a group of ours: left alone
  ::kill(escaped, SIGKILL);
}
#endif

// Once the child is reaped, a drain limit bounds the wait for pipes that a
// descendant still holds.
TEST_F(ControlTest, DrainLimitBoundsTheReadAfterTheChildEnded) {
  sp::Popen p({kProbe, "hold", "30000", "0"}, sp::output{sp::PIPE}, sp::drain_limit{200ms});
  auto res = p.communicate();
  EXPECT_EQ(p.retcode(), 0);
  std::vector<int> pids = numbers(text(res.first));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(gone(pids[0]));
  testing_support::end_process(pids[0]);
}

// --------------------------------------------------------------------- signals

TEST_F(ControlTest, SignalsReachOnlyAnUnreapedChildOfThisPopen) {
  sp::Popen p({kProbe, "sleep", "100000"}, sp::defer_spawn{true});
  EXPECT_FALSE(p.terminate());  // not started
  EXPECT_FALSE(p.send_signal_to_group(SIGTERM));
  p.start_process();
  EXPECT_FALSE(p.send_signal_to_group(SIGTERM));  // not in a group of its own
  EXPECT_TRUE(p.send_signal(0));
  EXPECT_THROW(p.send_signal(-5), sp::OSError);  // no such signal
  EXPECT_TRUE(p.terminate());
  EXPECT_EQ(p.wait(), testing_support::ended_by(SIGTERM).returncode());
  EXPECT_FALSE(p.kill());  // reaped
}

#if !defined(_WIN32)  // waitpid(-1) has no counterpart there
// A child that somebody else reaped is never signalled or waited on again:
// its pid may name a stranger by now.
TEST_F(ControlTest, ChildReapedBehindTheLibrarysBackIsLeftAlone) {
  sp::Popen p({kProbe, "exit", "3"});
  // Another thread reaps whatever child ends, as a server's reaper does.
  int reaped = 0;
  std::thread reaper([&reaped] {
    int status = 0;
    reaped = waitpid(-1, &status, 0);
  });
  reaper.join();
  ASSERT_EQ(reaped, p.pid());
  EXPECT_FALSE(p.kill());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.retcode(), -1);
  ASSERT_TRUE(p.exit_status().has_value());
  EXPECT_FALSE(p.exit_status()->known());
}
#endif

struct EndCase {
  const char* what;
  const char* arg;
  bool exited;
  int value;  // the exit code or the signal
};

class EndTest : public LeakCheckedTest, public ::testing::WithParamInterface<EndCase> {};

// Exit codes and signals are told apart, whatever their numbers.
TEST_P(EndTest, ExitStatusTellsHowTheChildEnded) {
  const EndCase& c = GetParam();
  sp::Popen p({kProbe, c.what, c.arg});
  p.wait();
  std::optional<sp::ExitStatus> s = p.exit_status();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->exited(), c.exited);
  EXPECT_EQ(s->signaled(), !c.exited);
  EXPECT_EQ(s->code(), c.exited ? c.value : -1);
  EXPECT_EQ(s->signal(), c.exited ? -1 : c.value);
  EXPECT_EQ(s->success(), c.exited && c.value == 0);
  EXPECT_EQ(p.retcode(), c.value);
}

const EndCase kEndCases[] = {
    EndCase{"exit", "0", true, 0},         EndCase{"exit", "1", true, 1},
    EndCase{"exit", "15", true, 15},       EndCase{"exit", "255", true, 255},
#if !defined(_WIN32)  // no signal ends a child there
    EndCase{"kill", "15", false, SIGTERM}, EndCase{"kill", "9", false, SIGKILL},
    EndCase{"kill", "11", false, SIGSEGV},
#endif
};

INSTANTIATE_TEST_SUITE_P(Ends, EndTest, ::testing::ValuesIn(kEndCases), [](const auto& info) {
  return std::string(info.param.what) + "_" + info.param.arg;
});

#if !defined(_WIN32)  // sessions, joined groups and getpgid: POSIX's
// ------------------------------------------------------- groups and sessions

TEST_F(ControlTest, NewSessionAndProcessGroupPlaceTheChild) {
  {
    sp::Popen p({kProbe, "sleep", "100000"}, sp::new_session{true});
    EXPECT_EQ(getsid(p.pid()), p.pid());
    EXPECT_EQ(getpgid(p.pid()), p.pid());
    p.kill();
    p.wait();
  }
  sp::Popen leader({kProbe, "sleep", "100000"}, sp::process_group{0});
  EXPECT_EQ(getpgid(leader.pid()), leader.pid());
  EXPECT_EQ(getsid(leader.pid()), getsid(0));
  sp::Popen member({kProbe, "sleep", "100000"}, sp::process_group{leader.pid()});
  EXPECT_EQ(getpgid(member.pid()), leader.pid());
  // One signal to the leader's group ends both.
  EXPECT_TRUE(leader.send_signal_to_group(SIGKILL));
  EXPECT_EQ(leader.wait(5s), SIGKILL);
  EXPECT_EQ(member.wait(5s), SIGKILL);
  EXPECT_FALSE(leader.send_signal_to_group(SIGKILL));  // reaped
}

TEST_F(ControlTest, GroupSignalReachesTheChildsDescendants) {
  sp::Popen p({"sh", "-c", "sleep 30 & echo $!; wait"}, sp::output{sp::PIPE}, sp::process_group{0});
  char line[32] = {};
  ASSERT_NE(fgets(line, sizeof line, p.output()), nullptr);
  int grandchild = std::atoi(line);
  EXPECT_TRUE(p.send_signal_to_group(SIGTERM));
  p.communicate(5s);
  EXPECT_EQ(p.retcode(), SIGTERM);
  EXPECT_TRUE(ends_soon(grandchild));
}

struct GroupFailure {
  const char* name;
  bool session;
  int group;
  const char* message;
};

class GroupFailureTest : public LeakCheckedTest,
                         public ::testing::WithParamInterface<GroupFailure> {};

TEST_P(GroupFailureTest, IsTheChildsReport) {
  const GroupFailure& c = GetParam();
  try {
    sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::PIPE}, sp::new_session{c.session},
                sp::process_group{c.group});
    FAIL() << "started";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, GroupFailureTest,
    ::testing::Values(
        // No group of that number in the child's session.
        GroupFailure{"group_of_nobody", false, 999999, "setpgid failed : Operation not permitted"},
        // A session leader cannot change its group.
        GroupFailure{"session_leader", true, 0, "setpgid failed : Operation not permitted"},
        GroupFailure{"negative_group", false, -2, "setpgid failed : Invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------- whom a deadline ends

// Each way of ending a child that is still running: a check_output
// deadline, a ChildSet deadline, a ChildSet destroyed while it holds it.
struct Ender {
  const char* name;
  void (*run)(const std::vector<std::string>& cmd, int group);
};

void end_by_check_output(const std::vector<std::string>& cmd, int group) {
  EXPECT_THROW(sp::check_output(cmd, sp::process_group{group}, sp::timeout{100ms}),
               sp::TimeoutExpired);
}

void end_by_child_set_deadline(const std::vector<std::string>& cmd, int group) {
  sp::ChildSet set;
  set.add(sp::Popen(cmd, sp::output{sp::PIPE}, sp::process_group{group}), {}, 100ms);
  auto f = set.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->timed_out);
}

void end_by_destroyed_child_set(const std::vector<std::string>& cmd, int group) {
  sp::ChildSet set;
  set.add(sp::Popen(cmd, sp::output{sp::PIPE}, sp::process_group{group}));
  usleep(100000);  // the child is running when the set goes
}

class EnderTest : public LeakCheckedTest, public ::testing::WithParamInterface<Ender> {};

// A child that joined a group it does not lead is ended alone: the group's
// other members are not its own.
TEST_P(EnderTest, JoinedGroupIsLeftAlone) {
  sp::Popen leader({kProbe, "sleep", "30000"}, sp::process_group{0});
  GetParam().run({kProbe, "sleep", "30000"}, leader.pid());
  EXPECT_THROW(leader.wait(300ms), sp::TimeoutExpired) << "the leader was signalled";
  EXPECT_TRUE(leader.kill());
  EXPECT_EQ(leader.wait(), SIGKILL);
}

// A leader that ignores SIGTERM and leaves its group (a member stays there)
// is killed itself, not only through the group it left.
TEST_P(EnderTest, LeaderThatLeftItsGroupIsKilledToo) {
  auto start = std::chrono::steady_clock::now();
  GetParam().run({kProbe, "hold", "20000", "20000", "leave"}, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the leader ran to its end";
}

INSTANTIATE_TEST_SUITE_P(Enders, EnderTest,
                         ::testing::Values(Ender{"check_output", end_by_check_output},
                                           Ender{"child_set_deadline", end_by_child_set_deadline},
                                           Ender{"destroyed_child_set",
                                                 end_by_destroyed_child_set}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

#ifdef __linux__
// A child that makes its parent its tracer stops at its exec: a stop is not
// an end, so it is still running, and can be killed and reaped.
TEST_F(ControlTest, TracedChildStoppedAtItsExecHasNotEnded) {
  sp::Popen p({kProbe, "traceme", kProbe, "sleep", "30000"});
  EXPECT_THROW(p.wait(300ms), sp::TimeoutExpired);
  EXPECT_EQ(p.poll(), 0);
  EXPECT_FALSE(p.try_wait().has_value());
  EXPECT_FALSE(p.exit_status().has_value());
  EXPECT_TRUE(p.kill());
  EXPECT_EQ(p.wait(), SIGKILL);
  EXPECT_EQ(p.exit_status(), sp::ExitStatus::killed_by(SIGKILL));
}
#endif

// --------------------------------------------------------- limits that overflow

// Limits too long for a deadline are no deadline at all; zero and negative
// ones are "now".
TEST_F(ControlTest, HugeLimitsNeverExpire) {
  using Hours = std::chrono::hours;
  {
    sp::Popen p({kProbe, "sleep", "200"});
    EXPECT_EQ(p.wait(Hours::max()), 0);
  }
  {
    sp::Popen p({kProbe, "sleep", "200"});
    EXPECT_EQ(p.wait(std::chrono::nanoseconds::max()), 0);
  }
  {
    sp::Popen p({kProbe, "say-sleep", "hi", "200"}, sp::output{sp::PIPE});
    EXPECT_EQ(text(p.communicate(std::chrono::seconds::max()).first), "hi");
  }
  {
    sp::Popen p({kProbe, "say-sleep", "hi", "200"}, sp::output{sp::PIPE});
    const double forever = std::numeric_limits<double>::infinity();
    EXPECT_EQ(text(p.communicate(std::chrono::duration<double>(forever)).first), "hi");
  }
  EXPECT_EQ(text(sp::check_output({kProbe, "say-sleep", "hi", "200"}, sp::timeout{Hours::max()})),
            "hi");
  sp::ChildSet set;
  set.add(sp::Popen({kProbe, "say-sleep", "hi", "200"}, sp::output{sp::PIPE}), {}, Hours::max());
  set.add(sp::Popen({kProbe, "sleep", "300"}, sp::output{sp::PIPE}), {}, Hours(24 * 30));
  int ms = set.timeout_ms();
  EXPECT_GT(ms, 0);  // far away, and never -1 ("forever")
  while (auto f = set.next()) EXPECT_FALSE(f->timed_out);
}

TEST_F(ControlTest, ZeroAndNegativeLimitsMeanNow) {
  sp::Popen p({kProbe, "sleep", "30000"});
  EXPECT_THROW(p.wait(0s), sp::TimeoutExpired);
  EXPECT_THROW(p.wait(-1s), sp::TimeoutExpired);
  EXPECT_THROW(p.wait(std::chrono::hours::min()), sp::TimeoutExpired);
  p.kill();
  p.wait();
}

// ------------------------------------------------------------ drain limits

struct DrainCase {
  const char* name;
  std::chrono::nanoseconds drain;
  std::size_t bytes;
};

class DrainTest : public LeakCheckedTest, public ::testing::WithParamInterface<DrainCase> {};

// What the child wrote before it ended is in the pipe already: a drain
// limit never drops it, however short.
TEST_P(DrainTest, KeepsWhatTheChildWroteBeforeItEnded) {
  const DrainCase& c = GetParam();
  for (bool both : {false, true}) {
    std::string n = std::to_string(c.bytes);
    sp::Popen p({kProbe, "write", n.c_str(), both ? n.c_str() : "0"}, sp::output{sp::PIPE},
                sp::error{sp::PIPE}, sp::drain_limit{c.drain});
    auto [out, err] = p.communicate();
    EXPECT_EQ(p.retcode(), 0);
    EXPECT_TRUE(text(out) == pattern(c.bytes, 1)) << out.length << " of " << c.bytes;
    EXPECT_TRUE(text(err) == pattern(both ? c.bytes : 0, 2)) << err.length;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drains, DrainTest,
    ::testing::Values(DrainCase{"zero_60000", std::chrono::nanoseconds(0), 60000},
                      DrainCase{"us20_60000", std::chrono::microseconds(20), 60000},
                      DrainCase{"us100_1MiB", std::chrono::microseconds(100), 1 << 20},
                      DrainCase{"zero_4MiB", std::chrono::nanoseconds(0), 4 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A drain that ends with a line callback still hands over the last line.
TEST_F(ControlTest, DrainEndDeliversTheLastPartialLine) {
  std::vector<std::string> lines;
  sp::Popen p({kProbe, "hold-then", "5000", "a\nb"}, sp::output{sp::PIPE}, sp::drain_limit{0s},
              sp::on_output([&lines](std::string_view l) { lines.emplace_back(l); }, true));
  p.communicate();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "a\n");
  EXPECT_EQ(lines[2], "b");
  testing_support::end_process(std::atoi(lines[0].c_str()));
}

// ------------------------------------------------------------ check_output

TEST_F(ControlTest, CalledProcessErrorCarriesTheCodeAndTheOutput) {
  try {
    sp::check_output({kProbe, "print", "out\n", "err\n", "3"}, sp::error{sp::PIPE});
    FAIL() << "check_output returned";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "Command failed");
    EXPECT_EQ(e.returncode, 3);
    EXPECT_EQ(text(e.output), "out\n");
    EXPECT_EQ(text(e.error), "err\n");
  }
}

}  // namespace
