// The Windows platform layer, run under wine in CI: command lines that the
// child's runtime splits back unchanged, batch files that cannot run an
// argument as a command, the environment and folder in UTF-16, exit codes
// in full, start errors as Windows gives them, only listed handles
// inherited, and a job that ends a whole tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.hpp"
#include "environment.hpp"
#include "host_path.hpp"
#include "named_pipe.hpp"
#include "process.hpp"
#include "unicode.hpp"

namespace win = subprocess::detail::win;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = native(SUBPROCESS_WIN_PROBE);

// What a finished child left behind: the bytes of its standard output and its exit code at the
// full 32 bits Windows keeps.
struct Result {
  std::string output;
  DWORD code = 0;
};

// Reads the parent's end of a pipe to its end with overlapped reads.
std::string read_all(HANDLE h) {
  std::string out;
  // A manual-reset event, as overlapped calls expect: ReadFile resets it when a read starts, so
  // one event serves every round of the loop.
  win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  char buf[65536];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    // A read that has to wait reports failure with ERROR_IO_PENDING, which is no error here. The
    // byte count pointer is null because the count comes from GetOverlappedResult below.
    if (!ReadFile(h, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) break;
    if (!GetOverlappedResult(h, &ov, &n, TRUE)) break;  // ERROR_BROKEN_PIPE: the end
    out.append(buf, n);
  }
  return out;
}

// Takes the request by value and sets the output on its own copy, so a caller can change its
// request and run it again. Reading comes before waiting: a child that writes more than the pipe
// holds would block, and a wait placed first would run out its 10 seconds.
Result run(win::StartRequest request) {
  win::PipeEnds pipe = win::make_pipe(true);
  EXPECT_TRUE(pipe.parent && pipe.child);
  request.output = pipe.child.get();
  win::Started s = win::start(request);
  // The parent must give up its copy of the write end once the child has started. While it holds
  // one, the pipe has a writer and read_all would wait for an end that cannot come.
  pipe.child.reset();
  Result r;
  r.output = read_all(pipe.parent.get());
  EXPECT_TRUE(win::wait_for(s.process.get(), 10s));
  // With no exit code to give, the result is 0xFFFFFFFF, so a test that expects 0 still fails.
  r.code = win::exit_code(s.process.get()).value_or(~0u);
  return r;
}

// Builds what the probe prints for a list of arguments: each one followed by a newline. {"a", ""}
// becomes "a\n\n", so an empty argument still shows as a blank line.
std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += l + "\n";
  return s;
}

// The path comes back with a backslash at its end, so callers append a file name directly. n
// counts the characters without the terminating null.
std::string temp_dir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buf);
  return win::narrow(std::wstring(buf, n));
}

// The probe as a cat between two fresh pipes: the child, and the parent's
// ends (the child's ends are closed once it has them).
struct Cat {
  win::Started child;
  win::UniqueHandle input;
  win::UniqueHandle output;
};

// The braced list is evaluated left to right: the child starts first, then the parent's ends are
// moved out. The child's ends stay behind in the two local pairs and close on return, which lets
// the cat see the end of its input and the reader the end of the output.
Cat start_cat() {
  win::PipeEnds in = win::make_pipe(false), out = win::make_pipe(true);
  win::StartRequest request;
  request.args = {kProbe, "cat"};
  request.input = in.child.get();
  request.output = out.child.get();
  return {win::start(request), std::move(in.parent), std::move(out.parent)};
}

}  // namespace

