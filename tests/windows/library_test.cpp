// The library itself on Windows: run, check_output, Popen and its exchange
// over the Windows layer, with win_probe as the child. Run under wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host_path.hpp"
#include "subprocess/subprocess.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = native(SUBPROCESS_WIN_PROBE);

std::vector<std::string> probe(std::vector<std::string> args) {
  args.insert(args.begin(), kProbe);
  return args;
}

std::string text(const sp::Buffer& b) { return std::string(b.bytes.data(), b.length); }

// Whether the process with this id still runs.
bool running(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

// A folder of the test's own under the temporary folder, removed after.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& leaf) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    path_ = std::wstring(tmp) + leaf + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempFolder() {
    for (const std::wstring& f : files_) DeleteFileW(f.c_str());
    RemoveDirectoryW(path_.c_str());
  }
  std::string utf8() const { return narrow(path_); }
  std::string file(const std::wstring& name) {
    files_.push_back(path_ + L"\\" + name);
    return narrow(files_.back());
  }

 private:
  static std::string narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
  }
  std::wstring path_;
  std::vector<std::wstring> files_;
};

}  // namespace

// The options with no Windows meaning are refused where they are written.
static_assert(std::is_constructible_v<sp::Command, std::vector<std::string>, sp::cwd>);
static_assert(std::is_constructible_v<sp::Command, std::vector<std::string>, sp::process_group>);
static_assert(!std::is_constructible_v<sp::Command, std::vector<std::string>, sp::user>);
static_assert(!std::is_constructible_v<sp::Command, std::vector<std::string>, sp::new_session>);
static_assert(!std::is_constructible_v<sp::Command, std::vector<std::string>, sp::terminal>);
static_assert(!std::is_constructible_v<sp::Command, std::vector<std::string>, sp::pass_fd>);

TEST(LibraryTest, RunCapturesBothStreamsAtOnce) {
  // More than either pipe holds, on both at once: neither side may block.
  sp::CompletedProcess r = sp::run(probe({"both", "3000000", "2000000"}), sp::capture{});
  EXPECT_EQ(r.returncode(), 0);
  EXPECT_EQ(r.output.length, 3000000u);
  EXPECT_EQ(r.error.length, 2000000u);
  EXPECT_EQ(text(r.output), std::string(3000000, 'o'));
  ASSERT_TRUE(r.usage.has_value());
}

TEST(LibraryTest, ExitCodesKeepAllTheirBits) {
  for (unsigned long code : {0ul, 3ul, 256ul, 0xC0000005ul}) {
    sp::CompletedProcess r = sp::run(probe({"exit", std::to_string(code)}));
    EXPECT_TRUE(r.status.exited());
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned>(r.status.code())), code);
  }
  try {
    sp::check_output(probe({"exit", "3"}));
    ADD_FAILURE() << "no CalledProcessError";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(e.returncode, 3);
  }
}

TEST(LibraryTest, CommunicateFeedsAndCapturesThroughACat) {
  std::string input(8 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 4096);
  sp::Popen p(probe({"cat"}), sp::input{sp::PIPE}, sp::output{sp::PIPE});
  auto [out, err] = p.communicate(input);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(out.length, input.size());
  EXPECT_TRUE(text(out) == input);
  EXPECT_EQ(err.length, 0u);
  // input_data, and a child that never reads its input is no error.
  EXPECT_EQ(text(sp::run(probe({"cat"}), sp::input_data("abc"), sp::capture{}).output), "abc");
  EXPECT_EQ(
      sp::run(probe({"noread", "50"}), sp::input_data(std::string(4 << 20, 'x'))).returncode(), 0);
}

TEST(LibraryTest, TheParentsStreamsAreFiles) {
  sp::Popen p(probe({"cat"}), sp::input{sp::PIPE}, sp::output{sp::PIPE});
  ASSERT_NE(p.input(), nullptr);
  ASSERT_EQ(std::fwrite("line one\n", 1, 9, p.input()), 9u);
  EXPECT_EQ(p.send("line two\n"), 9);
  EXPECT_TRUE(p.close_input());
  std::string got;
  char buf[64];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.output())) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "line one\nline two\n");
  EXPECT_EQ(p.wait(), 0);
}

