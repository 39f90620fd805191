// One row per setting, one column per way of running a child: a setting
// means the same under communicate, check_output, run, a ChildSet (alone,
// and beside a large writer, so that its captures are lent to a reading
// thread, and holding many children, so that the row's child is held by
// its pipes alone), a ChildSet's start(), a Pool (fed through input_data
// where the row has input) and a Pipeline, on POSIX and on Windows where
// the row has a meaning there. Each
// cell checks the bytes, what callbacks got, how the child ended, and what
// the row says must hold after it (nothing left running).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "pattern.hpp"
#include "text.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

enum class Driver {
  communicate,
  check_output,
  run,
  child_set,
  lent_set,
  large_set,
  started_set,
  pool,
  pipeline
};

constexpr Driver kDrivers[] = {Driver::communicate, Driver::check_output, Driver::run,
                               Driver::child_set,   Driver::lent_set,     Driver::large_set,
                               Driver::started_set, Driver::pool,         Driver::pipeline};

// Children a large set holds before the row's: past what it keeps pidfds
// for, so that the row's child is held by its pipes alone.
constexpr int kLargeSet = 70;

const char* name_of(Driver d) {
  switch (d) {
    case Driver::communicate:
      return "communicate";
    case Driver::check_output:
      return "check_output";
    case Driver::run:
      return "run";
    case Driver::child_set:
      return "ChildSet";
    case Driver::lent_set:
      return "ChildSet beside a large writer";
    case Driver::large_set:
      return "ChildSet of many children";
    case Driver::started_set:
      return "ChildSet::start";
    case Driver::pool:
      return "Pool";
    default:
      return "Pipeline";
  }
}

struct Outcome {
  std::string out;
  std::string err;
  sp::ExitStatus status;
  std::vector<std::string> delivered;  // what a callback was handed
};

// A setting: how to build the child (deferred, with the setting's options;
// `sink` collects what callbacks get), the same command and options through
// check_output (empty where the setting needs a Popen of the caller's), what
// to do once the child runs and before the driver takes it, the input, and
// what every driver must give back (check_output gives no error stream).
struct Row {
  const char* name;
  std::function<sp::Command(std::vector<std::string>& sink)> make;
  std::function<sp::Buffer(std::vector<std::string>& sink)> check;
  std::function<void(sp::Popen&)> prepare;  // may be empty
  std::string input;
  Outcome expected;
  std::chrono::milliseconds within{0};  // when set: each cell takes less
  // When set: checks the output in place of `expected.out`, and what must
  // hold once the driver has given its result (nothing left running).
  std::function<void(const Outcome&)> after = {};
  bool contained = false;  // needs contain{}: skipped where no cgroup can be made
};

Outcome drive(const Row& row, Driver driver) {
  Outcome got;
  if (driver == Driver::check_output) {
    try {
      got.out = text(row.check(got.delivered));
      got.status = sp::ExitStatus::exited_with(0);
    } catch (const sp::CalledProcessError& e) {
      got.out = text(e.output);
      got.status = sp::ExitStatus::exited_with(e.returncode);
    }
    got.err = row.expected.err;
    return got;
  }
  if (driver == Driver::started_set) {
    // Started on the set's start threads, its input and options with it.
    sp::ChildSet set(sp::threads{2});
    const std::size_t index = set.start(row.make(got.delivered), row.input);
    while (std::optional<sp::Finished> f = set.next()) {
      if (f->index != index) continue;
      EXPECT_EQ(f->start_error, "");
      got.out = text(f->output);
      got.err = text(f->error);
      got.status = f->status;
    }
    return got;
  }
  if (driver == Driver::pool || driver == Driver::run) {
    sp::Command c = row.make(got.delivered);
    if (!row.input.empty()) c.with(sp::input_data(row.input));
    if (driver == Driver::run) {
      sp::CompletedProcess r = sp::run(c);
      got.out = text(r.output);
      got.err = text(r.error);
      got.status = r.status;
      return got;
    }
    sp::Pool pool(std::vector<sp::Command>{c}, 1);
    std::optional<sp::Finished> f = pool.next();
    if (!f) return got;
    got.out = text(f->output);
    got.err = text(f->error);
    got.status = f->status;
    return got;
  }
  sp::Popen p(row.make(got.delivered), sp::defer_spawn{true});
  if (driver == Driver::pipeline) {
    std::vector<sp::Popen> stages;
    stages.push_back(std::move(p));
    sp::Pipeline pipeline(std::move(stages));
    if (row.prepare) row.prepare(pipeline.stage(0));
    sp::PipelineResult r = pipeline.communicate(row.input);
    got.out = text(r.output);
    got.err = text(r.errors[0]);
    got.status = r.statuses[0];
    return got;
  }
  p.start_process();
  if (row.prepare) row.prepare(p);
  if (driver == Driver::communicate) {
    auto [out, err] = p.communicate(row.input);
    got.out = text(out);
    got.err = text(err);
    got.status = p.exit_status().value_or(sp::ExitStatus());
    return got;
  }
  sp::ChildSet set(sp::threads{2});
  if (driver == Driver::lent_set) {
    // A writer whose pipe is full when the row's child is added: its
    // capture is lent, and from then on every capture of the set is.
    set.add(sp::Popen({kProbe, "write", "3000000", "0"}, sp::output{sp::PIPE}));
    std::this_thread::sleep_for(100ms);
  }
  if (driver == Driver::large_set) {
    // Idle children that hold no pipe; the set ends them once it is gone.
    for (int i = 0; i < kLargeSet; ++i) set.add(sp::Popen({kProbe, "sleep", "30000"}));
  }
  const std::size_t index = set.add(std::move(p), row.input);
  while (std::optional<sp::Finished> f = set.next()) {
    if (f->index != index) continue;
    got.out = text(f->output);
    got.err = text(f->error);
    got.status = f->status;
    if (driver == Driver::large_set) break;
  }
  return got;
}

