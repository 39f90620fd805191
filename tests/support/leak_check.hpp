// A fixture that fails a test which leaves a descriptor open or a child
// unreaped that the process did not have before it.
#ifndef SUBPROCESS_TESTS_LEAK_CHECK_HPP
#define SUBPROCESS_TESTS_LEAK_CHECK_HPP

#include <set>
#include <string>

#include <gtest/gtest.h>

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

// Path of a helper program built beside the tests.
std::string helper(const char* name);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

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
