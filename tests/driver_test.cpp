// The driver end to end, in a directory of its own.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"

namespace sp = subprocess;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

struct DriverRun {
  std::string out, err;
  int status;
};

class DriverTest : public testing_support::LeakCheckedTest {
 protected:
  DriverTest() {
    // An echo that leaves a mark, found first in PATH, shows whether the
    // driver ran "echo Hello".
    std::ofstream(dir.file("echo"))
        << "#!/bin/sh\ntouch '" << dir.file("echo-ran") << "'\nexec /bin/echo \"$@\"\n";
    chmod(dir.file("echo").c_str(), 0755);
  }

  void write_script(const std::string& body, mode_t mode) {
    std::ofstream(dir.file("script.sh")) << "#!/bin/sh\n" << body << "\n";
    chmod(dir.file("script.sh").c_str(), mode);
  }

  DriverRun run_driver() {
    std::string path = dir.path() + ":" + getenv("PATH");
    sp::Popen p({SUBPROCESS_DRIVER}, sp::output{sp::PIPE}, sp::error{sp::PIPE}, sp::cwd{dir.path()},
                sp::environment{{{"PATH", path}}});
    auto res = p.communicate();
    return {std::string(res.first.bytes.data(), res.first.length),
            std::string(res.second.bytes.data(), res.second.length), p.retcode()};
  }

  // The script runs in the background; wait (generously) for its lines.
  std::string wait_for_lines(int lines) {
    std::string content;
    for (int i = 0; i < 1000; ++i) {
      content = read_file(dir.file("out.txt"));
      if (std::count(content.begin(), content.end(), '\n') >= lines) break;
      usleep(10000);
    }
    return content;
  }

  TempDir dir;
};

TEST_F(DriverTest, PrintsTheCaptureAndAppendsTheScriptsOutput) {
  write_script("echo script-line", 0755);
  DriverRun first = run_driver();
  EXPECT_EQ(first.out, "Hello\n :: 6\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(wait_for_lines(1), "script-line\n");
  DriverRun second = run_driver();
  EXPECT_EQ(second.out, "Hello\n :: 6\n");
  EXPECT_EQ(wait_for_lines(2), "script-line\nscript-line\n");
}

TEST_F(DriverTest, ScriptThatCannotStartStopsTheDriver) {
  struct Case {
    bool present;
    const char* message;
  };
  for (Case c : {Case{false, "execve failed : No such file or directory\n"},
                 Case{true, "execve failed : Permission denied\n"}}) {
    if (c.present) write_script("echo never", 0644);
    DriverRun r = run_driver();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_NE(access(dir.file("echo-ran").c_str(), F_OK), 0) << "echo Hello ran";
  }
}

}  // namespace
