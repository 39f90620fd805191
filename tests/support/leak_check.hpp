// A fixture that fails a test which leaves a descriptor open or a child
// unreaped that the process did not have before it.
#ifndef SUBPROCESS_TESTS_LEAK_CHECK_HPP
#define SUBPROCESS_TESTS_LEAK_CHECK_HPP

#include <csignal>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "process_table.hpp"

namespace testing_support {

// Pids of children that exist (running or zombie) without reaping them.
std::set<int> child_pids();

class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::set<int> fds_before_;
  std::set<int> children_before_;
};

#if defined(_WIN32) && !defined(SIGKILL)
// Windows names no SIGKILL; the tests name kill() by it, as the library
// does (Popen::kill sends 9).
#define SIGKILL 9
#endif

// How a child that the library ended with `sig` reads: killed by it on
// POSIX; on Windows, which ends a child with TerminateProcess, exit code 1.
inline subprocess::ExitStatus ended_by(int sig) {
#if defined(_WIN32)
  (void)sig;
  return subprocess::ExitStatus::exited_with(1);
#else
  return subprocess::ExitStatus::killed_by(sig);
#endif
}

// Path of a helper program built beside the tests.
std::string helper(const char* name);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Sets a variable of this process's environment, which children inherit;
// removes it for nullptr.
void set_env(const std::string& name, const char* value);

// Ends a process that is not necessarily ours (a grandchild a test left
// holding a pipe), if it still runs.
void end_process(int pid);

// What separates the folders of PATH.
#if defined(_WIN32)
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

// A fresh directory under the temporary directory, removed with its files.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testing_support

#endif
