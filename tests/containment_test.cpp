// A contained child's tree: nothing escapes a deadline, the tree is waited
// for as a whole, the cgroup goes with it, and where no cgroup can be made
// the start says so (or falls back to a process group).
#include <cerrno>
#include <chrono>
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

// The cgroups this process made that are still there (their names start
// with "subprocess-<our pid>-"), under the caller's own cgroup.
std::vector<std::string> our_cgroups() {
  std::string mount;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root;
    fields >> id >> parent >> dev >> root >> mount;
    break;
  }
  std::string own;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.compare(0, 3, "0::") == 0) own = line.substr(3);
  }
  std::vector<std::string> found;
  if (mount.empty()) return found;
  DIR* dir = opendir((mount + (own == "/" ? "" : own)).c_str());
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
  auto check = [](const std::string& out, std::chrono::steady_clock::time_point start) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::vector<int> pids = pids_in(out);
    ASSERT_EQ(pids.size(), 1u) << out;
    EXPECT_TRUE(testing_support::has_ended(pids[0])) << pids[0] << " survived";
  };
  const sp::Command contained =
      sp::Command(cmd).with(sp::output{sp::PIPE}, sp::contain{}, sp::timeout{300ms});
  {
    SCOPED_TRACE("run");
    auto start = std::chrono::steady_clock::now();
    try {
      sp::run(contained);
      ADD_FAILURE() << "no timeout";
    } catch (const sp::TimeoutExpired& e) {
      check(text(e.output), start);
    }
  }
  {
    SCOPED_TRACE("Pool");
    auto start = std::chrono::steady_clock::now();
    sp::Pool pool(std::vector<sp::Command>{contained}, 1);
    auto f = pool.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->timed_out);
    check(text(f->output), start);
  }
  {
    SCOPED_TRACE("Pipeline");
    auto start = std::chrono::steady_clock::now();
    std::vector<sp::Popen> stages;
    stages.emplace_back(contained, sp::defer_spawn{true});
    sp::Pipeline pipeline(std::move(stages));
    sp::PipelineResult r = pipeline.communicate();
    check(text(r.output), start);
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

}  // namespace
