// The leak fixture on Windows: no C runtime descriptor (the library's own
// are those) and no running child left behind by a test.
#include "leak_check.hpp"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

std::set<int> child_pids() {
  std::set<int> pids;
  if (auto children = children_in_proc()) {
    for (const ChildEntry& child : *children) {
      if (child.state != 'Z') pids.insert(child.pid);
    }
  }
  return pids;
}

void LeakCheckedTest::SetUp() {
  fds_before_ = open_fds();
  children_before_ = child_pids();
}

void LeakCheckedTest::TearDown() {
  EXPECT_EQ(open_fds(), fds_before_) << "the test changed the set of open descriptors";
  for (int pid : child_pids()) {
    if (children_before_.count(pid) != 0) continue;
    ADD_FAILURE() << "child " << pid << " left running";
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h != nullptr) {
      TerminateProcess(h, 1);
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
    }
  }
}

std::string helper(const char* name) {
  return std::string(SUBPROCESS_HELPER_DIR) + "/" + name + ".exe";
}

std::string read_file(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void end_process(int pid) {
  if (pid <= 0) return;
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

void set_env(const std::string& name, const char* value) {
  SetEnvironmentVariableA(name.c_str(), value);
}

TempDir::TempDir() {
  static unsigned counter = 0;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::filesystem::path p = base / ("subprocess-test-" + std::to_string(GetCurrentProcessId()) +
                                      "-" + std::to_string(++counter));
    if (std::filesystem::create_directory(p)) {
      path_ = p.u8string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
}

}  // namespace testing_support