TEST(LibraryTest, CallbacksHearWholeLines) {
  std::vector<std::string> lines;
  sp::run(probe({"args", "a", "b c", "d"}), sp::output{sp::PIPE},
          sp::on_output([&](std::string_view l) { lines.emplace_back(l); }, true));
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b c\n", "d\n"}));
}

TEST(LibraryTest, StartErrorsNameTheCall) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    const char* call;
    int error;
  } cases[] = {
      {{"no-such-program-anywhere"}, "", "execve", ENOENT},
      {{"Z:\\no\\such\\folder\\program.exe"}, "", "execve", ENOENT},
      {probe({"cwd"}), "Z:\\no\\such\\folder", "chdir", ENOENT},
  };
  for (const Case& c : cases) {
    try {
      sp::run(c.args, sp::cwd{c.dir});
      ADD_FAILURE() << c.args[0] << " started";
    } catch (const sp::CalledProcessError& e) {
      EXPECT_EQ(e.failed_call, c.call) << c.args[0];
      EXPECT_EQ(e.error_number, c.error) << c.args[0];
    }
  }
}

TEST(LibraryTest, TextThatIsNotUtf8IsRefusedBeforeTheStart) {
  const std::string bad = "\xff\xfe";
  struct Case {
    const char* what;
    std::function<void()> start;
  } cases[] = {
      {"argument",
       [&] {
         sp::run(probe({"args", bad}));
       }},
      {"program", [&] { sp::run({bad}); }},
      {"executable",
       [&] {
         sp::run(probe({"exit", "0"}), sp::executable{bad});
       }},
      {"cwd",
       [&] {
         sp::run(probe({"exit", "0"}), sp::cwd{bad});
       }},
      {"variable's name",
       [&] {
         sp::run(probe({"exit", "0"}), sp::environment{{bad, "v"}});
       }},
      {"variable's value",
       [&] {
         sp::run(probe({"exit", "0"}), sp::environment{{"V", bad}});
       }},
      {"unset name",
       [&] {
         sp::run(probe({"exit", "0"}), sp::unset_environment{bad});
       }},
      {"Popen",
       [&] {
         sp::Popen p(probe({"args", bad}), sp::output{sp::PIPE});
       }},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.start(), std::invalid_argument) << c.what;
  }
}

