// A contained child's tree: nothing escapes a deadline, the tree is waited
// for as a whole, the cgroup goes with it, and where no cgroup can be made
// the start says so (or falls back to a process group).
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "process_table.hpp"
#include "text.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;
using testing_support::LeakCheckedTest;
using testing_support::TempDir;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

// Where the cgroup v2 hierarchy is mounted (empty: nowhere).
std::string cgroup_mount() {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, mount;
    fields >> id >> parent >> dev >> root >> mount;
    return mount;
  }
  return "";
}

// The caller's own cgroup's directory in the v2 hierarchy (empty: none).
std::string own_cgroup_dir() {
  const std::string mount = cgroup_mount();
  std::string own;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.compare(0, 3, "0::") == 0) own = line.substr(3);
  }
  if (mount.empty()) return "";
  return mount + (own == "/" ? "" : own);
}

// The cgroups this process made that are still there (their names start
// with "subprocess-<our pid>-"), under the caller's own cgroup.
std::vector<std::string> our_cgroups() {
  std::vector<std::string> found;
  const std::string own = own_cgroup_dir();
  if (own.empty()) return found;
  DIR* dir = opendir(own.c_str());
  if (dir == nullptr) return found;
  const std::string prefix = "subprocess-" + std::to_string(getpid()) + "-";
  while (const dirent* e = readdir(dir)) {
    if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) found.push_back(e->d_name);
  }
  closedir(dir);
  return found;
}

