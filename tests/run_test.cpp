// run() and Command: the common job in one call, against the entry points
// it is built from, and errors that say which command failed and how.
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;
using testing_support::LeakCheckedTest;
using testing_support::TempDir;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class RunTest : public LeakCheckedTest {};

#if !defined(_WIN32)
// What a descriptor of this process is, as the probe's "ids" prints it.
std::string identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
#endif

// The same command through run, Popen + communicate and check_output gives
// the same bytes and the same status.
TEST_F(RunTest, SameBytesAndStatusAsTheOtherEntryPoints) {
  const std::vector<std::vector<std::string>> commands = {
    {kProbe, "write", "300000", "1000"},
    {kProbe, "print", "out", "err", "3"},
#if !defined(_WIN32)  // a signal's end
    {kProbe, "kill", "15"},
#endif
  };
  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd[1]);
    sp::CompletedProcess r = sp::run(cmd, sp::capture{});
    sp::Popen p(cmd, sp::output{sp::PIPE}, sp::error{sp::PIPE});
    auto [out, err] = p.communicate();
    EXPECT_TRUE(r.output.str() == text(out));
    EXPECT_TRUE(r.error.str() == text(err));
    EXPECT_EQ(r.status, p.exit_status().value());
    EXPECT_EQ(r.returncode(), p.retcode());
    EXPECT_EQ(r.args, cmd);
    if (r.status.success()) {
      EXPECT_TRUE(text(sp::check_output(cmd)) == r.output.str());
    } else {
      EXPECT_THROW(sp::check_output(cmd), sp::CalledProcessError);
    }
  }
}

// Nothing is captured unless asked, each stream on its own.
TEST_F(RunTest, CapturesOnlyWhatIsAskedFor) {
  const std::vector<std::string> cmd = {kProbe, "print", "o", "e", "0"};
  sp::CompletedProcess none = sp::run(cmd, sp::output{sp::DEVNULL}, sp::error{sp::DEVNULL});
  EXPECT_EQ(none.output.length + none.error.length, 0u);
  sp::CompletedProcess out = sp::run(cmd, sp::output{sp::PIPE}, sp::error{sp::DEVNULL});
  EXPECT_EQ(out.output.view(), "o");
  EXPECT_EQ(out.error.length, 0u);
  sp::CompletedProcess err = sp::run(cmd, sp::error{sp::PIPE}, sp::output{sp::DEVNULL});
  EXPECT_EQ(err.output.length, 0u);
  EXPECT_EQ(err.error.view(), "e");
  sp::CompletedProcess both = sp::run(cmd, sp::capture{});
  EXPECT_EQ(both.output.view(), "o");
  EXPECT_EQ(both.error.view(), "e");
#if !defined(_WIN32)  // what a descriptor is
  // Without input_data the child's input is the caller's own.
  sp::CompletedProcess inherited = sp::run({kProbe, "identity"}, sp::error{sp::PIPE});
  EXPECT_TRUE(inherited.status.success());
#endif
}

// What an error or a result is about is there as data: no program refused
// before anything is made, a file option's path, a Pool command's start in
// run()'s words, and a stream nobody captured told from an empty one.
TEST_F(RunTest, ErrorsAndResultsSayWhatTheyAreAbout) {
  const std::vector<std::function<void()>> nothing_to_run = {
      [] { sp::Popen p(std::vector<std::string>{}); },
      [] { sp::run(std::vector<std::string>{}); },
      [] { sp::run(sp::Command(std::vector<std::string>{}), sp::capture{}); },
  };
  for (const auto& start : nothing_to_run) {
    try {
      start();
      ADD_FAILURE() << "started";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "no program to run");
    }
  }
  TempDir dir;
  const std::string nowhere = dir.file("no-such-dir") + "/out.txt";
  try {
    sp::run({kProbe, "exit", "0"}, sp::output{nowhere.c_str()});
    ADD_FAILURE() << "opened";
  } catch (const sp::OSError& e) {
    EXPECT_EQ(e.path, nowhere);
    EXPECT_EQ(std::string(e.what()).find(nowhere), std::string::npos);  // the text stays the call's
  }
  sp::Pool pool(std::vector<sp::Command>{sp::Command(std::vector<std::string>{}),
                                         sp::Command({kProbe, "exit", "0"},
                                                     sp::cwd{dir.file("no-such-dir")})},
                2);
  std::vector<std::string> why(2);
  while (auto f = pool.next()) why.at(f->index) = f->start_error;
  EXPECT_EQ(why[0], "command \"\" could not start: no program to run");
  EXPECT_NE(why[1].find("in \"" + dir.file("no-such-dir") + "\" could not start: chdir failed"),
            std::string::npos)
      << why[1];

  sp::CompletedProcess quiet = sp::run({kProbe, "exit", "0"}, sp::capture{});
  EXPECT_TRUE(quiet.output_captured && quiet.error_captured);
  EXPECT_EQ(quiet.output.length, 0u);
  sp::CompletedProcess inherited = sp::run({kProbe, "exit", "0"}, sp::error{sp::PIPE});
  EXPECT_FALSE(inherited.output_captured);
  EXPECT_TRUE(inherited.error_captured);
  sp::CompletedProcess handed =
      sp::run({kProbe, "args", "x"}, sp::output{sp::PIPE}, sp::on_output([](std::string_view) {}));
  EXPECT_FALSE(handed.output_captured);
}