TEST(LibraryTest, ErrorsKeepWindowsOwnNumber) {
  try {
    sp::run({"no-such-program-anywhere"});
    ADD_FAILURE() << "started";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(e.error_number, ENOENT);
    EXPECT_EQ(e.windows_error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  }
  // An error with no errno counterpart is told in Windows' words.
  const sp::OSError e("CreateProcessW failed", EINVAL, ERROR_INTERNAL_ERROR);
  EXPECT_EQ(e.windows_error, static_cast<unsigned long>(ERROR_INTERNAL_ERROR));
  EXPECT_NE(std::string(e.what()).find("(Windows error 1359)"), std::string::npos) << e.what();
  EXPECT_EQ(std::string(e.what()).rfind("CreateProcessW failed : ", 0), 0u) << e.what();
  // One that has keeps the C runtime's words.
  EXPECT_EQ(std::string(sp::OSError("x", ENOENT, ERROR_FILE_NOT_FOUND).what()),
            sp::OSError("x", ENOENT).what());
}

TEST(LibraryTest, EnvironmentAndFolderInUtf8) {
  TempFolder dir(L"subprocess-\u00e9t\u00e9-");
  sp::CompletedProcess r = sp::run(probe({"cwd"}), sp::cwd{dir.utf8()}, sp::capture{});
  EXPECT_EQ(text(r.output), dir.utf8() + "\n");
  r = sp::run(probe({"env", "SUBPROCESS_V\u00c4R"}),
              sp::environment{{"SUBPROCESS_V\u00c4R", "v\u00e4lue \u2713"}}, sp::capture{});
  EXPECT_EQ(text(r.output), "v\u00e4lue \u2713\n");
  SetEnvironmentVariableW(L"SUBPROCESS_GONE", L"here");
  r = sp::run(probe({"env", "SUBPROCESS_GONE"}), sp::unset_environment{"subprocess_gone"},
              sp::capture{});
  EXPECT_EQ(text(r.output), "<unset>\n");  // names are compared without case
  SetEnvironmentVariableW(L"SUBPROCESS_GONE", nullptr);
}

TEST(LibraryTest, FilesAndTheNullDevice) {
  TempFolder dir(L"subprocess-files-");
  const std::string out = dir.file(L"out.txt");
  sp::run(probe({"args", "to a file"}), sp::output{out});
  sp::run(probe({"args", "and more"}), sp::output{out});  // appended
  sp::CompletedProcess r = sp::run(probe({"cat"}), sp::input{out}, sp::capture{});
  EXPECT_EQ(text(r.output), "to a file\nand more\n");
  r = sp::run(probe({"cat"}), sp::input{sp::DEVNULL}, sp::capture{});
  EXPECT_EQ(r.output.length, 0u);
  r = sp::run(probe({"both", "10", "20"}), sp::output{sp::PIPE}, sp::error{true});
  EXPECT_EQ(r.output.length, 30u);  // standard error went where standard output goes
  r = sp::run(probe({"both", "10", "20"}), sp::output{sp::DEVNULL}, sp::error{sp::PIPE});
  EXPECT_EQ(text(r.error), std::string(20, 'e'));
}

TEST(LibraryTest, WaitPollAndKill) {
  sp::Popen p(probe({"sleep", "60000"}));
  EXPECT_GT(p.pid(), 0);
  EXPECT_EQ(p.poll(), 0);
  EXPECT_FALSE(p.try_wait().has_value());
  EXPECT_THROW(p.wait(50ms), sp::TimeoutExpired);
  EXPECT_THROW(p.send_signal(SIGINT), sp::OSError);  // only terminate and kill mean something
  EXPECT_TRUE(p.kill());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_FALSE(running(static_cast<DWORD>(p.pid())));
  EXPECT_FALSE(p.terminate());  // ended and waited for: nothing to end
}

TEST(LibraryTest, ADeadlineEndsTheWholeTree) {
  for (bool contained : {false, true}) {
    sp::Command command(probe({"tree"}), sp::capture{}, sp::timeout{1500ms});
    if (contained) command.with(sp::contain{});
    try {
      sp::run(command);
      ADD_FAILURE() << "no TimeoutExpired";
    } catch (const sp::TimeoutExpired& e) {
      const std::string out = text(e.output);
      ASSERT_FALSE(out.empty()) << contained;
      const auto grandchild = static_cast<DWORD>(std::stoul(out));
      // The job ended every process in it, the grandchild among them.
      for (int i = 0; i < 100 && running(grandchild); ++i) Sleep(20);
      EXPECT_FALSE(running(grandchild)) << contained;
    }
  }
}

TEST(LibraryTest, AContainedTreeIsWaitedForAndMeasured) {
  sp::Popen p(probe({"tree"}), sp::output{sp::PIPE}, sp::contain{});
  EXPECT_TRUE(p.contained());
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p.output()), nullptr);
  const auto grandchild = static_cast<DWORD>(std::stoul(line));
  EXPECT_TRUE(running(grandchild));
  EXPECT_THROW(p.wait_tree(100ms), sp::TimeoutExpired);
  EXPECT_TRUE(p.send_signal_to_tree(SIGTERM));
  p.wait_tree();
  EXPECT_FALSE(running(grandchild));
  ASSERT_TRUE(p.tree_usage().has_value());
}