class DriversTest : public testing_support::LeakCheckedTest,
                    public ::testing::WithParamInterface<Row> {};

// Whether contain{} can be had here (a delegated cgroup v2, or a job).
bool can_contain() {
  try {
    sp::run({kProbe, "exit", "0"}, sp::contain{});
    return true;
  } catch (const sp::OSError&) {
    return false;
  }
}

TEST_P(DriversTest, SettingMeansTheSameUnderEveryDriver) {
  const Row& row = GetParam();
  if (row.contained && !can_contain()) GTEST_SKIP() << "no cgroup can be made here";
  for (Driver d : kDrivers) {
    if (d == Driver::check_output && !row.check) continue;
    // A Pool and run take commands: a row that acts on the started child
    // has no cell there.
    if ((d == Driver::pool || d == Driver::run || d == Driver::started_set) && row.prepare) {
      continue;
    }
#if defined(_WIN32)
    if (d == Driver::large_set) continue;  // a child there holds no descriptor to spare
#endif
    SCOPED_TRACE(name_of(d));
    auto start = std::chrono::steady_clock::now();
    Outcome got = drive(row, d);
    if (row.within.count() > 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, row.within);
    }
    if (row.after) {
      row.after(got);
    } else {
      EXPECT_TRUE(got.out == row.expected.out) << got.out.size() << " bytes of output";
    }
    EXPECT_EQ(got.err, row.expected.err);
    EXPECT_EQ(got.status, row.expected.status);
    EXPECT_EQ(got.delivered, row.expected.delivered);
  }
}

[[maybe_unused]] auto collect(std::vector<std::string>& sink) {
  return [&sink](std::string_view s) { sink.emplace_back(s); };
}

[[maybe_unused]] std::vector<std::string> chunks_of(const std::string& s) { return {s}; }