// Input data from each byte type; check_output takes it too.
TEST_F(RunTest, InputDataFromEveryByteType) {
  const std::string bytes = pattern(200000, 3);
  const std::vector<char> vec(bytes.begin(), bytes.end());
  const std::vector<sp::input_data> inputs = [&] {
    std::vector<sp::input_data> v;
    v.emplace_back(bytes);
    v.emplace_back(std::string_view(bytes));
    v.emplace_back(vec);
    return v;
  }();
  for (const sp::input_data& in : inputs) {
    sp::CompletedProcess r = sp::run({kProbe, "cat"}, sp::output{sp::PIPE}, in);
    EXPECT_TRUE(r.output.str() == bytes);
  }
  EXPECT_EQ(sp::run({kProbe, "count"}, sp::output{sp::PIPE}, sp::input_data("abc")).output.view(),
            "3\n");
  EXPECT_EQ(text(sp::check_output({kProbe, "count"}, sp::input_data("hello"))), "5\n");
  // A Popen given input_data feeds it in its first exchange.
  sp::Popen p({kProbe, "count"}, sp::output{sp::PIPE}, sp::input_data("four"));
  EXPECT_EQ(text(p.communicate().first), "4\n");
}

// The bytes are held once: a string moved in keeps its memory, copies of the
// option (a Command run twice, a Pool's commands) share it, and borrowed
// bytes are the caller's own.
TEST_F(RunTest, InputDataIsHeldOnce) {
  std::string moved = pattern(300000, 5);
  const std::string expected = moved;
  const char* where = moved.data();
  sp::input_data in(std::move(moved));
  EXPECT_EQ(in.bytes().data(), where);
  const sp::input_data copy = in;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.bytes().data(), where);
  sp::Command cmd({kProbe, "cat"}, sp::output{sp::PIPE}, in);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(sp::run(cmd).output.str() == expected);
  sp::Pool pool(
      std::vector<sp::Command>{sp::Command({kProbe, "count"}, sp::output{sp::PIPE}, copy), cmd}, 2);
  std::vector<std::string> outs;
  while (auto r = pool.next()) outs.push_back(r->output.str());
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_TRUE(outs[0] == expected || outs[1] == expected);
  EXPECT_TRUE(outs[0] == "300000\n" || outs[1] == "300000\n");

  const sp::input_data lent = sp::input_data::borrowed(expected);
  EXPECT_EQ(lent.bytes().data(), expected.data());
  EXPECT_EQ(lent.owner(), nullptr);
  EXPECT_TRUE(sp::run({kProbe, "cat"}, sp::output{sp::PIPE}, lent).output.str() == expected);
}

// A deadline ends the command (as check_output's does) and keeps what it
// wrote; the error names the command and the limit.
TEST_F(RunTest, DeadlineKeepsThePartialOutput) {
  try {
    // A second, so that a slow machine has the probe's output written first.
    sp::run({kProbe, "say-sleep", "started", "30000"}, sp::capture{}, sp::timeout{1s});
    FAIL() << "run returned";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_EQ(text(e.output), "started");
    EXPECT_EQ(e.limit, std::chrono::nanoseconds(1s));
    ASSERT_EQ(e.args.size(), 4u);
    EXPECT_EQ(e.args[1], "say-sleep");
    EXPECT_NE(std::string(e.what()).find("say-sleep started 30000\" timed out after 1 s"),
              std::string::npos)
        << e.what();
  }
}