TEST(LibraryTest, PipelinesJoinStagesEndToEnd) {
  // 3 MB through two cats: more than any pipe holds, so every stage runs
  // at once, and only the last stage's output reaches the parent.
  sp::Pipeline p(std::vector<sp::Command>{sp::Command(probe({"write", "3000000"})),
                                          sp::Command(probe({"cat"})),
                                          sp::Command(probe({"cat"}), sp::output{sp::PIPE})});
  sp::PipelineResult r = p.communicate();
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output.length, 3000000u);
  EXPECT_EQ(sp::check_pipeline({probe({"args", "one", "two"}), probe({"cat"})}).str(),
            "one\ntwo\n");
  try {
    sp::check_pipeline({probe({"args", "x"}), probe({"exit", "5"})});
    ADD_FAILURE() << "no CalledProcessError";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(e.returncode, 5);
  }
}

TEST(LibraryTest, APipelineStagesDeadlineEndsItsTree) {
  sp::Pipeline p(std::vector<sp::Command>{sp::Command(probe({"tree"}), sp::timeout{500ms}),
                                          sp::Command(probe({"cat"}), sp::output{sp::PIPE})});
  const auto begun = std::chrono::steady_clock::now();
  sp::PipelineResult r = p.communicate();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  ASSERT_EQ(r.statuses.size(), 2u);
  EXPECT_FALSE(r.statuses[0].success());
  // The grandchild held the pipe to cat: it was ended with its job, so
  // cat saw its input end.
  const std::string out = text(r.output);
  ASSERT_FALSE(out.empty());
  EXPECT_FALSE(running(static_cast<DWORD>(std::stoul(out))));
  EXPECT_TRUE(r.statuses[1].success());
}

TEST(LibraryTest, ASetDrivesMoreChildrenThanOneWaitTakes) {
  // 150 children, each with its own input fed through a cat, on one
  // thread: far past the 64 handles of one wait.
  sp::ChildSet set;
  std::vector<std::string> inputs;
  for (int i = 0; i < 150; ++i) {
    inputs.push_back(std::string(20000 + i * 97, static_cast<char>('a' + i % 26)));
    set.add(sp::Popen(probe({"cat"}), sp::input{sp::PIPE}, sp::output{sp::PIPE}), inputs.back());
  }
  std::vector<bool> seen(inputs.size(), false);
  while (auto f = set.next()) {
    ASSERT_LT(f->index, inputs.size());
    EXPECT_FALSE(seen[f->index]);
    seen[f->index] = true;
    EXPECT_TRUE(f->status.success());
    EXPECT_TRUE(text(f->output) == inputs[f->index]) << f->index;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 150);
  EXPECT_EQ(set.size(), 0u);
}

TEST(LibraryTest, ASetsDeadlinesAndCallbacks) {
  sp::ChildSet set;
  std::vector<std::string> lines;
  set.add(sp::Popen(probe({"args", "one", "two"}), sp::output{sp::PIPE},
                    sp::on_output([&](std::string_view l) { lines.emplace_back(l); }, true)));
  set.add(sp::Popen(probe({"tree"}), sp::output{sp::PIPE}), {}, 500ms);
  set.add(sp::Popen(probe({"both", "100000", "200000"}), sp::capture{}));
  int finished = 0;
  while (auto f = set.next()) {
    ++finished;
    if (f->index == 0) {
      EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n"}));
      EXPECT_EQ(f->output.length, 0u);  // a callback's stream is not captured
    } else if (f->index == 1) {
      EXPECT_TRUE(f->timed_out);
      const std::string out = text(f->output);
      ASSERT_FALSE(out.empty());
      const auto grandchild = static_cast<DWORD>(std::stoul(out));
      for (int i = 0; i < 100 && running(grandchild); ++i) Sleep(20);
      EXPECT_FALSE(running(grandchild));
    } else {
      EXPECT_EQ(f->output.length, 100000u);
      EXPECT_EQ(f->error.length, 200000u);
    }
  }
  EXPECT_EQ(finished, 3);
}

TEST(LibraryTest, ADestroyedSetEndsWhatStillRuns) {
  std::vector<DWORD> pids;
  {
    sp::ChildSet set;
    for (int i = 0; i < 3; ++i) {
      sp::Popen p(probe({"sleep", "60000"}), sp::output{sp::PIPE});
      pids.push_back(static_cast<DWORD>(p.pid()));
      set.add(std::move(p));
    }
    EXPECT_TRUE(set.step().empty());
  }
  for (DWORD pid : pids) EXPECT_FALSE(running(pid)) << pid;
}

