// Starting, waiting, polling, options and where the child's descriptors go.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#else
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef __GLIBC__
#include <stdio_ext.h>
#endif

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "text.hpp"

namespace sp = subprocess;
using testing_support::identity;
using testing_support::LeakCheckedTest;
using testing_support::TempDir;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

// Runs the probe with `args` and its output on a pipe; returns the output.
template <typename... Options>
std::string output_of(std::initializer_list<const char*> args, Options&&... options) {
  sp::Popen p(args, sp::output{sp::PIPE}, std::forward<Options>(options)...);
  auto res = p.communicate();
  EXPECT_EQ(p.retcode(), 0);
  return text(res.first);
}

class PopenTest : public LeakCheckedTest {};

// --------------------------------------------------------------- failed starts

// Paths a failing start can use, made fresh for each row.
struct StartPaths {
  std::string plain;        // a file without the execute bit
  std::string missing_dir;  // a directory that does not exist
};

struct StartFailure {
  const char* name;
  void (*start)(const StartPaths& paths);  // starts the child; must throw
  const char* message;
};

class StartFailureTest : public LeakCheckedTest,
                         public ::testing::WithParamInterface<StartFailure> {};

// Every way a start can fail comes back as the child's report, with the child
// reaped and no descriptor made for it left open (the fixture checks both).
TEST_P(StartFailureTest, ReportsTheChildsMessage) {
  TempDir dir;
  StartPaths paths{dir.file("plain"), dir.file("missing")};
  std::ofstream(paths.plain) << "not a program\n";
  chmod(paths.plain.c_str(), 0644);
  try {
    GetParam().start(paths);
    FAIL() << "the start succeeded";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
    // The report is kept as data too: the call and its errno.
    EXPECT_STREQ(sp::OSError(e.failed_call + " failed", e.error_number).what(), e.what());
    EXPECT_NE(e.error_number, 0);
  }
}

constexpr const char* kNoEntry = "execve failed : No such file or directory";
constexpr const char* kNoDir = "chdir failed : No such file or directory";

const StartFailure kStartFailures[] = {
    StartFailure{"not found",
                 [](const StartPaths&) {
                   sp::Popen p({"/nonexistent/program"}, sp::output{sp::PIPE}, sp::input{sp::PIPE});
                 },
                 kNoEntry},
    StartFailure{
        "not found in PATH",
        [](const StartPaths&) { sp::Popen p({"no-such-program-anywhere"}, sp::output{sp::PIPE}); },
        kNoEntry},
#if !defined(_WIN32)  // an execute bit
    StartFailure{"not executable",
                 [](const StartPaths& paths) {
                   sp::Popen p({paths.plain.c_str()}, sp::output{sp::PIPE}, sp::error{sp::PIPE});
                 },
                 "execve failed : Permission denied"},
#endif
    StartFailure{
        "working directory missing",
        [](const StartPaths& paths) {
          sp::Popen p({kProbe, "exit", "0"}, sp::cwd{paths.missing_dir}, sp::output{sp::PIPE});
        },
        kNoDir},
    StartFailure{"dup2",
                 [](const StartPaths&) {
                   sp::output bad;
                   bad.write_fd = 999;  // not open: the child cannot place it
                   sp::Popen p({kProbe, "exit", "0"}, std::move(bad));
                 },
                 "dup2 failed : Bad file descriptor"},
    StartFailure{"empty command string",
                 [](const StartPaths&) { sp::Popen p(std::string(""), sp::output{sp::PIPE}); },
                 kNoEntry},
    StartFailure{"command string starting with a blank",
                 [](const StartPaths&) { sp::Popen p(std::string(" echo hi")); }, kNoEntry},
    StartFailure{
        "failure after close_fds",
        [](const StartPaths& paths) {
          sp::Popen p({kProbe, "exit", "0"}, sp::close_fds{true}, sp::cwd{paths.missing_dir});
        },
        kNoDir}};