// check{} raises for every way a command can fail, with every member set;
// a result can be asked to raise later.
TEST_F(RunTest, FailuresCarryEverything) {
  TempDir dir;
  try {
    sp::run({kProbe, "write", "10", "5"}, sp::capture{}, sp::check{}, sp::cwd{dir.path()});
    // write exits 0: reaching here is right; now a real failure.
    sp::run({kProbe, "print", "out", "err 2", "128"}, sp::capture{}, sp::check{},
            sp::cwd{dir.path()});
    FAIL() << "run returned";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(std::string(e.what()),
              "command \"" + std::string(kProbe) + " print out 'err 2' 128\" exited with code 128");
    EXPECT_EQ(e.returncode, 128);
    EXPECT_EQ(e.status, sp::ExitStatus::exited_with(128));
    EXPECT_EQ(text(e.output), "out");
    EXPECT_EQ(text(e.error), "err 2");
    EXPECT_EQ(e.args.size(), 5u);
    EXPECT_EQ(e.cwd, dir.path());
  }
#if !defined(_WIN32)  // a signal's end
  sp::CompletedProcess killed = sp::run({kProbe, "kill", "9"});
  try {
    killed.check();
    FAIL() << "check() returned";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("ended by signal 9 (SIGKILL)"), std::string::npos);
    EXPECT_EQ(e.status, sp::ExitStatus::killed_by(SIGKILL));
    EXPECT_EQ(e.returncode, SIGKILL);
  }
#endif
  sp::run({kProbe, "exit", "0"}, sp::check{}).check();  // success raises nothing
  try {
    sp::run({"/nonexistent/program", "x"}, sp::cwd{dir.path()});
    FAIL() << "run returned";
  } catch (const sp::CalledProcessError& e) {
    // The directory is in the text too, since it may be why.
    EXPECT_EQ(std::string(e.what()), "command \"/nonexistent/program x\" in \"" + dir.path() +
                                         "\" could not start: execve failed : No such "
                                         "file or directory");
    EXPECT_EQ(e.failed_call, "execve");
    EXPECT_EQ(e.error_number, ENOENT);
    EXPECT_EQ(e.args, (std::vector<std::string>{"/nonexistent/program", "x"}));
    EXPECT_EQ(e.cwd, dir.path());
    EXPECT_FALSE(e.status.known());
  }
}

// The Parts' errors keep their texts and gain the command's context.
TEST_F(RunTest, PopenErrorsKeepTheirTextsAndGainContext) {
#if !defined(_WIN32)  // a signal's end
  try {
    sp::check_output({kProbe, "kill", "9"});
    FAIL();
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "Command failed");
    EXPECT_EQ(e.returncode, 9);
    EXPECT_EQ(e.status, sp::ExitStatus::killed_by(SIGKILL));
    EXPECT_EQ(e.args.at(1), "kill");
  }
#endif
  try {
    sp::Popen p({"/nonexistent/program"});
    FAIL();
  } catch (const sp::CalledProcessError& e) {
    EXPECT_STREQ(e.what(), "execve failed : No such file or directory");
    EXPECT_EQ(e.args.at(0), "/nonexistent/program");
  }
  sp::Popen p({kProbe, "sleep", "30000"}, sp::output{sp::PIPE});
  try {
    p.communicate(50ms);
    FAIL();
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_STREQ(e.what(), "communicate timed out");
    EXPECT_EQ(e.limit, std::chrono::nanoseconds(50ms));
    EXPECT_EQ(e.args.at(1), "sleep");
  }
  p.kill();
  p.wait();
}