TEST(LibraryTest, APoolKeepsItsJobsRunningAndSaysWhatCouldNotStart) {
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 20; ++i) commands.push_back(probe({"exit", std::to_string(i)}));
  commands.push_back({"no-such-program-anywhere"});
  sp::Pool pool(commands, 4);
  std::vector<bool> seen(commands.size(), false);
  while (auto f = pool.next()) {
    ASSERT_LT(f->index, commands.size());
    seen[f->index] = true;
    if (f->index == 20) {
      EXPECT_FALSE(f->start_error.empty());
    } else {
      EXPECT_TRUE(f->start_error.empty());
      EXPECT_EQ(f->status.code(), static_cast<int>(f->index));
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 21);
}

TEST(LibraryTest, APassedHandleReachesTheChildUnderItsValue) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(write_end));
  sp::CompletedProcess r =
      sp::run(probe({"writeto", value, "through the handle"}), sp::pass_handle{write_end});
  EXPECT_EQ(r.returncode(), 0);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(write_end, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);  // inheritable during the start alone
  CloseHandle(write_end);
  char buf[64];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(read_end, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "through the handle");
  CloseHandle(read_end);
  EXPECT_THROW(sp::pass_handle{nullptr}, std::invalid_argument);
}

// Whether a handle is inheritable now (by a child of system() or of any
// other code).
bool inheritable(HANDLE h) {
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(h, &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST(LibraryTest, APassedHandleIsInheritableOnlyDuringItsStarts) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(write_end));
  // Listed twice in one start.
  EXPECT_EQ(sp::run(probe({"writeto", value, "x"}), sp::pass_handle{write_end},
                    sp::pass_handle{write_end})
                .returncode(),
            0);
  EXPECT_FALSE(inheritable(write_end));
  // Passed by several threads at once.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        if (sp::run(probe({"writeto", value, "y"}), sp::pass_handle{write_end}).returncode() == 0) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), 32);
  EXPECT_FALSE(inheritable(write_end));
  // One the caller made inheritable stays so.
  ASSERT_TRUE(SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  sp::run(probe({"exit", "0"}), sp::pass_handle{read_end});
  EXPECT_TRUE(inheritable(read_end));
  CloseHandle(write_end);
  CloseHandle(read_end);
}

TEST(LibraryTest, ABareNameIsSearchedInTheChildsPathWhateverItsCase) {
  TempFolder dir(L"subprocess-path-");
  const std::string copy = dir.file(L"sp-path-probe.exe");
  ASSERT_TRUE(CopyFileW(std::wstring(kProbe.begin(), kProbe.end()).c_str(),
                        std::wstring(copy.begin(), copy.end()).c_str(), FALSE));
  EXPECT_EQ(
      sp::run({"sp-path-probe", "exit", "7"}, sp::environment{{"Path", dir.utf8()}}).returncode(),
      7);
  EXPECT_THROW(sp::run({"sp-path-probe", "exit", "7"}), sp::CalledProcessError);
}

// The search never runs a program planted where the caller or the child
// happens to be: a PATH entry relative to the current folder is skipped.
// One in quotes is found, and of "PATH" and "Path" the search uses the one
// the child gets.
TEST(LibraryTest, ThePathSearchRunsNoPlantedProgram) {
  TempFolder dir(L"subprocess-planted-");
  TempFolder sub(L"subprocess-planted-sub-");
  TempFolder empty(L"subprocess-planted-empty-");
  const std::wstring probe_w(kProbe.begin(), kProbe.end());
  const std::string planted = dir.file(L"sp-planted.exe");
  ASSERT_TRUE(
      CopyFileW(probe_w.c_str(), std::wstring(planted.begin(), planted.end()).c_str(), FALSE));
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  const std::string where = dir.utf8();  // ASCII: the temporary folder's
  ASSERT_TRUE(SetCurrentDirectoryW(std::wstring(where.begin(), where.end()).c_str()));
  for (const char* entry : {".", ".\\", "sp-nothing;.", "C:."}) {
    EXPECT_THROW(sp::run({"sp-planted", "exit", "7"}, sp::environment{{"PATH", entry}}),
                 sp::CalledProcessError)
        << entry;
  }
  SetCurrentDirectoryW(before);
  // Relative to neither folder: not the child's cwd either.
  EXPECT_THROW(
      sp::run({"sp-planted", "exit", "7"}, sp::environment{{"PATH", "."}}, sp::cwd{dir.utf8()}),
      sp::CalledProcessError);
  // In quotes, beside others.
  EXPECT_EQ(sp::run({"sp-planted", "exit", "7"},
                    sp::environment{{"PATH", empty.utf8() + ";\"" + dir.utf8() + "\";C:\\x"}})
                .returncode(),
            7);
  // PATH and Path both given: the child gets one, and the program is looked
  // for there.
  sp::CompletedProcess r =
      sp::run({"sp-planted", "env", "PATH"},
              sp::environment{{"PATH", empty.utf8()}, {"Path", dir.utf8()}}, sp::capture{});
  EXPECT_EQ(text(r.output), dir.utf8() + "\n");
  EXPECT_THROW(sp::run({"sp-planted", "exit", "7"},
                       sp::environment{{"PATH", dir.utf8()}, {"Path", empty.utf8()}}),
               sp::CalledProcessError);
}

TEST(LibraryTest, APipelineOfMoreStagesThanOneWaitTakes) {
  // 70 cats, each with its error piped: 72 streams in flight at once, past
  // the 64 handles of one wait.
  constexpr int kStages = 70;
  std::vector<sp::Command> stages;
  for (int i = 0; i < kStages; ++i) {
    sp::Command c(probe({"cat"}), sp::error{sp::PIPE});
    if (i == 0) c.with(sp::input{sp::PIPE});
    if (i == kStages - 1) c.with(sp::output{sp::PIPE});
    stages.push_back(std::move(c));
  }
  sp::Pipeline p(stages);
  sp::PipelineResult r = p.communicate(std::string(300000, 'p'));
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output.length, 300000u);
  EXPECT_EQ(r.errors.size(), static_cast<std::size_t>(kStages));
}