TEST(CommandLine, ArgumentsRoundTripThroughTheChildsRuntime) {
  // Backslashes are plain text to the child's parser unless a quote follows them, so the list has
  // runs of them before a quote, at the end of an argument and on their own.
  const std::vector<std::string> hostile = {"plain",
                                            "",
                                            "two words",
                                            "tab\there",
                                            "\"",
                                            "\"quoted\"",
                                            "a\\b",
                                            "trailing\\",
                                            "\\\\",
                                            "\\\"",
                                            "a\\\\\"b",
                                            "end\\\\",
                                            "x\"y\"z",
                                            "é ü",
                                            "日本語",
                                            "  ",
                                            "new\nline",
                                            "*?[]",
                                            "a&b|c",
                                            "%PATH%",
                                            "^",
                                            "'single'",
                                            "\\\\server\\share\\"};
  // The C runtime and CommandLineToArgvW each have their own parser, and a line must split the
  // same way under both.
  for (const char* mode : {"args", "shellargs"}) {
    SCOPED_TRACE(mode);
    win::StartRequest request;
    request.args = {kProbe, mode};
    request.args.insert(request.args.end(), hostile.begin(), hostile.end());
    Result r = run(request);
    EXPECT_EQ(r.code, 0u);
    // Comparing the whole output also checks the number of arguments: "two words" split in two
    // would print "two\nwords\n" in place of one line.
    EXPECT_EQ(r.output, lines(hostile));
  }
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::wstring arg, written;
  };
  const std::vector<Case> cases = {
      {L"plain", L"x plain"},           {L"", L"x \"\""},
      {L"a b", L"x \"a b\""},           {L"a\\b", L"x a\\b"},
      {L"a\\\"b", L"x \"a\\\\\\\"b\""}, {L"end\\ ", L"x \"end\\ \""},
      {L"end \\", L"x \"end \\\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win::command_line({L"x", c.arg}), c.written);
  }
  EXPECT_EQ(win::command_line({L"C:\\Program Files\\p.exe"}), L"\"C:\\Program Files\\p.exe\"");
  // The program's name is split off by simpler rules, in which a backslash does not escape a
  // quote. A name with a quote in it therefore cannot be written and is refused.
  EXPECT_THROW(win::command_line({L"a\"b"}), std::invalid_argument);
}

TEST(CommandLine, TooLongIsRefusedWithWindowsOwnError) {
  // The empty last argument is written as two quotes, and taking off those 2 leaves the length up
  // to and including the space before it. A run of 'a' needs no quotes, so kMaxCommandLine - used
  // of them fill the line to the limit exactly, and one more goes over it.
  win::StartRequest request;
  // What the line holds before the last argument: that one fills the rest.
  const std::size_t used = win::command_line({win::widen(kProbe), L"args", L""}).size() - 2;
  request.args = {kProbe, "args", std::string(win::kMaxCommandLine - used, 'a')};
  Result r = run(request);
  EXPECT_EQ(r.code, 0u);
  // The extra 1 is the newline the probe prints after the argument.
  EXPECT_EQ(r.output.size(), win::kMaxCommandLine - used + 1);
  request.args.back() += 'a';
  try {
    win::start(request);
    ADD_FAILURE() << "a command line over the limit started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_FILENAME_EXCED_RANGE);
  }
}

TEST(CommandLine, TextThatIsNotUtf8IsRefused) {
  win::StartRequest request;
  // Neither byte can occur anywhere in UTF-8. Such text has to be refused, since a replacement
  // character would hand the child a different argument without notice.
  request.args = {kProbe, "args", "\xff\xfe"};
  EXPECT_THROW(win::start(request), std::invalid_argument);
}

TEST(Batch, NamesThatWindowsRunsThroughCmd) {
  // Case does not matter, and trailing dots and spaces are ignored because Windows drops them when
  // it opens the file. "x.bat. ." still names x.bat.
  for (const wchar_t* name :
       {L"x.bat", L"X.CMD", L"dir\\x.Bat", L"x.bat.", L"x.cmd  ", L"x.bat. ."}) {
    EXPECT_TRUE(win::is_batch_file(name)) << win::narrow(name);
  }
  for (const wchar_t* name : {L"x.exe", L"bat", L"x.batx", L".ba", L"x_bat"}) {
    EXPECT_FALSE(win::is_batch_file(name)) << win::narrow(name);
  }
}