// A Command is a value: started twice it gives two independent children,
// each with pipes of its own; a copy changed apart leaves the first alone.
TEST_F(RunTest, CommandStartedTwiceGivesTwoChildren) {
  sp::Command c({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  sp::Popen a(c);
  sp::Popen b(c);
  EXPECT_NE(a.pid(), b.pid());
  EXPECT_NE(fileno(a.output()), fileno(b.output()));
  EXPECT_EQ(text(b.communicate(std::string("second")).first), "second");
  EXPECT_EQ(text(a.communicate(std::string("first")).first), "first");
  sp::Command upper = c;
  upper.with(sp::executable{"tr"});
  EXPECT_EQ(c.args(), upper.args());
  EXPECT_EQ(sp::run(sp::Command({kProbe, "argv0"}), sp::output{sp::PIPE}).output.view(),
            std::string(kProbe) + "\n");
  EXPECT_EQ(sp::run(sp::Command(std::string(kProbe) + " args split\twords"), sp::output{sp::PIPE})
                .output.view(),
            "split\nwords\n");
}

// A Command's file option makes its file again at every start: two runs of
// one Command append twice.
TEST_F(RunTest, FileOptionOfACommandOpensAtEveryStart) {
  TempDir dir;
  const std::string log = dir.file("log");
  sp::Command c({kProbe, "args", "line"}, sp::output{log});
  sp::run(c);
  sp::run(c);
  EXPECT_EQ(testing_support::read_file(log), "line\nline\n");
}

// A Command refuses error{true} before its output as a standard exception.
TEST_F(RunTest, ErrorBeforeOutputIsAStandardException) {
  EXPECT_THROW(sp::Command({kProbe}, sp::error{true}), std::invalid_argument);
  EXPECT_THROW(sp::run({kProbe, "exit", "0"}, sp::error{true}), std::invalid_argument);
  // Default stream options in a Command: the caller's own streams.
  sp::Command own({kProbe, "exit", "0"}, sp::input{}, sp::output{}, sp::error{});
  EXPECT_TRUE(own.sets_input() && own.sets_output() && own.sets_error());
  EXPECT_TRUE(sp::run(own).status.success());
  sp::CompletedProcess r =
      sp::run({kProbe, "print", "o", "e", "0"}, sp::output{sp::PIPE}, sp::error{true});
  EXPECT_EQ(r.output.view(), "oe");
}

// A Pool of Commands: each job has its own directory and environment.
TEST_F(RunTest, PoolOfCommandsWithTheirOwnSettings) {
  TempDir one;
  TempDir two;
  std::vector<sp::Command> jobs;
  jobs.emplace_back(std::vector<std::string>{kProbe, "pwd"}, sp::cwd{one.path()});
  jobs.emplace_back(std::vector<std::string>{kProbe, "pwd"}, sp::cwd{two.path()});
  jobs.emplace_back(std::vector<std::string>{kProbe, "env", "SP_JOB"},
                    sp::environment{{{"SP_JOB", "three"}}});
#if !defined(_WIN32)  // what a descriptor is
  // A job that asks for nothing is given nothing: no pipe, no null device.
  jobs.emplace_back(std::vector<std::string>{kProbe, "ids", "0", "2"}, sp::input{},
                    sp::output{sp::PIPE}, sp::error{});
#endif
  sp::Pool pool(jobs, 2);
  std::vector<std::string> got(4);
  while (auto f = pool.next()) got.at(f->index) = text(f->output);
#if !defined(_WIN32)
  EXPECT_EQ(got[3], identity(0) + "\n" + identity(2) + "\n");  // the caller's own
#endif
  EXPECT_EQ(got[0], one.path() + "\n");
  EXPECT_EQ(got[1], two.path() + "\n");
  EXPECT_EQ(got[2], "three\n");
  sp::ChildSet set;
  set.add(sp::Command({kProbe, "count"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}), "12345");
  EXPECT_EQ(text(set.next()->output), "5\n");
}

// A Pipeline of Commands builds every stage before any starts: a refused
// stage leaves nothing run.
TEST_F(RunTest, PipelineOfCommandsRunsNothingBeforeARefusedStage) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  std::vector<sp::Command> stages = {
      sp::Command(std::vector<std::string>{kProbe, "touch", marker}),
      sp::Command({kProbe, "cat"}, sp::input{sp::PIPE}),  // takes no input option
  };
  EXPECT_THROW(sp::Pipeline{stages}, std::invalid_argument);
  EXPECT_EQ(std::fopen(marker.c_str(), "r"), nullptr);
  std::vector<sp::Command> good = {sp::Command({kProbe, "args", "a b"}),
                                   sp::Command({kProbe, "cat"}, sp::output{sp::PIPE})};
  sp::Pipeline p(good);
  EXPECT_EQ(text(p.communicate().output), "a b\n");
}

// run() starts a deferred command, as check_output starts a deferred Popen.
TEST_F(RunTest, ADeferredCommandIsStarted) {
  sp::CompletedProcess r = sp::run({kProbe, "args", "late"}, sp::defer_spawn{true}, sp::capture{});
  EXPECT_EQ(r.status, sp::ExitStatus::exited_with(0));
  EXPECT_EQ(text(r.output), "late\n");
}

// A stream option with a descriptor of the caller's own is kept by the
// Command and applied at every start; a relative file name names the file
// it named when the option was built, whatever the caller's directory is
// by the start.
TEST_F(RunTest, ACommandKeepsTheCallersDescriptorsAndPaths) {
  TempDir dir;
  int fds[2];
#if defined(_WIN32)
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(pipe(fds), 0);
#endif
  sp::output o;
  o.write_fd = fds[1];  // the Command takes it
  sp::Command cmd({kProbe, "args", "to the pipe"}, std::move(o));
  EXPECT_TRUE(cmd.sets_output());
  EXPECT_EQ(sp::run(cmd).status, sp::ExitStatus::exited_with(0));
  EXPECT_EQ(sp::run(cmd).status, sp::ExitStatus::exited_with(0));
  {
    sp::Command gone = std::move(cmd);  // its last copy closes the write end
  }
  std::string got;
  char buf[256];
  for (int n; (n = static_cast<int>(read(fds[0], buf, sizeof buf))) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(got, "to the pipe\nto the pipe\n");

  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  sp::Command relative({kProbe, "args", "rel"}, sp::output("rel.txt"));
  TempDir elsewhere;
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  sp::run(relative);
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(testing_support::read_file(dir.file("rel.txt")), "rel\n");
  EXPECT_EQ(testing_support::read_file(elsewhere.file("rel.txt")), "");
}

// CompletedProcess::check() says what run(..., check{}) says, directory
// included; error texts quote every word a shell would not take literally.
TEST_F(RunTest, ChecksAndTextsNameTheCommandExactly) {
  TempDir dir;
  sp::CompletedProcess r = sp::run({kProbe, "exit", "3"}, sp::cwd{dir.path()});
  EXPECT_EQ(r.cwd, dir.path());
  try {
    r.check();
    FAIL() << "check() returned";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(e.cwd, dir.path());
  }
  const std::vector<std::pair<std::string, std::string>> words = {
      {"plain-word_1.2:3,4@5%+/x", "plain-word_1.2:3,4@5%+/x"},
      {"a;b", "'a;b'"},
      {"a|b", "'a|b'"},
      {"a&b", "'a&b'"},
      {"*", "'*'"},
      {"?", "'?'"},
      {"<x", "'<x'"},
      {">x", "'>x'"},
      {"(x)", "'(x)'"},
      {"#x", "'#x'"},
      {"~", "'~'"},
      {"`x`", "'`x`'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$HOME", "'$HOME'"},
      {"{a,b}", "'{a,b}'"},
      {"[a]", "'[a]'"},
      {"!x", "'!x'"},
  };
  for (const auto& [word, quoted] : words) {
    SCOPED_TRACE(word);
    try {
      sp::run({kProbe, "exit", "1", word}, sp::check{});
      ADD_FAILURE() << "run returned";
    } catch (const sp::CalledProcessError& e) {
      EXPECT_EQ(std::string(e.what()),
                "command \"" + std::string(kProbe) + " exit 1 " + quoted + "\" exited with code 1");
    }
  }
  try {
    sp::run({"A=b", "x"}, sp::check{});  // a first word with "=" is quoted: not an assignment
    ADD_FAILURE() << "run returned";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 19), "command \"'A=b' x\" c");
  }
}