TEST(LibraryTest, ThreadsStartingChildrenAtOnceKeepTheirOwnStreams) {
  // Each start lists only its own child's handles, so a child started on
  // one thread never holds another thread's pipe open.
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string input(std::size_t{1} << 20, static_cast<char>('a' + t));
        sp::Popen p(probe({"cat"}), sp::input{sp::PIPE}, sp::output{sp::PIPE});
        auto [out, err] = p.communicate(input);
        if (text(out) == input && p.wait() == 0) good.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// A child that leads a new group hears CTRL_BREAK, Windows' polite stop,
// from send_signal_to_group and from a deadline's first step. Wine 8
// delivers no console control event to another process group (the call
// fails), so there this is skipped; the fallback is tested below.
TEST(LibraryTest, AGroupLeaderHearsCtrlBreak) {
  if (GetConsoleWindow() == nullptr) AllocConsole();  // the event goes through a shared console
  sp::Popen p(probe({"onbreak", "30000"}), sp::process_group{0}, sp::output{sp::PIPE});
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p.output()), nullptr);
  EXPECT_STREQ(line, "ready\n");
  try {
    EXPECT_TRUE(p.send_signal_to_group(SIGTERM));
  } catch (const sp::OSError& e) {
    p.kill();
    p.wait();
    GTEST_SKIP() << "no console control event reaches another group here: " << e.what();
  }
  auto [out, err] = p.communicate();
  EXPECT_EQ(text(out), "break\n");
  EXPECT_EQ(p.wait(), 5);
  try {
    sp::run(probe({"onbreak", "30000"}), sp::process_group{0}, sp::capture{}, sp::timeout{500ms});
    ADD_FAILURE() << "no deadline";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_EQ(text(e.output), "ready\nbreak\n");
  }
}