INSTANTIATE_TEST_SUITE_P(Starts, StartFailureTest, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST_F(PopenTest, FailedDeferredStartClosesEverything) {
  sp::Popen p({"/nonexistent/program"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
              sp::error{sp::PIPE}, sp::defer_spawn{true});
  EXPECT_THROW(p.start_process(), sp::CalledProcessError);
  EXPECT_EQ(p.input(), nullptr);
  EXPECT_EQ(p.output(), nullptr);
  EXPECT_EQ(p.error(), nullptr);
}

TEST_F(PopenTest, RefusedOptionClosesTheDescriptorsOfEveryOption) {
  // The output before the refused error was applied, the input after it not.
  EXPECT_THROW(
      sp::Popen({kProbe, "exit", "0"}, sp::output{sp::PIPE}, sp::error{}, sp::input{sp::PIPE}),
      const char*);
  try {
    sp::Popen p({kProbe, "exit", "0"}, sp::error{true}, sp::output{sp::PIPE});
    FAIL() << "error{true} before output was accepted";
  } catch (const char* e) {
    EXPECT_STREQ(e, "Set output before redirecting error to output");
  }
  sp::output read_end_only{sp::PIPE};
  close(read_end_only.write_fd);
  read_end_only.write_fd = -1;
  EXPECT_THROW(sp::Popen({kProbe}, std::move(read_end_only), sp::error{true}), const char*);
}

TEST_F(PopenTest, UnstartedPopenClosesItsDescriptors) {
  sp::Popen p({kProbe}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::error{true},
              sp::defer_spawn{true});
  EXPECT_EQ(p.pid(), -1);
}

TEST(PopenDeathTest, StartProcessWithoutDeferIsAProgrammingError) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        sp::Popen p({kProbe, "exit", "0"});
        p.start_process();
      },
      "start_process needs defer_spawn");
#ifdef NDEBUG
  // Without assertions the same mistakes raise, never become another stream.
  EXPECT_THROW(sp::output{sp::STDOUT}, std::invalid_argument);
  EXPECT_THROW(sp::error{sp::STDERR}, std::invalid_argument);
  EXPECT_THROW(sp::input{sp::SOCKET}, std::invalid_argument);
#else
  EXPECT_DEATH(sp::output{sp::STDOUT}, "STDOUT/STDERR not allowed");
  EXPECT_DEATH(sp::error{sp::STDERR}, "STDERR not allowed");
  EXPECT_DEATH(sp::input{sp::SOCKET}, "input takes PIPE or DEVNULL");
#endif
}

// Mistakes that would otherwise pass in silence: data for an input that is
// not a pipe, a callback for a stream that is not the parent's to read.
TEST_F(PopenTest, SilentMistakesAreRefused) {
  {
    sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::PIPE});
    EXPECT_THROW(p.communicate("data"), std::logic_error);
    EXPECT_NE(p.output(), nullptr);  // refused before anything happened
    p.communicate();
  }
  {
    sp::Popen p({kProbe, "count"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
    p.close_input();
    EXPECT_THROW(p.communicate("data"), std::logic_error);
    EXPECT_EQ(text(p.communicate().first), "0\n");
  }
  auto refused = [](auto make, const char* text) {
    try {
      make();
      ADD_FAILURE() << "started";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  auto noop = [](std::string_view) {};
  refused(
      [&] {
        sp::Popen p({kProbe, "exit", "0"}, sp::on_output(noop));
      },
      "on_output needs output{PIPE} or output{SOCKET}");
  refused(
      [&] {
        sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::DEVNULL}, sp::on_output(noop));
      },
      "on_output needs output{PIPE} or output{SOCKET}");
  refused(
      [&] {
        sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::PIPE}, sp::error{true},
                    sp::on_error(noop));
      },
      "on_error needs error{PIPE} or error{SOCKET}");
}

// ---------------------------------------------------------- waiting and polling