TEST(Batch, HostileArgumentsStayText) {
  const std::string script = temp_dir() + "subprocess-echo.bat";
  {
    // The inner block closes the stream, so the script is complete on disk and no longer open for
    // writing when cmd.exe reads it.
    std::ofstream f(win::widen(script).c_str());
    f << "@echo off\r\n"
         "echo [%1]\r\n"
         "echo [%2]\r\n"
         "echo [%3]\r\n"
         "echo [%4]\r\n"
         "echo [%5]\r\n"
         "echo [%6]\r\n";
  }
  win::StartRequest request;
  request.args = {script, "&echo INJECTED", "|echo INJECTED", "\"&echo INJECTED&\"",
                  "a^b",  "!PATH!",         ">x <y (z)"};
  Result r = run(request);
  EXPECT_EQ(r.code, 0u) << r.output;
  // Echoed as text, the word is followed by a quote or an ampersand. The word right before a line
  // end would mean that an argument had run as a command.
  EXPECT_EQ(r.output.find("INJECTED\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[\"&echo INJECTED\"]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[\"a^b\"]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("[\"!PATH!\"]"), std::string::npos) << r.output;
  // %3 keeps the quotes it was passed with: one outer pair, and each quote of the argument doubled
  // inside it, which makes three in a row at both ends.
  EXPECT_NE(r.output.find("[\"\"\"&echo INJECTED&\"\"\"]"), std::string::npos) << r.output;
  // cmd.exe expands percent signs even between quotes, and a line break ends its command, so
  // quoting cannot protect either. A lone percent sign, as in 50%, is refused as well.
  for (const char* refused : {"%PATH%", "50%", "two\nlines", "cr\r"}) {
    request.args = {script, refused};
    EXPECT_THROW(win::start(request), std::invalid_argument) << refused;
  }
  DeleteFileW(win::widen(script).c_str());
}

// A script that hands its arguments to a program (the probe, which lists
// them as its C runtime splits them) gets them back unchanged, whatever
// they hold and however the script's name is spelled.
TEST(Batch, ArgumentsReachTheScriptsProgramVerbatim) {
  // The arguments pass through two parsers, cmd.exe and then the probe's runtime, and their order
  // matters. If the backslash of "x\" escaped its closing quote, the next argument would break out
  // and --injected would arrive as an argument of its own.
  const std::vector<std::string> hostile = {"x\\",       "\" --injected --output=evil.txt \"",
                                            "C:\\dir\\", "next",
                                            "\\",        "\\",
                                            "\\\\\"",    "a\\\\\"b\\\\",
                                            "\"",        "\"\"",
                                            "",          "two words",
                                            "^&|<>!()",  "\"&echo INJECTED&\"",
                                            "!PATH!",    "tab\there",
                                            "é 日本"};
  const std::string dir = temp_dir();
  for (const char* name : {"subprocess-args.bat", "subprocess-args.BAT", "subprocess-args.cmd"}) {
    const std::string script = dir + name;
    {
      std::ofstream f(win::widen(script).c_str());
      // %* hands the arguments on as raw text, quotes included. The @ keeps cmd.exe from echoing
      // the line, so the output holds the probe's lines alone.
      f << "@\"" << kProbe << "\" args %*\r\n";
    }
    // Windows drops trailing dots and spaces when it opens the file.
    for (const std::string& spelled : {script, script + " ", script + "."}) {
      SCOPED_TRACE(spelled);
      win::StartRequest request;
      request.args = {spelled};
      request.args.insert(request.args.end(), hostile.begin(), hostile.end());
      Result r = run(request);
      EXPECT_EQ(r.code, 0u);
      EXPECT_EQ(r.output, lines(hostile));
    }
    DeleteFileW(win::widen(script).c_str());
  }
}

// A line longer than cmd.exe takes would run nothing and end with 0: it is
// refused, and one at the limit runs.
TEST(Batch, LongestLineCmdTakes) {
  const std::wstring script = L"C:\\x.bat";
  // Nothing is started here, so neither file has to exist. Unlike the plain command line, the
  // quotes stay in the count: a batch argument is quoted even when it is plain text, so the fill
  // adds exactly its own length.
  const std::size_t used = win::batch_command_line(L"C:\\cmd.exe", script, {script, L""}).size();
  const std::wstring fill(win::kMaxBatchCommandLine - used, L'a');
  EXPECT_EQ(win::batch_command_line(L"C:\\cmd.exe", script, {script, fill}).size(),
            win::kMaxBatchCommandLine);
  EXPECT_THROW(win::batch_command_line(L"C:\\cmd.exe", script, {script, fill + L"a"}),
               std::invalid_argument);
}

TEST(Process, ExitCodesKeepAllTheirBits) {
  // Cut to 8 bits, 256 would read as 0 and 300 as 44. The last two do not fit a signed 32-bit
  // number and would turn negative in one.
  for (DWORD code : {0ul, 1ul, 255ul, 256ul, 300ul, 0xC0000005ul, 0xFFFFFFFFul}) {
    win::StartRequest request;
    request.args = {kProbe, "exit", std::to_string(code)};
    EXPECT_EQ(run(request).code, code);
  }
}

TEST(Process, StartErrorsAreWindowsOwn) {
  const std::string text = temp_dir() + "subprocess-not-a-program.exe";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // start that tries to run it.
  std::ofstream(win::widen(text).c_str()) << "text, not a program\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    int code;
  };
  // Each row has one thing wrong. The missing folder is paired with the real probe, so the error
  // can come from the folder alone.
  const std::vector<Case> cases = {
      {"no such program", {"subprocess-no-such-program"}, "", ERROR_FILE_NOT_FOUND},
      {"no such path", {"C:\\no\\such\\folder\\p.exe"}, "", ERROR_PATH_NOT_FOUND},
      {"no such folder to start in",
       {kProbe, "exit", "0"},
       "C:\\no\\such\\folder",
       ERROR_DIRECTORY},
      {"not a program", {text}, "", ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::StartRequest request;
    request.args = c.args;
    request.cwd = c.cwd;
    try {
      win::start(request);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code) << e.what();
    }
  }
  DeleteFileW(win::widen(text).c_str());
}