const Row kRows[] = {
    // What a buffered stream read ahead before the driver took the child
    // is the first of the capture.
    Row{"read_ahead",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "args", "a", "b", "c"}, sp::output{sp::PIPE},
                             sp::bufsize{4096});
        },
        {},
        [](sp::Popen& p) {
          char line[8] = {};
          ASSERT_NE(fgets(line, sizeof line, p.output()), nullptr);
          ASSERT_STREQ(line, "a\n");
        },
        "",
        {"b\nc\n", "", sp::ExitStatus::exited_with(0), {}}},
    // A line callback gets whole lines and the last partial one; the
    // stream is not captured, the other one is.
    Row{"line_callback",
        [](std::vector<std::string>& sink) {
          return sp::Command({kProbe, "print", "x\ny", "e", "0"}, sp::output{sp::PIPE},
                             sp::error{sp::PIPE}, sp::on_output(collect(sink), true));
        },
        [](std::vector<std::string>& sink) {
          return sp::check_output({kProbe, "print", "x\ny", "e", "0"}, sp::error{sp::PIPE},
                                  sp::on_output(collect(sink), true));
        },
        {},
        "",
        {"", "e", sp::ExitStatus::exited_with(0), {"x\n", "y"}}},
    // A chunk callback beside a captured error.
    Row{"chunk_callback",
        [](std::vector<std::string>& sink) {
          return sp::Command({kProbe, "print", "out", "err", "4"}, sp::output{sp::PIPE},
                             sp::error{sp::PIPE}, sp::on_error(collect(sink)));
        },
        [](std::vector<std::string>& sink) {
          return sp::check_output({kProbe, "print", "out", "err", "4"}, sp::error{sp::PIPE},
                                  sp::on_error(collect(sink)));
        },
        {},
        "",
        {"out", "", sp::ExitStatus::exited_with(4), chunks_of("err")}},
    // What send() left in a buffered input goes before the driver's
    // own input.
    Row{"buffered_send_first",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
                             sp::bufsize{4096});
        },
        {},
        [](sp::Popen& p) { ASSERT_EQ(p.send("first "), 6); },
        "second",
        {"first second", "", sp::ExitStatus::exited_with(0), {}}},
#if !defined(_WIN32)  // SOCKET is POSIX's
    // The socket transport.
    Row{"socket",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "write", "300000", "0"}, sp::output{sp::SOCKET});
        },
        [](std::vector<std::string>&) {
          return sp::check_output({kProbe, "write", "300000", "0"}, sp::output{sp::SOCKET});
        },
        {},
        "",
        {pattern(300000, 1), "", sp::ExitStatus::exited_with(0), {}}},
#endif
    // Input data given as an option: the first exchange writes it.
    Row{"input_data",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "count"}, sp::input_data("hello"), sp::output{sp::PIPE});
        },
        [](std::vector<std::string>&) {
          return sp::check_output({kProbe, "count"}, sp::input_data("hello"));
        },
        {},
        "",
        {"5\n", "", sp::ExitStatus::exited_with(0), {}}},
    // Output and error captured by one option.
    Row{"capture",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "print", "out", "err", "0"}, sp::capture{});
        },
        {},
        {},
        "",
        {"out", "err", sp::ExitStatus::exited_with(0), {}}},
    // The null device as input.
    Row{"devnull_input",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "count"}, sp::input{sp::DEVNULL}, sp::output{sp::PIPE});
        },
        [](std::vector<std::string>&) {
          return sp::check_output({kProbe, "count"}, sp::input{sp::DEVNULL});
        },
        {},
        "",
        {"0\n", "", sp::ExitStatus::exited_with(0), {}}},
#if !defined(_WIN32)  // the terminal is POSIX's
    // A pseudo-terminal: the child sees one, what is typed arrives, its
    // output comes back with the terminal's line ends, and closing the
    // input ends it.
    Row{"terminal",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "tty"}, sp::terminal{30, 90, false});
        },
        {},
        {},
        "hi\n",
        {"tty 1 1 1\r\nctty 1\r\nsize 30 90\r\ngot hi\r\nsize 30 90\r\n",
         "",
         sp::ExitStatus::exited_with(0),
         {}}},
    // A raw terminal passes control bytes as they are (no signal from ^C,
    // no end from ^D, no CR/LF translation).
    Row{"terminal_raw",
        [](std::vector<std::string>&) {
          sp::terminal raw;
          raw.raw = true;
          return sp::Command({"head", "-c", "8"}, raw);
        },
        {},
        {},
        std::string("\x03\x04\x1a") + "a\r\nb\n",
        {std::string("\x03\x04\x1a") + "a\r\nb\n", "", sp::ExitStatus::exited_with(0), {}},
        10s},
    // Input a terminal child never reads ends with the child's side: no
    // driver spins or waits on it.
    Row{"terminal_unread_input",
        [](std::vector<std::string>&) {
          sp::terminal quiet;
          quiet.echo = false;
          return sp::Command({"true"}, quiet);
        },
        {},
        {},
        std::string(20000, 'x'),
        {"", "", sp::ExitStatus::exited_with(0), {}},
        10s},