// capture{} with an output or error option that sends the stream elsewhere
// is refused in either order (one of them would be lost silently); check{}
// in a Pool gives the result its error.
TEST_F(RunTest, ConflictingOptionsAreRefused) {
  TempDir dir;
  const std::string file = dir.file("out.txt");
  const std::vector<std::string> echo = {kProbe, "args", "x"};
  EXPECT_THROW(sp::run(echo, sp::capture{}, sp::output{file}), std::invalid_argument);
  EXPECT_THROW(sp::run(echo, sp::output{file}, sp::capture{}), std::invalid_argument);
  EXPECT_THROW(sp::run(echo, sp::capture{}, sp::error{sp::DEVNULL}), std::invalid_argument);
  EXPECT_THROW(sp::Popen(echo, sp::capture{}, sp::error{true}), std::invalid_argument);
  // A pipe is what capture{} makes anyway: no conflict.
  EXPECT_EQ(text(sp::run(echo, sp::output{sp::PIPE}, sp::capture{}).output), "x\n");
  EXPECT_EQ(text(sp::check_output({kProbe, "args", "y"}, sp::capture{})), "y\n");

  sp::Pool pool(std::vector<sp::Command>{sp::Command({kProbe, "exit", "4"}, sp::check{}),
                                         sp::Command({kProbe, "exit", "0"}, sp::check{}),
                                         sp::Command({kProbe, "exit", "5"})},
                1);
  std::vector<std::string> errors(3);
  while (auto f = pool.next()) errors[f->index] = f->check_error;
  EXPECT_EQ(errors[0], "command \"" + std::string(kProbe) + " exit 4\" exited with code 4");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(errors[2], "");  // no check{}: the status tells
}

}  // namespace
