// The attributes a child is started with, seen from inside it, each
// failure's report, the signal a child gets when its parent ends, and what
// a child used.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "config.h"
#include "leak_check.hpp"
#include "process_table.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;
using testing_support::LeakCheckedTest;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

// The probe as every user can run it: a copy in a folder of the test's own
// (the build folder may sit in a home no other user can enter).
class AttributesTest : public LeakCheckedTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    chmod(dir_->path().c_str(), 0755);
    probe_ = dir_->file("probe");
    std::ifstream from(kProbe, std::ios::binary);
    std::ofstream to(probe_, std::ios::binary);
    to << from.rdbuf();
    to.close();
    chmod(probe_.c_str(), 0755);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testing_support::TempDir* dir_;
  static std::string probe_;
};
testing_support::TempDir* AttributesTest::dir_ = nullptr;
std::string AttributesTest::probe_;

// The probe's line that starts with `key`, or "" when there is none.
std::string line_of(const std::string& out, const std::string& key) {
  std::size_t at = out.find(key + " ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

struct Seen {
  const char* name;
  std::function<sp::Command()> command;
  std::string expected;  // the probe's line
  bool needs_root;
};

rlim_t hard_files() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_max;
}

// The name of uid 65534 and the groups the group database gives it, as the
// probe prints them (sorted, as the kernel keeps them).
std::string nobody_name() {
  passwd* pw = getpwuid(65534);
  return pw != nullptr ? pw->pw_name : "nobody";
}

std::string nobody_groups() {
  passwd* pw = getpwuid(65534);
  if (pw == nullptr) return "";
  gid_t list[64];
  int n = 64;
  if (getgrouplist(pw->pw_name, pw->pw_gid, list, &n) == -1) return "?";
  std::sort(list, list + n);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + std::to_string(list[i]);
  return out;
}

int nicer_than_ours() {
  errno = 0;
  int ours = getpriority(PRIO_PROCESS, 0);
  return ours + 3 > 19 ? 19 : ours + 3;
}

TEST_F(AttributesTest, EachIsSeenFromInsideTheChild) {
  const char* const kProbe = probe_.c_str();  // NOLINT: the reachable copy, for every case
  const std::vector<Seen> cases = {
      {"mask",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::file_mode_mask{077});
       },
       "umask 077", false},
      {"no mask",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::file_mode_mask{0});
       },
       "umask 000", false},
      {"limit",
       [kProbe] {
         return sp::Command({kProbe, "attrs"})
             .with(sp::resource_limit{RLIMIT_NOFILE, 64, 128},
                   sp::resource_limit{RLIMIT_NOFILE, 64, hard_files()});  // the later one holds
       },
       "nofile 64 " + std::to_string(hard_files()), false},
      {"niceness",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::niceness{nicer_than_ours()});
       },
       "nice " + std::to_string(nicer_than_ours()), false},
      {"no extra groups",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::extra_groups{});
       },
       "groups ", true},
      {"extra groups",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::extra_groups{65534, 5});
       },
       "groups 5,65534", true},
      {"group",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::group{65534});
       },
       "gid 65534", true},
      {"user and group by number",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::group{65534}, sp::user{65534});
       },
       "uid 65534", true},
      {"user by name",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::user{std::string("root")});
       },
       "uid 0", true},
      // The caller's supplementary groups are never the child's once it
      // changes user or group: the user's own, or none besides the group.
      {"user and group: the user's groups",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::user{65534}, sp::group{65534});
       },
       "groups " + nobody_groups(), true},
      {"user by name alone: the user's groups",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::user{std::string(nobody_name())});
       },
       "groups " + nobody_groups(), true},
      {"group alone: no other group",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::group{65534});
       },
       "groups 65534", true},
      {"extra groups win over the user's",
       [kProbe] {
         return sp::Command({kProbe, "attrs"}).with(sp::user{65534}, sp::extra_groups{5});
       },
       "groups 5", true},
  };
  for (const Seen& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    sp::CompletedProcess r = sp::run(c.command(), sp::capture{}, sp::check{});
    std::string key = c.expected.substr(0, c.expected.find(' '));
    EXPECT_EQ(line_of(r.output.str(), key), c.expected) << r.output.str();
  }
}

