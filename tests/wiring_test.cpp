// Wiring a child: the null device, the caller's descriptors at chosen
// numbers, the environment it gets, and closing its input early.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "text.hpp"

namespace sp = subprocess;
using testing_support::identity;
using testing_support::LeakCheckedTest;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class WiringTest : public LeakCheckedTest {};

// ----------------------------------------------------------- stream kinds

// One kind of stream on one standard stream: `run` starts the probe wired
// that way and returns what arrived where the row looks.
struct StreamKind {
  const char* name;
  std::string (*run)(const TempDir& dir);
  const char* expected;
};

class StreamKindTest : public LeakCheckedTest, public ::testing::WithParamInterface<StreamKind> {};

TEST_P(StreamKindTest, BytesGoWhereTheOptionSays) {
  TempDir dir;
  EXPECT_EQ(GetParam().run(dir), GetParam().expected);
}

// A pipe of the test's own whose write end an option takes over.
std::pair<int, int> own_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {fds[0], fds[1]};
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamKindTest,
    ::testing::Values(
        StreamKind{"input_pipe",
                   [](const TempDir&) {
                     sp::Popen p({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
                     return text(p.communicate("piped").first);
                   },
                   "piped"},
        StreamKind{"input_file",
                   [](const TempDir& dir) {
                     std::ofstream(dir.file("in")) << "from a file";
                     sp::Popen p({kProbe, "cat"}, sp::input{dir.file("in")}, sp::output{sp::PIPE});
                     return text(p.communicate().first);
                   },
                   "from a file"},
        StreamKind{"input_null",
                   [](const TempDir&) {
                     sp::Popen p({kProbe, "count"}, sp::input{sp::DEVNULL}, sp::output{sp::PIPE});
                     return text(p.communicate().first);
                   },
                   "0\n"},
        StreamKind{"output_file",
                   [](const TempDir& dir) {
                     sp::Popen p({kProbe, "write", "5", "0"}, sp::output{dir.file("out")});
                     p.wait();
                     return std::to_string(read_file(dir.file("out")).size());
                   },
                   "5"},
        StreamKind{"output_null",
                   [](const TempDir&) {
                     sp::Popen p({kProbe, "ids", "1"}, sp::output{sp::DEVNULL});
                     p.wait();
                     return std::to_string(p.retcode());
                   },
                   "0"},
        StreamKind{"output_to_a_descriptor_of_the_caller",
                   [](const TempDir&) {
                     auto [r, w] = own_pipe();
                     sp::output out;
                     out.write_fd = w;  // the Popen owns it from here
                     sp::Popen p({kProbe, "write", "7", "0"}, std::move(out));
                     p.wait();
                     return std::to_string(read_all(r).size());
                   },
                   "7"},
        StreamKind{"error_pipe",
                   [](const TempDir&) {
                     sp::Popen p({kProbe, "stderr", "oops"}, sp::error{sp::PIPE});
                     return text(p.communicate().second);
                   },
                   "oops\n"},
        StreamKind{
            "error_null",
            [](const TempDir&) {
              sp::Popen p({kProbe, "stderr", "lost"}, sp::output{sp::PIPE}, sp::error{sp::DEVNULL});
              auto res = p.communicate();
              return text(res.first) + "|" + text(res.second);
            },
            "|"},
        StreamKind{
            "error_follows_output",
            [](const TempDir&) {
              sp::Popen p({kProbe, "write", "3", "4"}, sp::output{sp::PIPE}, sp::error{true});
              return std::to_string(p.communicate().first.length);
            },
            "7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WiringTest, NullDeviceIsReadOnlyForInputAndWriteOnlyElsewhere) {
  sp::input in{sp::DEVNULL};
  sp::output out{sp::DEVNULL};
  sp::error err{sp::DEVNULL};
  EXPECT_EQ(fcntl(in.read_fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(fcntl(out.write_fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(fcntl(err.write_fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_NE(fcntl(in.read_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(identity(out.write_fd), identity(in.read_fd));
}

// --------------------------------------------------------- chosen numbers

// Descriptors of the caller at 3, 4 and 5 survive close_fds{true}; nothing
// else does, and the caller still has its own.
TEST_F(WiringTest, PassedDescriptorsSurviveCloseFdsAndNothingElseDoes) {
  TempDir dir;
  int files[3];
  for (int i = 0; i < 3; ++i) {
    files[i] = open(dir.file("f" + std::to_string(i)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_NE(files[i], -1);
  }
  int stray = open("/dev/null", O_RDONLY);  // inheritable, not passed
  sp::Popen p({kProbe, "fds"}, sp::output{sp::PIPE}, sp::close_fds{true}, sp::pass_fd{3, files[0]},
              sp::pass_fd{4, files[1]}, sp::pass_fd{5, files[2]});
  EXPECT_EQ(text(p.communicate().first), "0 1 2 3 4 5 \n");
  sp::Popen q({kProbe, "ids", "3", "4", "5"}, sp::output{sp::PIPE}, sp::close_fds{true},
              sp::pass_fd{3, files[0]}, sp::pass_fd{4, files[1]}, sp::pass_fd{5, files[2]});
  EXPECT_EQ(text(q.communicate().first),
            identity(files[0]) + "\n" + identity(files[1]) + "\n" + identity(files[2]) + "\n");
  for (int fd : files) {
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the library closed a descriptor of the caller";
    close(fd);
  }
  close(stray);
}

// A source that sits on another target's number is moved out of the way
// first: two descriptors swapped, and one on the number of the library's own
// output pipe.
TEST_F(WiringTest, ChosenNumbersThatCollideWithSources) {
  TempDir dir;
  int a = open(dir.file("a").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  int b = open(dir.file("b").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string ids = identity(b) + "\n" + identity(a) + "\n";
  {
    sp::Popen p({kProbe, "ids", std::to_string(a).c_str(), std::to_string(b).c_str()},
                sp::output{sp::PIPE}, sp::pass_fd{a, b}, sp::pass_fd{b, a});
    EXPECT_EQ(text(p.communicate().first), ids);
  }
  {
    sp::output out{sp::PIPE};
    const int taken = out.write_fd;  // the child's output pipe sits here
    sp::Popen p({kProbe, "ids", std::to_string(taken).c_str()}, std::move(out),
                sp::pass_fd{taken, a});
    EXPECT_EQ(text(p.communicate().first), identity(a) + "\n");
  }
  close(a);
  close(b);
}

TEST_F(WiringTest, PassedNumbersBelowThreeAreRefused) {
  EXPECT_THROW(sp::pass_fd(2, 0), std::invalid_argument);
  EXPECT_THROW(sp::pass_fd(3, -1), std::invalid_argument);
}

// Passes that cannot be made are refused by name before anything starts:
// a descriptor the caller does not have, a number the child cannot have.
TEST_F(WiringTest, PassesThatCannotBeMadeAreRefusedBeforeTheStart) {
  // A number well above the ones the options' pipes take.
  int closed = fcntl(0, F_DUPFD_CLOEXEC, 200);
  ASSERT_NE(closed, -1);
  close(closed);
  const long limit = sysconf(_SC_OPEN_MAX);
  const std::string not_open =
      "pass_fd: descriptor " + std::to_string(closed) + " of the caller is not open";
  auto too_high = [limit](long n) {
    return "pass_fd: the child's number " + std::to_string(n) +
           " is not below the descriptor limit (" + std::to_string(limit) + ")";
  };
  struct Case {
    int child;
    int parent;
    std::string text;
  };
  const Case cases[] = {{closed, closed, not_open},
                        {closed + 1, closed, not_open},
                        {INT_MAX, 0, too_high(INT_MAX)},
                        {static_cast<int>(limit), 0, too_high(limit)}};
  for (const Case& c : cases) {
    try {
      sp::Popen p({kProbe, "fds"}, sp::output{sp::PIPE}, sp::pass_fd{c.child, c.parent});
      ADD_FAILURE() << "started with pass_fd{" << c.child << ", " << c.parent << "}";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// The highest number the child can have still takes a descriptor, and a
// start that fails then is still the child's own report.
TEST_F(WiringTest, PassToTheLastNumberBelowTheLimit) {
  const int top = static_cast<int>(sysconf(_SC_OPEN_MAX)) - 1;
  int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(file, -1);
  {
    sp::Popen p({kProbe, "ids", std::to_string(top).c_str()}, sp::output{sp::PIPE},
                sp::pass_fd{top, file});
    EXPECT_EQ(text(p.communicate().first), identity(file) + "\n");
  }
  try {
    sp::Popen p({"/nonexistent/program"}, sp::pass_fd{top, file});
    ADD_FAILURE() << "started";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "execve failed : No such file or directory");
  }
  close(file);
}

// ------------------------------------------------------------ environment

TEST_F(WiringTest, EnvironmentSetRemoveAndClear) {
  setenv("SP_WIRING_A", "parent", 1);
  setenv("SP_WIRING_B", "parent", 1);
  auto env_of = [](const char* name, auto&&... options) {
    sp::Popen p({kProbe, "env", name}, sp::output{sp::PIPE}, options...);
    return text(p.communicate().first);
  };
  EXPECT_EQ(env_of("SP_WIRING_A", sp::unset_environment({"SP_WIRING_A"})), "<unset>\n");
  EXPECT_EQ(env_of("SP_WIRING_B", sp::unset_environment({"SP_WIRING_A"})), "parent\n");
  // environment sets after the removal, with overwrite.
  EXPECT_EQ(env_of("SP_WIRING_A", sp::unset_environment({"SP_WIRING_A"}),
                   sp::environment({{"SP_WIRING_A", "child"}})),
            "child\n");
  EXPECT_EQ(env_of("SP_WIRING_B", sp::clear_environment{true}), "<unset>\n");
  EXPECT_EQ(env_of("SP_WIRING_C", sp::clear_environment{true},
                   sp::environment({{"SP_WIRING_C", "only"}})),
            "only\n");
  unsetenv("SP_WIRING_A");
  unsetenv("SP_WIRING_B");
}

// The program is searched in the PATH the child gets.
TEST_F(WiringTest, PathSearchFollowsTheChildsEnvironment) {
  std::string probe = kProbe;
  std::string dir = probe.substr(0, probe.rfind('/'));
  const char* name = kProbe + dir.size() + 1;
  auto exit_code = [&](auto&&... options) {
    sp::Popen p({name, "exit", "4"}, options...);
    return p.wait();
  };
  EXPECT_EQ(exit_code(sp::clear_environment{true}, sp::environment({{"PATH", dir}})), 4);
  EXPECT_EQ(exit_code(sp::environment({{"PATH", "/nonexistent:" + dir}})), 4);
  try {
    // No PATH left: the default one, which does not hold the probe.
    sp::Popen p({name, "exit", "4"}, sp::environment({{"PATH", dir}}),
                sp::unset_environment({"PATH"}), sp::clear_environment{true},
                sp::environment({{"OTHER", "x"}}));
    FAIL() << "found without a PATH";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "execve failed : No such file or directory");
  }
  // /bin/true is found in the default PATH.
  sp::Popen t({"true"}, sp::clear_environment{true});
  EXPECT_EQ(t.wait(), 0);
}

// --------------------------------------------------------------- end of input

TEST_F(WiringTest, CloseInputEndsTheChildsInputBeforeTheExchange) {
  sp::Popen p({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::bufsize{4096});
  EXPECT_EQ(p.send("streamed "), 9);
  EXPECT_EQ(p.send("input"), 5);
  EXPECT_TRUE(p.close_input());  // flushes what the buffer held
  EXPECT_FALSE(p.close_input());
  EXPECT_EQ(p.input(), nullptr);
  EXPECT_EQ(text(p.communicate().first), "streamed input");
  EXPECT_EQ(p.retcode(), 0);
}

}  // namespace