#endif
#if !defined(_WIN32)  // a grandchild holds the pipe, and no pid to end it by is printed
    // A drain limit: every byte the child wrote is kept, and the
    // descendant that holds the pipe (20 s) does not hold the call.
    Row{"drain_limit",
        [](std::vector<std::string>&) {
          return sp::Command(
              {"sh", "-c", "sleep 20 </dev/null 2>/dev/null & head -c 100000 /dev/zero"},
              sp::output{sp::PIPE}, sp::drain_limit{50ms});
        },
        [](std::vector<std::string>&) {
          return sp::check_output(
              {"sh", "-c", "sleep 20 </dev/null 2>/dev/null & head -c 100000 /dev/zero"},
              sp::drain_limit{50ms});
        },
        {},
        "",
        {std::string(100000, '\0'), "", sp::ExitStatus::exited_with(0), {}},
        10s},
#endif
    // A contained tree: the child ends at once and leaves a grandchild
    // holding its output; the drain limit ends the read, and no driver
    // leaves the grandchild running once its result is given.
    Row{"contain",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "hold", "30000", "0"}, sp::output{sp::PIPE}, sp::contain{},
                             sp::drain_limit{200ms});
        },
        [](std::vector<std::string>&) {
          return sp::check_output({kProbe, "hold", "30000", "0"}, sp::contain{},
                                  sp::drain_limit{200ms});
        },
        {},
        "",
        {"", "", sp::ExitStatus::exited_with(0), {}},
        10s,
        [](const Outcome& got) {
          const int grandchild = std::atoi(got.out.c_str());
          ASSERT_GT(grandchild, 1) << got.out;
          bool ended = false;
          for (int i = 0; i < 500 && !ended; ++i) {
            ended = testing_support::has_ended(grandchild);
            if (!ended) std::this_thread::sleep_for(10ms);
          }
          EXPECT_TRUE(ended) << "the contained grandchild " << grandchild << " outlived its driver";
          if (!ended) testing_support::end_process(grandchild);
        },
        true},