struct StatusCase {
  const char* what;
  const char* arg;
  int expected;
  sp::ExitStatus status;
};

class StatusTest : public LeakCheckedTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, WaitAndPollDecodeTheStatus) {
  const StatusCase& c = GetParam();
  {
    sp::Popen p({kProbe, c.what, c.arg});
    EXPECT_EQ(p.wait(), c.expected);
    EXPECT_EQ(p.retcode(), c.expected);  // recorded at the reap
    EXPECT_EQ(p.wait(), c.expected);     // and given again after it
    EXPECT_EQ(p.poll(), c.expected);
    ASSERT_TRUE(p.exit_status().has_value());
    EXPECT_EQ(*p.exit_status(), c.status);
  }
  {
    sp::Popen p({kProbe, c.what, c.arg});
    std::optional<sp::ExitStatus> status;
    while (!(status = p.try_wait())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(p.retcode(), c.expected);
    EXPECT_EQ(p.poll(), c.expected);  // a second poll keeps the code
    auto res = p.communicate();       // and so does an exchange after the reap
    EXPECT_EQ(p.retcode(), c.expected);
    EXPECT_EQ(p.wait(), c.expected);
  }
}

const StatusCase kStatusCases[] = {StatusCase{"exit", "0", 0, sp::ExitStatus::exited_with(0)},
                                   StatusCase{"exit", "1", 1, sp::ExitStatus::exited_with(1)},
                                   StatusCase{"exit", "255", 255, sp::ExitStatus::exited_with(255)}
#if !defined(_WIN32)  // no signals end a child there
                                   ,
                                   StatusCase{"kill", "15", 15, sp::ExitStatus::killed_by(SIGTERM)},
                                   StatusCase{"kill", "9", 9, sp::ExitStatus::killed_by(SIGKILL)}
#endif
};

INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) {
                           return std::string(info.param.what) + "_" + info.param.arg;
                         });

TEST_F(PopenTest, PollSeesARunningChildAsZeroAndWaitBlocksUntilTheEnd) {
  sp::Popen p({kProbe, "sleep", "100"}, sp::input{sp::PIPE});
  EXPECT_GT(p.pid(), 0);
  EXPECT_EQ(p.poll(), 0);
  EXPECT_FALSE(p.try_wait().has_value());  // running, not "exited 0"
  EXPECT_EQ(p.retcode(), -1);              // nothing recorded before the reap
  EXPECT_FALSE(p.exit_status().has_value());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.retcode(), 0);
}

TEST_F(PopenTest, DeferredStartWaitsForStartProcess) {
  sp::Popen p({kProbe, "argv0"}, sp::output{sp::PIPE}, sp::defer_spawn{true});
  EXPECT_EQ(p.pid(), -1);
  EXPECT_EQ(p.poll(), 0);
  EXPECT_EQ(p.retcode(), -1);
  EXPECT_EQ(p.wait(), 0);  // never started: nothing to wait for
  p.start_process();
  EXPECT_GT(p.pid(), 0);
  auto res = p.communicate();
  EXPECT_EQ(text(res.first), std::string(kProbe) + "\n");
  EXPECT_EQ(p.retcode(), 0);
}

// ---------------------------------------------------------------------- options

TEST_F(PopenTest, LaterOptionsOverrideEarlierOnes) {
  TempDir dir;
  EXPECT_EQ(output_of({kProbe, "env", "SP_VAR"}, sp::environment{{{"SP_VAR", "first"}}},
                      sp::environment{{{"SP_OTHER", "x"}}}),
            "<unset>\n");
  EXPECT_EQ(output_of({kProbe, "pwd"}, sp::cwd{"/"}, sp::cwd{dir.path()}), dir.path() + "\n");
  EXPECT_EQ(output_of({"name", "argv0"}, sp::executable{"/nonexistent"}, sp::executable{kProbe}),
            "name\n");
  // The second output replaces the first; the first pipe is closed.
  sp::Popen p({kProbe, "argv0"}, sp::output{sp::PIPE}, sp::output{sp::PIPE});
  EXPECT_EQ(text(p.communicate().first), std::string(kProbe) + "\n");
}

