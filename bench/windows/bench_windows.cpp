// The Windows layer against the raw system calls, side by side in one run
// (under wine in CI: only the ratios mean something there).
//   start + wait:  win::start + wait_for + exit_code, against CreateProcessW
//                  + WaitForSingleObject + GetExitCodeProcess
//   capture:       256 MiB through win::Exchange, against one overlapped
//                  ReadFile loop into a growing buffer
// Usage: bench_windows <win_probe.exe> [rounds]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "group.hpp"
#include "named_pipe.hpp"
#include "process.hpp"
#include "stream_exchange.hpp"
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
win::UniqueHandle writer(win::Started& s) {
  win::PipeEnds out = win::make_pipe(true);
  win::StartRequest request;
  request.args = {probe, "write", std::to_string(kCapture)};
  request.output = out.child.get();
  s = win::start(request);
  return std::move(out.parent);
}

double library_capture() {
  win::Started s;
  win::UniqueHandle out = writer(s);
  auto t = Clock::now();
  win::Exchange x({}, {}, std::move(out), {});
  x.run(std::nullopt);
  double d = seconds_since(t);
  if (x.output().size() != kCapture) std::abort();
  win::wait_for(s.process.get(), std::nullopt);
  return d;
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
// captured, through the library's ChildSet and through the layer's own
// completion-port loop (ChildGroup), which starts and reads them as
// directly as Windows allows.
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

double group_many() {
  auto t = Clock::now();
  win::ChildGroup group;
  for (int i = 0; i < kChildren; ++i) {
    win::PipeEnds out = win::make_pipe(true);
    win::StartRequest request;
    request.args = {probe, "write", std::to_string(kEach)};
    request.output = out.child.get();
    win::Started s = win::start(request);
    out.child.reset();
    group.add(std::move(s), {}, {}, std::move(out.parent), {});
  }
  int done = 0;
  while (auto r = group.next()) {
    if (r->output.size() != kEach) std::abort();
    ++done;
  }
  if (done != kChildren) std::abort();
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
  compare("capture 256M", library_capture, raw_capture, std::max(3, rounds / 6), 1.10);
  compare("run", run_start, raw_start, rounds * 4, 1.05);
  compare("run capture", run_capture, raw_start_capture, std::max(3, rounds / 6), 1.10);
  compare("set of 100", set_many, group_many, std::max(3, rounds / 6), 1.10);
}