// The pids a script printed, one per line.
std::vector<int> pids_in(const std::string& out) {
  std::vector<int> pids;
  std::istringstream in(out);
  for (int pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The one pid `out` holds has ended within `landing` (a SIGKILL sent as a
// call returns lands a moment later), and the call took less than 5 s.
void expect_ended(const std::string& out, std::chrono::steady_clock::time_point start,
                  std::chrono::milliseconds landing = 0ms) {
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::vector<int> pids = pids_in(out);
  ASSERT_EQ(pids.size(), 1u) << out;
  for (auto waited = 0ms; waited < landing && !testing_support::has_ended(pids[0]);
       waited += 10ms) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(testing_support::has_ended(pids[0])) << pids[0] << " survived";
}

// The ways a Command with a deadline is run to its end.
enum class Way { run, child_set, pool, pipeline };

const char* name_of(Way w) {
  switch (w) {
    case Way::run:
      return "run";
    case Way::child_set:
      return "ChildSet";
    case Way::pool:
      return "Pool";
    case Way::pipeline:
      return "Pipeline";
  }
  return "?";
}

// Runs `cmd`, whose deadline passes, to its end `way`: what it wrote on its
// piped output by then. A driver that reports the deadline must report it.
std::string past_its_deadline(const sp::Command& cmd, Way way) {
  if (way == Way::run) {
    try {
      sp::run(cmd);
      ADD_FAILURE() << "no timeout";
    } catch (const sp::TimeoutExpired& e) {
      return text(e.output);
    }
    return "";
  }
  if (way == Way::pipeline) {
    std::vector<sp::Popen> stages;
    stages.emplace_back(cmd, sp::defer_spawn{true});
    sp::Pipeline pipeline(std::move(stages));
    return text(pipeline.communicate().output);
  }
  std::optional<sp::Finished> f;
  if (way == Way::pool) {
    sp::Pool pool(std::vector<sp::Command>{cmd}, 1);
    f = pool.next();
  } else {
    sp::ChildSet set;
    set.add(sp::Popen(cmd), "");
    f = set.next();
  }
  if (!f) {
    ADD_FAILURE() << "no result";
    return "";
  }
  EXPECT_TRUE(f->timed_out);
  return text(f->output);
}

constexpr Way kEveryWay[] = {Way::run, Way::child_set, Way::pool, Way::pipeline};

class ContainmentTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    try {
      sp::Popen probe({"true"}, sp::contain{});
      probe.wait();
    } catch (const sp::OSError& e) {
      GTEST_SKIP() << "no cgroup can be made here: " << e.what();
    }
  }
  void TearDown() override {
    EXPECT_TRUE(our_cgroups().empty()) << "a cgroup was left behind";
    LeakCheckedTest::TearDown();
  }
};

// Children that escape a process group (setsid, a double fork) and one that
// ignores SIGTERM are all ended by a contained deadline, under each driver
// that has one, and their cgroup is gone afterwards.
TEST_F(ContainmentTest, NothingOutlivesADeadline) {
  // Each line is a pid; every process sleeps 30 s unless ended.
  const std::string script =
      "setsid sh -c 'echo $$; exec sleep 30' & "
      "(sh -c 'echo $$; trap \"\" TERM; exec sleep 30' &) ; "
      "trap '' TERM; echo $$; sleep 30";
  auto check_gone = [](const std::string& out) {
    std::vector<int> pids = pids_in(out);
    EXPECT_EQ(pids.size(), 3u) << out;
    for (int pid : pids) EXPECT_TRUE(testing_support::has_ended(pid)) << pid << " survived";
  };
  {
    SCOPED_TRACE("check_output");
    auto start = std::chrono::steady_clock::now();
    try {
      sp::check_output({"sh", "-c", script.c_str()}, sp::contain{}, sp::timeout{300ms});
      ADD_FAILURE() << "no timeout";
    } catch (const sp::TimeoutExpired& e) {
      check_gone(text(e.output));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    SCOPED_TRACE("ChildSet");
    sp::ChildSet set;
    set.add(sp::Popen({"sh", "-c", script}, sp::output{sp::PIPE}, sp::contain{}), "", 300ms);
    auto f = set.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->timed_out);
    check_gone(text(f->output));
  }
}

// A daemon that holds the child's output ends with a contained deadline
// under every way of running a child, so none of them waits for it.
TEST_F(ContainmentTest, EveryDriverEndsTheWholeTree) {
  const std::vector<std::string> cmd = {"sh", "-c",
                                        "setsid sh -c 'echo $$; exec sleep 30' & sleep 30"};
  const sp::Command contained =
      sp::Command(cmd).with(sp::output{sp::PIPE}, sp::contain{}, sp::timeout{300ms});
  for (Way way : {Way::run, Way::pool, Way::pipeline}) {
    SCOPED_TRACE(name_of(way));
    auto start = std::chrono::steady_clock::now();
    expect_ended(past_its_deadline(contained, way), start);
  }
}

// The tree is waited for as a whole, with or without a deadline; a tree
// still running past the deadline is left as it was.
TEST_F(ContainmentTest, WaitingForTheWholeTree) {
  sp::Popen p({"sh", "-c", "sleep 0.3 & exit 0"}, sp::contain{});
  EXPECT_TRUE(p.contained());
  EXPECT_EQ(p.wait(), 0);  // the child is done; the tree is not
  auto start = std::chrono::steady_clock::now();
  p.wait_tree(10s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  sp::Popen q({"sh", "-c", "sleep 30 & exit 0"}, sp::contain{});
  EXPECT_THROW(q.wait_tree(100ms), sp::TimeoutExpired);
  EXPECT_TRUE(q.send_signal_to_tree(SIGKILL));
  q.wait_tree();
  EXPECT_FALSE(q.send_signal_to_tree(SIGKILL));  // nothing left to get it
}

// A contained Popen destroyed while its tree runs takes the tree with it.
TEST_F(ContainmentTest, TheTreeGoesWithItsPopen) {
  std::vector<int> pids;
  {
    sp::Popen p({"sh", "-c", "setsid sh -c 'echo $$; exec sleep 30' & echo $$; sleep 30"},
                sp::output{sp::PIPE}, sp::contain{});
    char line[64];
    while (pids.size() < 2 && std::fgets(line, sizeof line, p.output()) != nullptr) {
      pids.push_back(std::atoi(line));
    }
  }
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(testing_support::has_ended(pid)) << pid << " survived";
}

// What the tree used as a whole, from its cgroup, also once it is removed.
TEST_F(ContainmentTest, WhatTheTreeUsed) {
  sp::Popen p(
      {"sh", "-c",
       std::string("\"") + kProbe + "\" burn 200 10 & \"" + kProbe + "\" burn 100 10; wait"},
      sp::contain{});
  EXPECT_TRUE(p.tree_usage().has_value());  // live while it runs
  p.wait_tree();
  std::optional<sp::TreeUsage> u = p.tree_usage();
  ASSERT_TRUE(u.has_value());
  EXPECT_GE(u->cpu_time, 250ms);  // both burners
  EXPECT_LT(u->cpu_time, 10s);
  EXPECT_GE(u->user_time + u->system_time, 200ms);
  if (u->peak_memory_bytes) {
    EXPECT_GE(*u->peak_memory_bytes, std::uint64_t{10} << 20);
  }
  sp::Popen plain({"true"});
  EXPECT_FALSE(plain.tree_usage().has_value());
  plain.wait();
}

// A limit needs its controller: where the parent cgroup does not enable it
// the start says so (fall_back or not); where it does, the child runs
// under it.
TEST_F(ContainmentTest, LimitsNeedTheirController) {
  sp::contain limited;
  limited.fall_back = true;
  limited.pids_max = 64;
  try {
    sp::Popen p({"true"}, limited);
    EXPECT_TRUE(p.contained());
    EXPECT_EQ(p.wait(), 0);
  } catch (const sp::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("the pids controller is not enabled"), std::string::npos)
        << e.what();
  }
}

// A child that moves itself out of its cgroup (as a service manager's
// scope moves a process) is still the tree's: every driver and every
// clean-up end it at once, not when it ends by itself.
TEST_F(ContainmentTest, AChildThatLeavesItsCgroupIsStillEnded) {
  const std::string leave =
      "echo $$ > '" + own_cgroup_dir() + "/cgroup.procs' && echo $$ && exec sleep 30";
  const std::vector<std::string> cmd = {"sh", "-c", leave};
  {
    SCOPED_TRACE("check_output");
    auto start = std::chrono::steady_clock::now();
    try {
      sp::check_output(cmd, sp::contain{}, sp::timeout{300ms});
      ADD_FAILURE() << "no timeout";
    } catch (const sp::TimeoutExpired& e) {
      expect_ended(text(e.output), start);
    }
  }
  for (Way way : kEveryWay) {
    SCOPED_TRACE(name_of(way));
    auto start = std::chrono::steady_clock::now();
    expect_ended(
        past_its_deadline(
            sp::Command(cmd).with(sp::output{sp::PIPE}, sp::contain{}, sp::timeout{300ms}), way),
        start);
  }
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "send_signal_to_tree" : "~Popen");
    auto start = std::chrono::steady_clock::now();
    std::string out;
    {
      sp::Popen p(cmd, sp::output{sp::PIPE}, sp::contain{});
      char line[64];
      if (std::fgets(line, sizeof line, p.output()) != nullptr) out = line;
      if (by_signal) {
        EXPECT_TRUE(p.send_signal_to_tree(SIGKILL));
        p.wait_tree(5s);
      }
    }
    expect_ended(out, start);
  }
}