// Where the event cannot be sent the deadline ends the job at once; a
// child that leads no group has no group to reach; a group to join is
// refused.
TEST(LibraryTest, AGroupLeadersDeadlineEndsItWhereNoBreakReachesIt) {
  try {
    sp::run(probe({"onbreak", "30000"}), sp::process_group{0}, sp::console{sp::console::detached},
            sp::capture{}, sp::timeout{300ms});
    ADD_FAILURE() << "no deadline";
  } catch (const sp::TimeoutExpired& e) {
    EXPECT_EQ(text(e.output), "ready\n");  // and run has reaped it
  }
  sp::Popen q(probe({"onbreak", "30000"}), sp::output{sp::PIPE});
  EXPECT_FALSE(q.send_signal_to_group(SIGTERM));
  q.kill();
  q.wait();
  EXPECT_THROW(sp::run(probe({"exit", "0"}), sp::process_group{7}), std::invalid_argument);
}

// The raw line reaches the program exactly as written, and the program is
// still the one the first argument names.
TEST(LibraryTest, ARawCommandLineReachesTheProgramAsWritten) {
  const std::string line = "sp-any-name cmdline  a\\\"b  \"c d\"\\ %PATH% ^&";
  sp::CompletedProcess r =
      sp::run(probe({"ignored"}), sp::raw_command_line{line}, sp::capture{}, sp::check{});
  EXPECT_EQ(text(r.output), line + "\n");
  // A program that splits it the C runtime's way sees what the line says.
  r = sp::run(probe({}), sp::raw_command_line{"p args \"a \"\"b\" c\\\\\\\"d"}, sp::capture{});
  EXPECT_EQ(text(r.output), "a \"b\nc\\\"d\n");
  EXPECT_THROW(sp::run({"C:\\x.bat"}, sp::raw_command_line{"x.bat /c"}), std::invalid_argument);
  EXPECT_THROW(sp::run(probe({}), sp::raw_command_line{std::string("a\0b", 3)}), sp::OSError);
}

// A console without a window against none at all. Wine 8 gives a child of
// `new_console` no console where it has no display, and the test's own
// process none to inherit, so those two are not tested here.
TEST(LibraryTest, ConsoleModesChooseTheChildsConsole) {
  struct Case {
    sp::console::mode mode;
    const char* seen;
  } cases[] = {{sp::console::detached, "none\n"}, {sp::console::no_window, "console\n"}};
  for (const Case& c : cases) {
    sp::CompletedProcess r = sp::run(probe({"console"}), sp::console{c.mode}, sp::capture{});
    EXPECT_EQ(text(r.output), c.seen) << c.mode;
    EXPECT_EQ(r.returncode(), 0);
  }
  EXPECT_THROW(sp::console{static_cast<sp::console::mode>(9)}, std::invalid_argument);
}

// Through the library: a batch file's program gets the arguments verbatim,
// and a line longer than cmd.exe takes is refused instead of running
// nothing with exit 0.
TEST(LibraryTest, ABatchFilesArgumentsReachItsProgramVerbatim) {
  TempFolder dir(L"subprocess-batch-");
  const std::string script = dir.file(L"args.bat");
  {
    FILE* f = std::fopen(script.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "@\"%s\" args %%*\r\n", kProbe.c_str());
    std::fclose(f);
  }
  const std::vector<std::string> hostile = {
      "x\\",          "\" --injected --output=evil.txt \"", "C:\\dir\\", "next", "\\", "\\",
      "a&b|c<d>e^f!g"};
  std::vector<std::string> args = {script};
  args.insert(args.end(), hostile.begin(), hostile.end());
  std::string expected;
  for (const std::string& a : hostile) expected += a + "\n";
  sp::ChildSet set;
  set.add(sp::Popen(args, sp::output{sp::PIPE}));
  EXPECT_EQ(text(sp::run(args, sp::capture{}, sp::check{}).output), expected);
  EXPECT_EQ(text(set.next()->output), expected);
  EXPECT_THROW(sp::run({script, std::string(8200, 'a')}), std::invalid_argument);
  EXPECT_THROW(sp::run({script, "50%"}), std::invalid_argument);
}