TEST_F(PopenTest, ExecutableKeepsTheFirstArgumentAsTheProgramsName) {
  EXPECT_EQ(output_of({"some-name", "argv0"}, sp::executable{kProbe}), "some-name\n");
}

TEST_F(PopenTest, RelativeProgramPathIsResolvedInTheWorkingDirectory) {
  TempDir dir;
#if defined(_WIN32)
  ASSERT_TRUE(
      std::filesystem::copy_file(kProbe, std::filesystem::u8path(dir.file("probe-link.exe"))));
#else
  ASSERT_EQ(symlink(kProbe, dir.file("probe-link").c_str()), 0);
#endif
  EXPECT_EQ(output_of({"./probe-link", "pwd"}, sp::cwd{dir.path()}), dir.path() + "\n");
}

#if !defined(_WIN32)  // a script without "#!" is run by sh, as execvp runs it
TEST_F(PopenTest, FileWithoutInterpreterLineRunsWithTheShell) {
  TempDir dir;
  std::ofstream(dir.file("plain-script")) << "echo \"from a script: $1\"\n";
  chmod(dir.file("plain-script").c_str(), 0755);
  EXPECT_EQ(output_of({dir.file("plain-script").c_str(), "arg"}), "from a script: arg\n");
  EXPECT_EQ(output_of({"plain-script", "found"}, sp::environment{{{"PATH", dir.path()}}}),
            "from a script: found\n");
}
#endif

#if !defined(_WIN32)  // a script without "#!" is run by sh, as execvp runs it
TEST_F(PopenTest, FileWithoutInterpreterLineTakesAnyNumberOfArguments) {
  TempDir dir;
  std::ofstream(dir.file("count-args")) << "echo $#\n";
  chmod(dir.file("count-args").c_str(), 0755);
  for (std::size_t n : {1021u, 1022u, 5000u}) {
    std::vector<std::string> args(n + 1, "a");
    args[0] = dir.file("count-args");
    sp::Popen p(args, sp::output{sp::PIPE});
    EXPECT_EQ(text(p.communicate().first), std::to_string(n) + "\n");
  }
}
#endif

// A zero byte would cut a C string short, so the child would run with other
// arguments than the caller passed: nothing starts, and the error says where.
// What the child is given; each row puts a zero byte into one part of it.
struct ChildInputs {
  std::vector<std::string> args{kProbe, "exit", "0"};
  std::string exe = kProbe;
  std::string dir = "/";
  std::string name = "SP_NAME";
  std::string value = "v";
};

const std::string kNul("a\0b", 3);

struct EmbeddedNul {
  const char* where;
  void (*poison)(ChildInputs& inputs);
  const char* message;
};

class EmbeddedNulTest : public LeakCheckedTest,
                        public ::testing::WithParamInterface<EmbeddedNul> {};