TEST(Process, EnvironmentAndFolderInUnicode) {
  const std::string dir = temp_dir() + "subprocess-tést-日本";
  CreateDirectoryW(win::widen(dir).c_str(), nullptr);
  win::StartRequest request;
  request.args = {kProbe, "cwd"};
  request.cwd = dir;
  EXPECT_EQ(run(request).output, dir + "\n");
  RemoveDirectoryW(win::widen(dir).c_str());

  // Starting from an empty request also drops the folder, which was just removed and would make
  // the next start fail.
  request = {};
  request.args = {kProbe, "env", "ÉTÉ_日本"};
  request.set = {{"ÉTÉ_日本", "valeur ü"}};
  EXPECT_EQ(run(request).output, "valeur ü\n");

  // Names compare without regard to case, as Windows compares them.
  SetEnvironmentVariableW(L"SUBPROCESS_MIXED_Case", L"parent");
  request = {};
  request.args = {kProbe, "env", "SUBPROCESS_MIXED_CASE"};
  EXPECT_EQ(run(request).output, "parent\n");
  // The spelling differs from both the parent's and the probe's, so the removal has to match
  // without regard to case.
  request.unset = {"subprocess_mixed_case"};
  EXPECT_EQ(run(request).output, "<unset>\n");
  request.unset.clear();
  // Setting the name in another case must replace the inherited variable. If both stayed in the
  // block, the child could still find "parent".
  request.set = {{"subprocess_MIXED_case", "child"}};
  EXPECT_EQ(run(request).output, "child\n");
  request.set.clear();
  request.clear_environment = true;
  EXPECT_EQ(run(request).output, "<unset>\n");
  SetEnvironmentVariableW(L"SUBPROCESS_MIXED_Case", nullptr);
}

TEST(Process, EnvironmentBlockIsSortedAsWindowsExpects) {
  std::wstring block = win::environment_block(true, {}, {{"b", "2"}, {"A", "1"}, {"_x", "3"}});
  // Names sort as if in upper case: A, B, then the underscore, which comes after Z. By raw
  // character codes _x would come before b. The length is given because the text holds nulls: 4 +
  // 4 + 5 characters for the entries and 1 for the null that ends the block.
  EXPECT_EQ(block, std::wstring(L"A=1\0b=2\0_x=3\0\0", 14));
  EXPECT_EQ(win::environment_block(true, {}, {}), std::wstring(L"\0\0", 2));
  // The first equals sign after a name ends it, so A=B would be read back as a variable A with the
  // value "B=1".
  EXPECT_THROW(win::environment_block(true, {}, {{"A=B", "1"}}), std::invalid_argument);
  EXPECT_THROW(win::environment_block(true, {}, {{"", "1"}}), std::invalid_argument);
}