// A tree that nests cgroups of its own (its own contain{}, or an empty one
// it made and left) is signalled in every one of them, and removed deepest
// first once it has ended: TearDown finds no cgroup left.
TEST_F(ContainmentTest, NestedCgroupsAreSignalledAndRemoved) {
  TempDir dir;
  const std::string cg =
      "cg=$(grep -m1 ' - cgroup2 ' /proc/self/mountinfo | cut -d' ' -f5)"
      "$(sed -n 's/^0:://p' /proc/self/cgroup); ";
  {
    SCOPED_TRACE("an empty nested cgroup");
    sp::Popen p({"sh", "-c", cg + "mkdir \"$cg/left-empty\""}, sp::contain{});
    p.wait_tree(10s);
  }
  {
    SCOPED_TRACE("a process in a nested cgroup gets SIGTERM");
    const std::string script =
        cg +
        "mkdir \"$cg/inner\" && sh -c 'echo $$ > \"$1/inner/cgroup.procs\"; "
        "trap \"echo term > $2; exit 0\" TERM; echo ready; while :; do sleep 0.01; done' "
        "sh \"$cg\" '" +
        dir.file("inner") + "'; wait";
    sp::Popen p({"sh", "-c", script}, sp::output{sp::PIPE}, sp::contain{});
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, p.output()), nullptr);
    EXPECT_TRUE(p.send_signal_to_tree(SIGTERM));
    p.wait_tree(10s);
    EXPECT_EQ(testing_support::read_file(dir.file("inner")), "term\n");
  }
  {
    SCOPED_TRACE("the child's own contain{}, ended by a deadline");
    const std::string script =
        cg +
        "mkdir \"$cg/sub\" && sh -c 'echo $$ > \"$1/sub/cgroup.procs\"; exec sleep 30' "
        "sh \"$cg\" & exec sleep 30";
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(sp::check_output({"sh", "-c", script}, sp::contain{}, sp::timeout{300ms}),
                 sp::TimeoutExpired);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Every driver gives a contained tree the same grace after a deadline: a
// grandchild that writes a file 100 ms after SIGTERM has written it before
// SIGKILL (a ChildSet and a Pool once let the Popen's destructor kill the
// tree at once).
TEST_F(ContainmentTest, EveryDriverGivesTheTreeItsGrace) {
  TempDir dir;
  const std::string script =
      "sh -c 'trap \"sleep 0.1; echo done > $0; exit 0\" TERM; echo ready; "
      "while :; do sleep 0.01; done' '" +
      dir.file("grace") + "' & exec sleep 30";
  const sp::Command cmd = sp::Command({"sh", "-c", script}).with(sp::contain{}, sp::timeout{500ms});
  for (Way way : kEveryWay) {
    SCOPED_TRACE(name_of(way));
    std::remove(dir.file("grace").c_str());
    past_its_deadline(cmd, way);
    EXPECT_EQ(testing_support::read_file(dir.file("grace")), "done\n");
  }
}

// send_signal_to_tree on a contained tree says true only when a process got
// the signal, and refuses a signal the system does not have as the
// uncontained path does; a share of processors that is not a positive
// number is refused.
TEST_F(ContainmentTest, SignalsAndLimitsAreChecked) {
  sp::Popen p({"sh", "-c", "sleep 30 & exec sleep 30"}, sp::contain{});
  EXPECT_THROW(p.send_signal_to_tree(999), sp::OSError);
  EXPECT_TRUE(p.send_signal_to_tree(SIGKILL));
  p.wait_tree(10s);
  EXPECT_FALSE(p.send_signal_to_tree(SIGTERM));
  EXPECT_FALSE(p.send_signal_to_tree(SIGKILL));
  for (double share : {-1.0, 0.0, std::nan(""), HUGE_VAL}) {
    sp::contain c;
    c.cpu_max = share;
    EXPECT_THROW(sp::Popen({"true"}, c), std::invalid_argument) << share;
  }
}

// A name another caller sharing the pid took (a sibling pid namespace, the
// leftover of a killed caller) is never this start's: it gets its own
// cgroup, with or without fall_back.
TEST_F(ContainmentTest, NamesOfOthersAreNotTaken) {
  const std::string own = own_cgroup_dir();
  std::vector<std::string> planted;
  for (int n = 0; n < 200; ++n) {
    std::string d = own + "/subprocess-" + std::to_string(getpid()) + "-" + std::to_string(n);
    if (mkdir(d.c_str(), 0755) == 0) planted.push_back(d);
  }
  for (bool fall_back : {false, true}) {
    sp::contain c;
    c.fall_back = fall_back;
    sp::Popen p({"true"}, c);
    EXPECT_TRUE(p.contained());
    p.wait_tree();
  }
  for (const std::string& d : planted) rmdir(d.c_str());
}

// A contained Popen whose tree its caller may no longer signal (started as
// root, then the caller dropped to another user, as daemons do) gives up
// within its bound and leaves the tree, as an uncontained Popen leaves its
// child; it does not wait for the tree's own end.
TEST_F(ContainmentTest, ATreeThatCannotBeSignalledIsGivenUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to drop to another user";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    close(report[0]);
    alarm(20);
    std::optional<sp::Popen> p;
    p.emplace(std::vector<std::string>{"sleep", "30"}, sp::contain{});
    int child = p->pid();
    if (write(report[1], &child, sizeof child) != sizeof child) _exit(3);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
    auto start = std::chrono::steady_clock::now();
    p.reset();
    long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    if (write(report[1], &took, sizeof took) != sizeof took) _exit(3);
    _exit(0);
  }
  close(report[1]);
  int child = -1;
  long took = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ASSERT_EQ(read(report[0], &took, sizeof took), static_cast<ssize_t>(sizeof took));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 5000) << "the destructor waited for the tree";
  // What the given-up Popen left: its sleep and its cgroup, ended here.
  std::string cgroup;
  std::ifstream where("/proc/" + std::to_string(child) + "/cgroup");
  for (std::string line; std::getline(where, line);) {
    if (line.compare(0, 3, "0::") == 0) cgroup = line.substr(3);
  }
  kill(child, SIGKILL);
  for (int i = 0; i < 200 && !testing_support::has_ended(child); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (!cgroup.empty()) rmdir((cgroup_mount() + cgroup).c_str());
}