TEST_P(EmbeddedNulTest, IsRefusedBeforeAnythingStarts) {
  ChildInputs in;
  GetParam().poison(in);
  try {
    sp::Popen p(in.args, sp::output{sp::PIPE}, sp::input{sp::PIPE}, sp::executable{in.exe},
                sp::cwd{in.dir}, sp::environment{{{in.name, in.value}}});
    FAIL() << "started";
  } catch (const sp::OSError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, EmbeddedNulTest,
    ::testing::Values(
        EmbeddedNul{"argument", [](ChildInputs& in) { in.args[1] = kNul; },
                    "embedded null byte in argument 1 : Invalid argument"},
        EmbeddedNul{"executable", [](ChildInputs& in) { in.exe += kNul; },
                    "embedded null byte in executable : Invalid argument"},
        EmbeddedNul{"cwd", [](ChildInputs& in) { in.dir += kNul; },
                    "embedded null byte in cwd : Invalid argument"},
        EmbeddedNul{"name", [](ChildInputs& in) { in.name = kNul; },
                    "embedded null byte in an environment name : Invalid argument"},
        EmbeddedNul{"value", [](ChildInputs& in) { in.value = kNul; },
                    "embedded null byte in the environment value of SP_NAME : Invalid argument"}),
    [](const auto& info) { return std::string(info.param.where); });

TEST_F(PopenTest, EnvironmentWithOnePairAndManyInheritedVariables) {
  // The single-pair spelling compiles and works.
  EXPECT_EQ(output_of({kProbe, "env", "SP_ONE"}, sp::environment({{"SP_ONE", "1"}})), "1\n");
  // Thousands of inherited variables, one replaced: each entry is looked up
  // once, and the first definition of a name is the one replaced.
  constexpr int kMany = 20000;
  for (int i = 0; i < kMany; ++i) testing_support::set_env("SP_MANY_" + std::to_string(i), "p");
  EXPECT_EQ(output_of({kProbe, "env", "SP_MANY_12345"},
                      sp::environment({{"SP_MANY_12345", "c"}, {"SP_NEW", "n"}})),
            "c\n");
  EXPECT_EQ(output_of({kProbe, "env", "SP_MANY_19999"}, sp::environment({{"SP_NEW", "n"}})), "p\n");
  for (int i = 0; i < kMany; ++i) testing_support::set_env("SP_MANY_" + std::to_string(i), nullptr);
}

TEST_F(PopenTest, ErrorStdoutFollowsTheOutputLikeErrorTrue) {
  sp::Popen p({kProbe, "write", "100", "50"}, sp::output{sp::PIPE}, sp::error{sp::STDOUT});
  EXPECT_EQ(p.communicate().first.length, 150u);
  try {
    sp::Popen q({kProbe, "exit", "0"}, sp::error{sp::STDOUT});
    FAIL() << "error(STDOUT) without an output was accepted";
  } catch (const char* e) {
    EXPECT_STREQ(e, "Set output before redirecting error to output");
  }
}

// A Popen starts once: a second start (or a retry after a failed one) would
// run a child on descriptor numbers that were closed after the first.
TEST_F(PopenTest, SecondStartIsRefusedAndStartsNothing) {
  sp::Popen p({kProbe, "exit", "4"}, sp::output{sp::PIPE}, sp::defer_spawn{true});
  p.start_process();
  const int pid = p.pid();
  EXPECT_THROW(p.start_process(), std::logic_error);
  EXPECT_EQ(p.pid(), pid);
  p.communicate();
  EXPECT_EQ(p.retcode(), 4);

  sp::Popen failed({"/nonexistent/program"}, sp::output{sp::PIPE}, sp::defer_spawn{true});
  EXPECT_THROW(failed.start_process(), sp::CalledProcessError);
  EXPECT_THROW(failed.start_process(), std::logic_error);
}

TEST_F(PopenTest, EnvironmentAddsAndReplacesVariables) {
  testing_support::set_env("SP_INHERITED", "parent");
  testing_support::set_env("SP_REPLACED", "parent");
  sp::environment env{{{"SP_ADDED", "added"}, {"SP_REPLACED", "child"}}};
  EXPECT_EQ(output_of({kProbe, "env", "SP_ADDED"}, env), "added\n");
  EXPECT_EQ(output_of({kProbe, "env", "SP_REPLACED"}, env), "child\n");
  EXPECT_EQ(output_of({kProbe, "env", "SP_INHERITED"}, env), "parent\n");
  EXPECT_EQ(output_of({kProbe, "env", "SP_REPLACED"}),
            "parent\n");  // the parent's own is untouched
  testing_support::set_env("SP_INHERITED", nullptr);
  testing_support::set_env("SP_REPLACED", nullptr);
}

TEST_F(PopenTest, ProgramIsSearchedInThePathOfTheChildsEnvironment) {
  TempDir dir;
#if defined(_WIN32)
  ASSERT_TRUE(
      std::filesystem::copy_file(kProbe, std::filesystem::u8path(dir.file("sp-probe.exe"))));
#else
  ASSERT_EQ(symlink(kProbe, dir.file("sp-probe").c_str()), 0);
#endif
  const std::string path =
      dir.path() + "/nonexistent" + testing_support::kPathSeparator + dir.path();
  EXPECT_EQ(output_of({"sp-probe", "env", "PATH"}, sp::environment{{{"PATH", path}}}), path + "\n");
  EXPECT_THROW(sp::Popen({"sp-probe"}), sp::CalledProcessError);
}

#if !defined(_WIN32)  // descriptor numbers a child inherits
TEST_F(PopenTest, CloseFdsClosesInheritedDescriptors) {
  int inherited = dup(0);  // not close-on-exec
  ASSERT_GT(inherited, 2);
  std::string token = " " + std::to_string(inherited) + " ";
  EXPECT_NE((" " + output_of({kProbe, "fds"})).find(token), std::string::npos);
  std::string with_close = " " + output_of({kProbe, "fds"}, sp::close_fds{true});
  EXPECT_EQ(with_close.find(token), std::string::npos);
  EXPECT_EQ(with_close, " 0 1 2 \n");
  close(inherited);
}
#endif

#if !defined(_WIN32)  // descriptor numbers a child inherits (library_test checks handles)
TEST_F(PopenTest, LibraryDescriptorsDoNotReachOtherChildren) {
  // A pipe made for one Popen is close-on-exec, so another child never holds it.
  sp::Popen holder({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  std::string fds = " " + output_of({kProbe, "fds"});
  for (FILE* fp : {holder.input(), holder.output()}) {
    EXPECT_EQ(fds.find(" " + std::to_string(fileno(fp)) + " "), std::string::npos) << fds;
  }
  holder.communicate();
}
#endif

TEST_F(PopenTest, StreamHandlesExistOnlyForPipedStreams) {
  sp::Popen p({kProbe, "exit", "0"}, sp::output{sp::PIPE});
  EXPECT_EQ(p.input(), nullptr);
  EXPECT_NE(p.output(), nullptr);
  EXPECT_EQ(p.error(), nullptr);
  p.communicate();
}

// Whether the stream's pipe has bytes to read within `ms`.
bool readable_within(FILE* stream, int ms) {
#if defined(_WIN32)
  const auto pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fileno(stream)));
  for (int waited = 0;; waited += 5) {
    DWORD queued = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &queued, nullptr) && queued > 0) return true;
    if (waited >= ms) return false;
    Sleep(5);
  }