#if !defined(_WIN32)  // the child's attributes are POSIX's
    // The child's attributes, set before the exec.
    Row{"attributes",
        [](std::vector<std::string>&) {
          return sp::Command({kProbe, "attrs"}, sp::output{sp::PIPE}, sp::file_mode_mask{027},
                             sp::resource_limit{RLIMIT_NOFILE, 100, 100});
        },
        [](std::vector<std::string>&) {
          return sp::check_output({kProbe, "attrs"}, sp::file_mode_mask{027},
                                  sp::resource_limit{RLIMIT_NOFILE, 100, 100});
        },
        {},
        "",
        {"", "", sp::ExitStatus::exited_with(0), {}},
        {},
        [](const Outcome& got) {
          EXPECT_NE(got.out.find("umask 027\n"), std::string::npos) << got.out;
          EXPECT_NE(got.out.find("nofile 100 100\n"), std::string::npos) << got.out;
        }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Settings, DriversTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A command past its deadline that writes 2 MB when it gets SIGTERM and
// exits 3: its pipes are read during the grace, so every byte arrives and
// it ends by itself, under check_output's deadline, a ChildSet's and a
// pipeline stage's.
class DeadlineTest : public testing_support::LeakCheckedTest {};

#if !defined(_WIN32)  // no SIGTERM to write on there
TEST_F(DeadlineTest, KeepsReadingDuringTheGrace) {
  const std::vector<std::string> cmd = {kProbe, "on-term-write", "2000000"};
  // Five seconds, so that a slow machine has the probe's handler in place
  // before the deadline: a thread-sanitized probe on two cores busy with the
  // rest of the suite once had none after two (its SIGTERM was held while
  // the sanitizer's runtime started, and SIGKILL ended it). 2 MB is more
  // than a grown pipe holds, so it arrives only if the pipe is read during
  // the grace.
  constexpr auto kDeadline = 5s;
  try {
    sp::check_output(cmd, sp::timeout{kDeadline});
    ADD_FAILURE() << "check_output returned";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_EQ(e.output.length, 2000000u);
    EXPECT_TRUE(text(e.output) == pattern(2000000, 1));
  }
  sp::ChildSet set;
  set.add(sp::Popen(cmd, sp::output{sp::PIPE}), "", kDeadline);
  auto f = set.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->timed_out);
  EXPECT_EQ(f->output.length, 2000000u);
  EXPECT_EQ(f->status, sp::ExitStatus::exited_with(3));
  sp::Pipeline pipeline(sp::Popen(cmd, sp::timeout{kDeadline}, sp::defer_spawn{true}),
                        sp::Popen({kProbe, "cat"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  sp::PipelineResult r = pipeline.communicate();
  EXPECT_EQ(r.output.length, 2000000u);
  EXPECT_EQ(r.statuses[0], sp::ExitStatus::exited_with(3));
}
#endif

// A `timeout` option ends the child at its deadline under check_output, a
// ChildSet and a Pipeline alike.
TEST_F(DeadlineTest, TimeoutOptionEndsTheChildUnderEveryDriver) {
  const std::vector<std::string> cmd = {kProbe, "say-sleep", "started", "30000"};
  // A second, so that a slow machine has the probe's output written first.
  EXPECT_THROW(sp::check_output(cmd, sp::timeout{1s}), sp::TimeoutExpired);
  sp::ChildSet set;
  set.add(sp::Popen(cmd, sp::output{sp::PIPE}, sp::timeout{1s}));
  auto f = set.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->timed_out);
  EXPECT_EQ(text(f->output), "started");
  EXPECT_EQ(f->status, testing_support::ended_by(SIGTERM));
  sp::Pipeline pipeline(sp::Popen(cmd, sp::timeout{1s}, sp::defer_spawn{true}),
                        sp::Popen({kProbe, "cat"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  sp::PipelineResult r = pipeline.communicate();
  EXPECT_EQ(text(r.output), "started");
  EXPECT_EQ(r.statuses[0], testing_support::ended_by(SIGTERM));
}

// A Popen whose timed communicate expired, handed to a ChildSet: what that
// exchange captured and the rest of its input are kept.
TEST_F(DeadlineTest, ChildSetGoesOnWithAStoppedExchange) {
  sp::Popen p({kProbe, "steps", "o=first\n", "s=300", "--", "cat"}, sp::input{sp::PIPE},
              sp::output{sp::PIPE});
  const std::string input(200000, 'i');
  EXPECT_THROW(p.communicate(input, 100ms), sp::TimeoutExpired);
  sp::ChildSet set;
  set.add(std::move(p), "ignored");
  auto f = set.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(text(f->output) == "first\n" + input) << f->output.length;
  EXPECT_TRUE(f->status.success());
}

// ------------------------------------------------------------------- input

class InputTest : public testing_support::LeakCheckedTest {};

// What send() holds for a buffered input never makes a timed exchange wait
// past its deadline on a child that does not read.
TEST_F(InputTest, HeldBytesDoNotHoldATimedExchange) {
  sp::Popen p({kProbe, "sleep", "3000"}, sp::input{sp::PIPE}, sp::bufsize{1 << 20});
  ASSERT_EQ(p.send(std::string(200000, 's')), 200000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(p.communicate(100ms), sp::TimeoutExpired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  p.kill();
  p.wait();
}

// Nor do they hold the destruction: what the pipe does not take at once is
// given up with the stream.
TEST_F(InputTest, HeldBytesDoNotHoldTheDestruction) {
  int pid = -1;
  auto start = std::chrono::steady_clock::now();
  {
    sp::Popen p({kProbe, "sleep", "3000"}, sp::input{sp::PIPE}, sp::bufsize{1 << 20});
    pid = p.pid();
    ASSERT_EQ(p.send(std::string(200000, 's')), 200000);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
#if defined(_WIN32)
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
#else
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
#endif
}

// Bytes sent between a deadline and the retry reach the child, buffered or
// not, and so do bytes sent on an input the caller made non-blocking.
TEST_F(InputTest, NoSentByteIsLost) {
  const std::vector<std::string> slow_count = {kProbe, "steps", "s=300", "--", "count"};
  for (int size : {0, 4096}) {
    SCOPED_TRACE(size);
    sp::Popen p(slow_count, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::bufsize{size});
    EXPECT_THROW(p.communicate(std::string(200000, 'a'), 100ms), sp::TimeoutExpired);
    EXPECT_EQ(p.send(std::string(1000, 'b')), 1000);
    EXPECT_EQ(text(p.communicate().first), "201000\n");
  }
#if !defined(_WIN32)  // a descriptor made non-blocking
  sp::Popen p(slow_count, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  int fd = fileno(p.input());
  ASSERT_NE(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), -1);
  EXPECT_EQ(p.send(std::string(66536, 'c')), 66536);
  EXPECT_EQ(text(p.communicate().first), "66536\n");
#endif
}

}  // namespace