// Where no cgroup can be made (here: a directory that is not a cgroup) the
// start says why, or with fall_back the child leads a process group.
class UncontainedTest : public LeakCheckedTest {};

TEST_F(UncontainedTest, TheStartSaysWhyOrFallsBack) {
  TempDir dir;
  try {
    sp::Popen p({"true"}, sp::contain{false, dir.path()});
    ADD_FAILURE() << "a cgroup was made in a plain directory";
  } catch (const sp::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("contain: "), std::string::npos) << e.what();
  }
  sp::Popen p({kProbe, "sleep", "0"}, sp::contain{true, dir.path()});
  EXPECT_FALSE(p.contained());
  EXPECT_TRUE(p.send_signal_to_group(0));  // it leads a group of its own
  EXPECT_EQ(p.wait(), 0);
}

// A command in a group of its own leaves nothing of the group running
// after a deadline: a member that ignores SIGTERM and holds the pipe gets
// SIGKILL at the end of the grace although its leader ended at SIGTERM,
// under every driver (run stands for check_output: the same exchange).
TEST_F(UncontainedTest, ADeadlineEndsTheGroupAfterItsLeader) {
  const sp::Command cmd =
      sp::Command({"sh", "-c", "(trap '' TERM; exec sleep 30) & echo $!; exec sleep 30"})
          .with(sp::output{sp::PIPE}, sp::process_group{0}, sp::timeout{300ms});
  for (Way way : kEveryWay) {
    SCOPED_TRACE(name_of(way));
    auto start = std::chrono::steady_clock::now();
    expect_ended(past_its_deadline(cmd, way), start, 2000ms);
  }
}

}  // namespace
