// The Windows layer against the raw system calls, side by side in one run
// (under wine in CI: only the ratios mean something there).
//   start + wait:  win::start + wait_for + exit_code, against CreateProcessW
//                  + WaitForSingleObject + GetExitCodeProcess
//   run:           the library's run, against the same raw calls
//   run capture:   256 MiB through run, against one overlapped ReadFile
//                  loop into a growing buffer
//   set of 100:    100 writers through a ChildSet, against one completion
//                  port over their pipes
// Usage: bench_windows <win_probe.exe> [rounds]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "named_pipe.hpp"
#include "process.hpp"
#include "subprocess/subprocess.hpp"
#include "unicode.hpp"

namespace win = subprocess::detail::win;
using Clock = std::chrono::steady_clock;

namespace {

std::string probe;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double library_start() {
  auto t = Clock::now();
  win::StartRequest request;
  request.args = {probe, "exit", "0"};
  win::Started s = win::start(request);
  win::wait_for(s.process.get(), std::nullopt);
  if (win::exit_code(s.process.get()) != 0u) std::abort();
  return seconds_since(t);
}

double raw_start() {
  auto t = Clock::now();
  std::wstring app = win::widen(probe);
  std::wstring line = L"\"" + app + L"\" exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::abort();
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (code != 0) std::abort();
  return seconds_since(t);
}

constexpr std::size_t kCapture = std::size_t{256} << 20;

// Starts the writer with its output on a fresh pipe; the parent's end back.
win::UniqueHandle writer(win::Started& s, std::size_t bytes = kCapture) {
  win::PipeEnds out = win::make_pipe(true);
  win::StartRequest request;
  request.args = {probe, "write", std::to_string(bytes)};
  request.output = out.child.get();
  s = win::start(request);
  return std::move(out.parent);
}

double raw_capture() {
  win::Started s;
  win::UniqueHandle out = writer(s);
  auto t = Clock::now();
  std::string data;
  std::size_t length = 0;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (;;) {
    if (data.size() - length < 4096) data.resize(std::max<std::size_t>(65536, data.size() * 3 / 2));
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD room = static_cast<DWORD>(std::min<std::size_t>(data.size() - length, 1 << 20));
    DWORD n = 0;
    if (!ReadFile(out.get(), data.data() + length, room, nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      break;
    }
    if (!GetOverlappedResult(out.get(), &ov, &n, TRUE)) break;
    length += n;
  }
  data.resize(length);
  double d = seconds_since(t);
  CloseHandle(event);
  if (data.size() != kCapture) std::abort();
  win::wait_for(s.process.get(), std::nullopt);
  return d;
}

// The library's own calls: run to the end, and run capturing the output.
double run_start() {
  auto t = Clock::now();
  if (subprocess::run({probe, "exit", "0"}).returncode() != 0) std::abort();
  return seconds_since(t);
}

double run_capture() {
  auto t = Clock::now();
  subprocess::CompletedProcess r = subprocess::run({probe, "write", std::to_string(kCapture)},
                                                   subprocess::output{subprocess::PIPE});
  if (r.output.length != kCapture) std::abort();
  return seconds_since(t);
}

double raw_start_capture() {
  auto t = Clock::now();
  raw_capture();
  return seconds_since(t);
}

// Many children at once: 100 writers of 256 KiB each, every output
// captured, through the library's ChildSet and through one completion port
// over their pipes, read as directly as Windows allows.
constexpr int kChildren = 100;
constexpr std::size_t kEach = std::size_t{256} << 10;

double set_many() {
  auto t = Clock::now();
  subprocess::ChildSet set;
  for (int i = 0; i < kChildren; ++i) {
    set.add(subprocess::Popen({probe, "write", std::to_string(kEach)},
                              subprocess::output{subprocess::PIPE}));
  }
  int done = 0;
  while (auto f = set.next()) {
    if (f->output.length != kEach) std::abort();
    ++done;
  }
  if (done != kChildren) std::abort();
  return seconds_since(t);
}

struct RawChild {
  win::Started process;
  win::UniqueHandle output;
  OVERLAPPED ov{};
  std::string data;
  std::size_t length = 0;
  bool done = false;
};

// Asks for the next read; false once the pipe has ended.
bool read_next(RawChild& c) {
  if (c.data.size() - c.length < 65536) c.data.resize(c.data.size() + (1 << 20));
  c.ov = OVERLAPPED{};
  if (!ReadFile(c.output.get(), c.data.data() + c.length, 65536, nullptr, &c.ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  return true;
}

double port_many() {
  auto t = Clock::now();
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  std::vector<RawChild> children(kChildren);
  for (RawChild& c : children) {
    c.output = writer(c.process, kEach);
    CreateIoCompletionPort(c.output.get(), port, reinterpret_cast<ULONG_PTR>(&c), 1);
    if (!read_next(c)) c.done = true;
  }
  int left = kChildren;
  for (const RawChild& c : children) left -= c.done ? 1 : 0;
  while (left > 0) {
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &n, &key, &ov, INFINITE);
    auto& c = *reinterpret_cast<RawChild*>(key);
    if (ok) c.length += n;
    if (!ok || !read_next(c)) {
      c.done = true;
      --left;
    }
  }
  for (RawChild& c : children) {
    if (c.length != kEach) std::abort();
    win::wait_for(c.process.process.get(), std::nullopt);
  }
  CloseHandle(port);
  return seconds_since(t);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates the two, so both see the same machine; medians and their ratio.
void compare(const char* name, double (*library)(), double (*raw)(), int rounds, double goal) {
  std::vector<double> a, b;
  library();
  raw();  // warm-up
  for (int i = 0; i < rounds; ++i) {
    a.push_back(library());
    b.push_back(raw());
  }
  double ratio = median(a) / median(b);
  std::printf("%-14s library %9.3f ms  raw %9.3f ms  ratio %.3f  (goal <= %.2f: %s)\n", name,
              median(a) * 1e3, median(b) * 1e3, ratio, goal, ratio <= goal ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_windows <win_probe.exe> [rounds]\n");
    return 2;
  }
  probe = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  compare("start + wait", library_start, raw_start, rounds * 4, 1.05);
  compare("run", run_start, raw_start, rounds * 4, 1.05);
  compare("run capture", run_capture, raw_start_capture, std::max(3, rounds / 6), 1.10);
  compare("set of 100", set_many, port_many, std::max(3, rounds / 6), 1.10);
}