// A refused step is the start's error, named after its call; a name that
// names nobody is refused before anything starts.
TEST_F(AttributesTest, EachFailureIsTheStartsReport) {
  try {
    sp::Popen p({kProbe, "attrs"}, sp::resource_limit{RLIMIT_NOFILE, 100, 50});
    ADD_FAILURE() << "the start did not fail";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(e.failed_call, "setrlimit");
    EXPECT_EQ(e.error_number, EINVAL);
    EXPECT_NE(std::string(e.what()).find("setrlimit failed : "), std::string::npos) << e.what();
  }
  EXPECT_THROW(sp::Popen({kProbe, "attrs"}, sp::user{std::string("no-such-user-here")}),
               std::invalid_argument);
  EXPECT_THROW(sp::Popen({kProbe, "attrs"}, sp::group{std::string("no-such-group-here")}),
               std::invalid_argument);
}

// Without the privilege to change user, the child says so: run in a forked
// process of the test that has dropped its own privileges first.
TEST_F(AttributesTest, ChangingUserWithoutPrivilegeIsReported) {
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    try {
      sp::Popen p({kProbe, "attrs"}, sp::user{0});
      _exit(11);
    } catch (const sp::CalledProcessError& e) {
      _exit(e.failed_call == "setuid" && e.error_number == EPERM ? 0 : 12);
    } catch (...) {
      _exit(13);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child of a process that ends gets its death signal; where the system
// has none the option is refused at the start.
TEST_F(AttributesTest, DeathSignalWhenTheParentEnds) {
#if SUBPROCESS_HAVE_PDEATHSIG
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t middle = fork();
  ASSERT_NE(middle, -1);
  if (middle == 0) {
    close(report[0]);
    sp::Popen p({kProbe, "sleep", "30000"}, sp::death_signal{SIGKILL});
    int child = p.pid();
    if (write(report[1], &child, sizeof child) != static_cast<ssize_t>(sizeof child)) _exit(1);
    _exit(0);  // the child is left running, for the kernel to signal
  }
  close(report[1]);
  int child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  ASSERT_GT(child, 1);
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!testing_support::has_ended(child) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  bool gone = testing_support::has_ended(child);
  if (!gone) kill(child, SIGKILL);
  EXPECT_TRUE(gone);
#else
  try {
    sp::Popen p({kProbe, "sleep", "0"}, sp::death_signal{SIGKILL});
    ADD_FAILURE() << "death_signal was not refused";
  } catch (const sp::OSError& e) {
    EXPECT_EQ(e.error_number, ENOSYS);
  }
#endif
}

// A child that burns about 200 ms of CPU and touches 50 MiB, reaped by
// wait, by run and by a ChildSet: each reap reports what it used.
TEST_F(AttributesTest, UsageOfABusyChild) {
  auto plausible = [](const std::optional<sp::ResourceUsage>& u) {
    ASSERT_TRUE(u.has_value());
    auto cpu = u->user_time + u->system_time;
    EXPECT_GE(cpu, 150ms);
    EXPECT_LT(cpu, 5s);
    EXPECT_GE(u->peak_resident_bytes, std::uint64_t{45} << 20);
    EXPECT_LT(u->peak_resident_bytes, std::uint64_t{1} << 30);
  };
  const std::vector<std::string> burn = {kProbe, "burn", "200", "50"};
  {
    sp::Popen p(burn);
    EXPECT_FALSE(p.resource_usage().has_value());  // not reaped yet
    EXPECT_EQ(p.wait(), 0);
    plausible(p.resource_usage());
  }
  plausible(sp::run(burn).usage);
  sp::ChildSet set;
  set.add(sp::Popen(burn));
  auto f = set.next();
  ASSERT_TRUE(f.has_value());
  plausible(f->usage);
}

}  // namespace