TEST(Process, OnlyListedHandlesReachTheChild) {
  // An inheritable pipe that no start lists: the child must not hold it.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &inherit, 0));
  win::UniqueHandle read_end(r), write_end(w);
  win::UniqueHandle null = win::open_null_device();
  win::StartRequest request;
  request.args = {kProbe, "sleep", "5000"};
  request.input = request.output = request.error = null.get();
  win::Started s = win::start(request);
  // From here the pipe has no writer unless the child inherited one. The read then fails at once
  // with ERROR_BROKEN_PIPE; a child holding the write end would keep it waiting.
  write_end.reset();
  char c;
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(read_end.get(), &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  // A child that did hold the pipe would also lead to a broken pipe, but only after its 5 seconds
  // of sleep. Finding it still running shows that the end came from this process closing its own
  // handle.
  EXPECT_FALSE(win::exit_code(s.process.get())) << "the child ended before the read";
  EXPECT_TRUE(win::terminate(s.process.get(), 1));
  EXPECT_TRUE(win::wait_for(s.process.get(), 10s));
  // Ending a child that has ended is not an error.
  EXPECT_TRUE(win::terminate(s.process.get(), 1));
  EXPECT_EQ(win::exit_code(s.process.get()), 1u);
}

// A handle passed beside the standard ones (pass_fd's counterpart): the
// child gets it under the same value, and writes through it.
TEST(Process, PassedHandleReachesTheChild) {
  win::PipeEnds extra = win::make_pipe(true);
  win::UniqueHandle null = win::open_null_device();
  win::StartRequest request;
  // An inherited handle keeps its numeric value in the child, so the number can travel as plain
  // text and the probe turns it back into a handle.
  const auto value = reinterpret_cast<std::uintptr_t>(extra.child.get());
  request.args = {kProbe, "writeto", std::to_string(value), "through the passed handle"};
  request.input = request.output = request.error = null.get();
  request.inherit = {extra.child.get()};
  win::Started s = win::start(request);
  // Closed after the start, since the handle must be open to be inherited, and before the read,
  // which ends once the child's copy is gone too.
  extra.child.reset();
  EXPECT_EQ(read_all(extra.parent.get()), "through the passed handle");
  EXPECT_TRUE(win::wait_for(s.process.get(), 10s));
  EXPECT_EQ(win::exit_code(s.process.get()), 0u);
}

// A caller without standard handles (a service), or with a stale one: the
// child starts with none in their place.
TEST(Process, CallerWithoutStandardHandles) {
  HANDLE saved_in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE saved_err = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7ff0)));
  win::StartRequest request;
  request.args = {kProbe, "args", "started"};
  Result r = run(request);
  // The standard handles belong to the whole test process, so they are put back before the results
  // are checked. Standard output was left alone because run gives the child a pipe for it.
  SetStdHandle(STD_INPUT_HANDLE, saved_in);
  SetStdHandle(STD_ERROR_HANDLE, saved_err);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.output, "started\n");
}

TEST(Process, PipeCarriesALargeOutputAndAnInput) {
  win::StartRequest request;
  // Far more than a pipe buffers, so the child can finish only while the parent is reading.
  request.args = {kProbe, "write", "3000000"};
  Result r = run(request);
  EXPECT_EQ(r.output, std::string(3000000, 'x'));

  // Through a cat: written while it runs, read once the input is closed.
  Cat cat = start_cat();
  win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const std::string data = "through the child\n";
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD n = 0;
  if (!WriteFile(cat.input.get(), data.data(), static_cast<DWORD>(data.size()), nullptr, &ov)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(GetOverlappedResult(cat.input.get(), &ov, &n, TRUE));
  EXPECT_EQ(n, data.size());
  // The cat copies until its input ends. Without this close it would keep waiting for more, and
  // read_all below with it.
  cat.input.reset();
  EXPECT_EQ(read_all(cat.output.get()), data);
  EXPECT_TRUE(win::wait_for(cat.child.process.get(), 10s));
}

TEST(Job, EndsTheWholeTree) {
  win::PipeEnds out = win::make_pipe(true);
  win::StartRequest request;
  request.args = {kProbe, "tree"};
  request.output = out.child.get();
  win::Started s = win::start(request);
  out.child.reset();
  // The grandchild's id, read up to its line's end.
  std::string line;
  win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // One read may return part of the line, so the pieces are collected until the newline. Reading
  // to the pipe's end would not do: the probe sleeps for 60 seconds after printing the id.
  while (line.find('\n') == std::string::npos) {
    char buf[64];
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    if (!ReadFile(out.parent.get(), buf, sizeof buf, nullptr, &ov)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(out.parent.get(), &ov, &n, TRUE));
    line.append(buf, n);
  }
  const DWORD grandchild = static_cast<DWORD>(std::stoul(line));
  // SYNCHRONIZE is the right that waiting needs. Opened while the grandchild runs, the handle
  // keeps referring to that process after it ends, even if Windows gives its id to another.
  win::UniqueHandle g(OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  ASSERT_TRUE(g) << "the grandchild " << grandchild << " is not running";
  // Both processes are asleep, so this wait has to time out. It shows that the later success comes
  // from ending the tree.
  EXPECT_FALSE(win::wait_tree(s, 100ms));
  EXPECT_TRUE(win::terminate_tree(s, 9));
  EXPECT_TRUE(win::wait_tree(s, 10s));
  // The zero timeout just looks at the state: once wait_tree has succeeded, the grandchild must
  // have ended already.
  EXPECT_EQ(WaitForSingleObject(g.get(), 0), WAIT_OBJECT_0) << "the grandchild outlived its job";
  EXPECT_EQ(win::exit_code(s.process.get()), 9u);
}