#else
  pollfd p{fileno(stream), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
#endif
}

TEST_F(PopenTest, BufsizeSetsTheBufferingOfTheParentsStreams) {
  // Unbuffered input reaches the child at once; buffered input only when the
  // exchange closes the stream. The child echoes what it gets, so whether
  // the output pipe has something to read tells which happened.
  for (int size : {0, 1, 4096, -5}) {
    const bool buffered = size > 1;
    sp::Popen p({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::bufsize{size});
    EXPECT_EQ(p.send("abc", 3), 3);
    EXPECT_EQ(readable_within(p.output(), buffered ? 200 : 10000), !buffered) << size;
    EXPECT_EQ(text(p.communicate().first), "abc") << size;
  }
#ifdef __GLIBC__
  // The buffer is as large as asked, not the C library's own choice.
  for (int size : {2, 100000, 1 << 20}) {
    sp::Popen p({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::bufsize{size});
    EXPECT_EQ(__fbufsize(p.input()), static_cast<std::size_t>(size));
    EXPECT_EQ(__fbufsize(p.output()), static_cast<std::size_t>(size));
    p.communicate();
  }
#endif
}

// -------------------------------------------------------- descriptor placement

// Puts `replacement` on `target` for the life of the object and restores the
// original afterwards (the Popen under test closes what it was given).
class Swapped {
 public:
  Swapped(int target, int replacement) : target_(target), saved_(dup(target)) {
    dup2(replacement, target);
  }
  ~Swapped() {
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_;
  int saved_;
};

#if !defined(_WIN32)  // descriptors placed at their numbers
TEST_F(PopenTest, OutputOnDescriptorZeroIsCopiedBeforeInputIsPlaced) {
  TempDir dir;
  int in_file = open(dir.file("in").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  int out_file = open(dir.file("out").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  std::string in_id = identity(in_file);
  std::string out_id = identity(out_file);
  std::string reported;
  {
    Swapped zero(0, out_file);
    close(out_file);
    sp::input in;
    in.read_fd = in_file;
    sp::output out;
    out.write_fd = 0;  // the child's output is what descriptor 0 is now
    sp::Popen p({kProbe, "identity"}, std::move(in), std::move(out), sp::error{sp::PIPE});
    reported = text(p.communicate().second);
  }
  std::string ids = reported.substr(0, reported.find(' ', reported.find(' ') + 1));
  EXPECT_EQ(ids, in_id + " " + out_id);
}
#endif

TEST_F(PopenTest, ErrorFollowsOutputIntoTheSamePipe) {
  sp::Popen p({kProbe, "write", "100", "200"}, sp::output{sp::PIPE}, sp::error{true});
  auto res = p.communicate();
  EXPECT_EQ(res.first.length, 300u);
  EXPECT_EQ(res.second.length, 0u);
  EXPECT_EQ(p.error(), nullptr);
}

#if !defined(_WIN32)  // descriptors placed at their numbers
TEST_F(PopenTest, SourceAlreadyOnItsTargetStaysOpenAcrossTheExec) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  {
    Swapped one(1, fds[1]);
    fcntl(1, F_SETFD, FD_CLOEXEC);  // placement must clear it
    sp::output out;
    out.write_fd = 1;
    sp::Popen p({kProbe, "argv0"}, std::move(out));
    p.wait();
  }
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), std::string(kProbe) + "\n");
}
#endif

#if !defined(_WIN32)  // file modes and the umask
TEST_F(PopenTest, OutputToAFileAppendsAndCreatesWithMode0640) {
  TempDir dir;
  std::string path = dir.file("out.txt");
  mode_t old_mask = umask(022);
  for (int i = 0; i < 2; ++i) {
    sp::Popen p({kProbe, "argv0"}, sp::output{path});
    p.wait();
  }
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string line = std::string(kProbe) + "\n";
  EXPECT_EQ(testing_support::read_file(path), line + line);
  try {
    sp::output bad{dir.file("missing/out.txt")};
    FAIL() << "opened a file in a missing directory";
  } catch (const sp::OSError& e) {
    EXPECT_STREQ(e.what(), "File not found:  : No such file or directory");
  }
}
#endif

TEST_F(PopenTest, InputFromAFile) {
  TempDir dir;
  std::ofstream(dir.file("in")) << "from a file";
  EXPECT_EQ(output_of({kProbe, "cat"}, sp::input{dir.file("in")}), "from a file");
  EXPECT_THROW(sp::input{dir.file("missing")}, sp::OSError);
}

TEST_F(PopenTest, ErrorFollowsTheOutputOfItsTimeNotALaterOne) {
  // Standard error joins the first output pipe; the second output option
  // moves standard output to a file and leaves standard error on the pipe,
  // whose read end the parent still has.
  TempDir dir;
  sp::Popen p({kProbe, "write", "10", "20"}, sp::output{sp::PIPE}, sp::error{true},
              sp::output{dir.file("out")});
  EXPECT_EQ(p.communicate().first.length, 20u);
  EXPECT_EQ(testing_support::read_file(dir.file("out")).size(), 10u);
}

TEST_F(PopenTest, OneDescriptorGivenForOutputAndErrorReachesBoth) {
  // Options own what they carry; a caller who puts the same number into two
  // of them gets both streams there, and the number is closed once.
  TempDir dir;
#if defined(_WIN32)
  int fd = _open(dir.file("both").c_str(), _O_CREAT | _O_WRONLY | _O_APPEND | _O_BINARY, 0600);
#else
  int fd = open(dir.file("both").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
#endif
  ASSERT_NE(fd, -1);
  {
    sp::output out;
    out.write_fd = fd;
    sp::error err;
    err.write_fd = fd;
    sp::Popen p({kProbe, "write", "7", "5"}, std::move(out), std::move(err));
    EXPECT_EQ(p.wait(), 0);
  }
#if defined(_WIN32)
  EXPECT_EQ(_get_osfhandle(fd), -1);  // closed by the Popen
#else
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the Popen
#endif
  EXPECT_EQ(testing_support::read_file(dir.file("both")).size(), 12u);
}

// ---------------------------------------------------------------------- moving

TEST_F(PopenTest, PopensMoveIntoAVectorAndKeepTheirChildren) {
  std::vector<sp::Popen> children;
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    children.emplace_back(std::vector<std::string>{kProbe, "exit", n}, sp::output{sp::PIPE});
    children.push_back(sp::Popen({kProbe, "write", "100", "0"}, sp::output{sp::PIPE}));
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto res = children[i].communicate();
    if (i % 2 == 0) {
      EXPECT_EQ(children[i].retcode(), static_cast<int>(i / 2));
    } else {
      EXPECT_EQ(res.first.length, 100u);
      EXPECT_EQ(children[i].retcode(), 0);
    }
  }
}

TEST_F(PopenTest, MovedFromPopenHasNoChild) {
  sp::Popen from({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  int pid = from.pid();
  sp::Popen to(std::move(from));
  EXPECT_EQ(to.pid(), pid);
  // NOLINTBEGIN(bugprone-use-after-move): what a moved-from Popen does
  EXPECT_EQ(from.pid(), -1);
  EXPECT_EQ(from.retcode(), -1);
  EXPECT_EQ(from.input(), nullptr);
  EXPECT_EQ(from.output(), nullptr);
  EXPECT_EQ(from.error(), nullptr);
  EXPECT_EQ(from.send("x"), -1);
  EXPECT_EQ(from.poll(), 0);
  EXPECT_EQ(from.wait(), 0);
  auto empty = from.communicate("ignored");
  EXPECT_EQ(empty.first.length + empty.second.length, 0u);
  EXPECT_THROW(from.start_process(), std::logic_error);
  // NOLINTEND(bugprone-use-after-move)
  EXPECT_EQ(text(to.communicate("moved").first), "moved");
  EXPECT_EQ(to.retcode(), 0);
}

TEST_F(PopenTest, MoveAssignmentGivesUpTheOldChildLikeTheDestructor) {
  sp::Popen a({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  int old_pid = a.pid();
#if defined(_WIN32)
  HANDLE old = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(old_pid));
  ASSERT_NE(old, nullptr);
#endif
  a = sp::Popen({kProbe, "write", "3", "0"}, sp::output{sp::PIPE});
  // The old child's input was closed with its streams, so it ends; it is
  // not reaped by the library (as after the destructor).
#if defined(_WIN32)
  EXPECT_EQ(WaitForSingleObject(old, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(old, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(old);
#else
  int status = 0;
  ASSERT_EQ(waitpid(old_pid, &status, 0), old_pid);
  EXPECT_TRUE(WIFEXITED(status));
#endif
  EXPECT_EQ(a.communicate().first.length, 3u);
}

TEST_F(PopenTest, ErrorToAFile) {
  TempDir dir;
  {
    sp::Popen p({kProbe, "stderr", "oops"}, sp::error{dir.file("err")});
    p.wait();
  }
  EXPECT_EQ(testing_support::read_file(dir.file("err")), "oops\n");
}

}  // namespace
