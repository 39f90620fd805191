#include "leak_check.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

std::set<int> child_pids() {
  std::set<int> pids;
  // Children are found without reaping them: waitid with WNOWAIT reports one
  // exited child at a time, so the rest are found through /proc where it
  // exists and through the exited ones elsewhere.
  if (auto children = children_in_proc()) {
    for (const ChildEntry& child : *children) pids.insert(child.pid);
    return pids;
  }
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
    pids.insert(info.si_pid);
  }
  return pids;
}

void LeakCheckedTest::SetUp() {
  fds_before_ = open_fds();
  children_before_ = child_pids();
}

void LeakCheckedTest::TearDown() {
  EXPECT_EQ(open_fds(), fds_before_) << "the test changed the set of open descriptors";
  std::set<int> children = child_pids();
  for (int pid : children) {
    if (children_before_.count(pid) == 0) {
      ADD_FAILURE() << "child " << pid << " left unreaped";
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

std::string helper(const char* name) { return std::string(SUBPROCESS_HELPER_DIR) + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void end_process(int pid) {
  if (pid > 1) ::kill(pid, SIGKILL);  // never 0 or -1, which name a whole group
}

void set_env(const std::string& name, const char* value) {
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);  // NOLINT(concurrency-mt-unsafe): the tests' own thread
  } else {
    unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/subprocess-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace testing_support
