// Capturing large outputs: the library beside raw read loops over pipes from
// the same command, and waiting for a sleeping child.
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <benchmark/benchmark.h>
#include <subprocess/subprocess.hpp>

#include "pair.hpp"

extern char** environ;

namespace sp = subprocess;

namespace {

const std::string kWriter = SUBPROCESS_BENCH_WRITER;

// A fresh, untouched buffer of the final size, as any API returning new
// memory must use.
struct FreshBuffer {
  explicit FreshBuffer(std::size_t n) : size(n) {
    data = static_cast<char*>(
        mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~FreshBuffer() { munmap(data, size); }
  char* data;
  std::size_t size;
};

pid_t spawn_writer(std::size_t out, std::size_t err, int out_fd, int err_fd) {
  std::string a1 = std::to_string(out), a2 = std::to_string(err);
  char* argv[] = {const_cast<char*>(kWriter.c_str()), a1.data(), a2.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd != -1) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = 0;
  posix_spawn(&pid, kWriter.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void raw_read_loop(benchmark::State& state, std::size_t n) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
  pid_t pid = spawn_writer(n, 0, fds[1], -1);
  close(fds[1]);
  FreshBuffer buf(n + 1);
  std::size_t total = 0;
  for (ssize_t r; (r = read(fds[0], buf.data + total, buf.size - total)) > 0;) {
    total += static_cast<std::size_t>(r);
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (total != n) state.SkipWithError("short capture");
}

void BM_CheckOutput_1GiB(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 30;
  const std::string cmd = kWriter + " " + std::to_string(n);
  run_pair(
      state,
      [&] {
        sp::Buffer b = sp::check_output(cmd);
        if (b.length != n) state.SkipWithError("short capture");
      },
      [&] { raw_read_loop(state, n); });
  state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_CheckOutput_1GiB)->UseManualTime()->Iterations(3);

// The same capture over the socket transport ("library") beside a pipe
// ("raw" here is the library over a pipe).
void BM_CheckOutput_1GiB_Socket(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 30;
  const std::string cmd = kWriter + " " + std::to_string(n);
  run_pair(
      state,
      [&] {
        sp::Buffer b = sp::check_output(cmd, sp::output{sp::SOCKET});
        if (b.length != n) state.SkipWithError("short capture");
      },
      [&] {
        sp::Buffer b = sp::check_output(cmd);
        if (b.length != n) state.SkipWithError("short capture");
      });
  state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_CheckOutput_1GiB_Socket)->UseManualTime()->Iterations(3);

void raw_poll_loop(benchmark::State& state, std::size_t n) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return state.SkipWithError("pipe failed");
  }
  // The raw loop gets the same large pipes the library asks for.
  fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  fcntl(err[0], F_SETPIPE_SZ, 1 << 20);
  pid_t pid = spawn_writer(n, n, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  FreshBuffer ob(n + 1), eb(n + 1);
  std::size_t got[2] = {0, 0};
  pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  FreshBuffer* bufs[2] = {&ob, &eb};
  int open_count = 2;
  while (open_count > 0) {
    poll(pfd, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd == -1 || pfd[i].revents == 0) continue;
      ssize_t r = read(pfd[i].fd, bufs[i]->data + got[i], bufs[i]->size - got[i]);
      if (r <= 0) {
        close(pfd[i].fd);
        pfd[i].fd = -1;
        --open_count;
      } else {
        got[i] += static_cast<std::size_t>(r);
      }
    }
  }
  waitpid(pid, nullptr, 0);
  if (got[0] != n || got[1] != n) state.SkipWithError("short capture");
}

void BM_Communicate_2x256MiB(benchmark::State& state) {
  const std::size_t n = std::size_t{256} << 20;
  const std::string size = std::to_string(n);
  run_pair(
      state,
      [&] {
        sp::Popen p({kWriter.c_str(), size.c_str(), size.c_str()}, sp::output{sp::PIPE},
                    sp::error{sp::PIPE});
        auto res = p.communicate();
        if (res.first.length != n || res.second.length != n) state.SkipWithError("short");
      },
      [&] { raw_poll_loop(state, n); });
  state.counters["bytes"] = static_cast<double>(2 * n);
}
BENCHMARK(BM_Communicate_2x256MiB)->UseManualTime()->Iterations(5);

// 100 MB in and out of `cat`: run() fed through input_data (the bytes
// moved in) beside Popen + communicate of the same bytes.
void BM_Run_InputData_100MB(benchmark::State& state) {
  const std::size_t n = std::size_t{100} << 20;
  const std::string data(n, 'x');
  run_pair(
      state,
      [&] {
        std::string bytes = data;  // the caller's own copy, handed over (both sides make it)
        auto r = sp::run({"cat"}, sp::input_data{std::move(bytes)}, sp::capture{});
        if (r.output.length != n) state.SkipWithError("short");
      },
      [&] {
        std::string bytes = data;
        sp::Popen p({"cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::error{sp::PIPE});
        auto res = p.communicate(bytes);
        if (res.first.length != n) state.SkipWithError("short");
      });
  state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_Run_InputData_100MB)->UseManualTime()->Iterations(5);

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The parent's CPU time while it waits for a child that sleeps 1 s; the
// counters "library" and "raw" are CPU seconds here.
void BM_Wait_Sleep1(benchmark::State& state) {
  double lib_cpu = 0;
  double raw_cpu = 0;
  for (auto _ : state) {
    {
      sp::Popen p({"sleep", "1"});
      double before = cpu_seconds();
      p.wait();
      lib_cpu += cpu_seconds() - before;
    }
    char a0[] = "sleep", a1[] = "1";
    char* argv[] = {a0, a1, nullptr};
    pid_t pid = 0;
    posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
    double before = cpu_seconds();
    waitpid(pid, nullptr, 0);
    raw_cpu += cpu_seconds() - before;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["library"] = lib_cpu / n;
  state.counters["raw"] = raw_cpu / n;
  state.counters["ratio"] = raw_cpu > 0 ? lib_cpu / raw_cpu : 0;
}
BENCHMARK(BM_Wait_Sleep1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with a timed wait (a 10 s deadline): "library" is the timed
// wait's CPU seconds, "raw" the untimed wait's, side by side.
void BM_TimedWait_Sleep1(benchmark::State& state) {
  double timed_cpu = 0;
  double untimed_cpu = 0;
  for (auto _ : state) {
    {
      sp::Popen p({"sleep", "1"});
      double before = cpu_seconds();
      p.wait(std::chrono::seconds(10));
      timed_cpu += cpu_seconds() - before;
    }
    sp::Popen p({"sleep", "1"});
    double before = cpu_seconds();
    p.wait();
    untimed_cpu += cpu_seconds() - before;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["library"] = timed_cpu / n;
  state.counters["raw"] = untimed_cpu / n;
  state.counters["ratio"] = untimed_cpu > 0 ? timed_cpu / untimed_cpu : 0;
}
BENCHMARK(BM_TimedWait_Sleep1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A timed exchange of 2 x 256 MiB (a deadline far away) beside the untimed
// one: both run the same one-thread loop.
void BM_TimedCommunicate_2x256MiB(benchmark::State& state) {
  const std::size_t n = std::size_t{256} << 20;
  const std::string size = std::to_string(n);
  auto exchange = [&](bool timed) {
    sp::Popen p({kWriter.c_str(), size.c_str(), size.c_str()}, sp::output{sp::PIPE},
                sp::error{sp::PIPE});
    auto res = timed ? p.communicate(std::chrono::seconds(60)) : p.communicate();
    if (res.first.length != n || res.second.length != n) state.SkipWithError("short");
  };
  run_pair(
      state, [&] { exchange(true); }, [&] { exchange(false); });
  state.counters["bytes"] = static_cast<double>(2 * n);
}
BENCHMARK(BM_TimedCommunicate_2x256MiB)->UseManualTime()->Iterations(5);

// check_output of a shell and a background sleep in a session of their own
// with a 100 ms deadline: "library" is how long after the deadline the call
// returns (the group ended, reaped, the pipe read to its end); "raw" is the
// deadline itself, for scale.
void BM_CheckOutput_DeadlineLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kDeadline = std::chrono::milliseconds(100);
  double late = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    try {
      sp::check_output({"sh", "-c", "sleep 100 & sleep 100"}, sp::timeout{kDeadline},
                       sp::new_session{true});
      state.SkipWithError("returned");
    } catch (const sp::TimeoutExpired&) {
    }
    late += std::chrono::duration<double>(Clock::now() - t0 - kDeadline).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["library"] = late / n;
  state.counters["raw"] = std::chrono::duration<double>(kDeadline).count();
  state.counters["ratio"] = late / n / std::chrono::duration<double>(kDeadline).count();
}
BENCHMARK(BM_CheckOutput_DeadlineLatency)->Iterations(20)->Unit(benchmark::kMillisecond);

// A contained tree of 100 processes that all ignore SIGTERM, given a
// 100 ms deadline in a ChildSet once the whole tree runs: "library" is how
// long after the end of the 200 ms grace the result comes (every process
// killed through cgroup.kill, the pipe at its end, the child reaped);
// "raw" is the grace, for scale.
void BM_ContainedDeadline_Tree100(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kDeadline = std::chrono::milliseconds(100);
  constexpr auto kGrace = std::chrono::milliseconds(200);
  const char* script =
      "trap '' TERM; i=0; while [ $i -lt 99 ]; do sleep 30 & i=$((i+1)); done; echo ready; "
      "sleep 30";
  double late = 0;
  for (auto _ : state) {
    std::optional<sp::Popen> p;
    try {
      p.emplace(std::vector<std::string>{"sh", "-c", script}, sp::output{sp::PIPE}, sp::contain{});
    } catch (const sp::OSError& e) {
      return state.SkipWithError(e.what());
    }
    char line[16];
    if (std::fgets(line, sizeof line, p->output()) == nullptr)
      return state.SkipWithError("no tree");
    sp::ChildSet set(sp::threads{1});
    auto t0 = Clock::now();
    set.add(std::move(*p), "", kDeadline);
    auto f = set.next();
    if (!f || !f->timed_out) return state.SkipWithError("no deadline");
    late += std::chrono::duration<double>(Clock::now() - t0 - kDeadline - kGrace).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["library"] = late / n;
  state.counters["raw"] = std::chrono::duration<double>(kGrace).count();
  state.counters["ratio"] = late / n / std::chrono::duration<double>(kGrace).count();
}
BENCHMARK(BM_ContainedDeadline_Tree100)->Iterations(10)->Unit(benchmark::kMillisecond);

// One 64 MiB line (the writer's bytes hold no newline) through a line
// callback ("library") against the same bytes through a chunk callback
// ("raw"): the cost of joining a long line.
void BM_LineCallback_64MiB(benchmark::State& state) {
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  auto run = [&](bool lines) {
    std::size_t got = 0;
    sp::Popen p({kWriter, std::to_string(kBytes), "0"}, sp::output{sp::PIPE},
                sp::on_output([&got](std::string_view s) { got += s.size(); }, lines));
    p.communicate();
    if (got != kBytes) state.SkipWithError("short");
  };
  run_pair(
      state, [&] { run(true); }, [&] { run(false); });
}
BENCHMARK(BM_LineCallback_64MiB)->UseManualTime()->Iterations(5);

// 80 MiB in lines of 80 bytes through a line callback ("library") against
// a raw read loop that finds each line with memchr and hands it to a plain
// function ("raw"): what delivering lines costs beyond finding them.
void BM_LineCallback_ManyLines(benchmark::State& state) {
  constexpr std::size_t kBytes = std::size_t{80} << 20;  // 1,048,576 lines
  constexpr std::size_t kLines = kBytes / 80;
  const std::string n = std::to_string(kBytes);
  auto library = [&] {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    sp::Popen p({kWriter, n, "0", "lines"}, sp::output{sp::PIPE},
                sp::on_output(
                    [&](std::string_view line) {
                      ++lines;
                      bytes += line.size();
                    },
                    true));
    p.communicate();
    if (lines != kLines || bytes != kBytes) state.SkipWithError("short");
  };
  auto raw = [&] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
    std::string a1 = n, a2 = "0", a3 = "lines";
    char* argv[] = {const_cast<char*>(kWriter.c_str()), a1.data(), a2.data(), a3.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    posix_spawn(&pid, kWriter.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::size_t lines = 0;
    std::size_t bytes = 0;
    auto line = [&](const char*, std::size_t len) {
      ++lines;
      bytes += len;
    };
    static char buf[65536];
    std::size_t held = 0;  // a partial line at the front of buf
    for (ssize_t r; (r = read(fds[0], buf + held, sizeof buf - held)) > 0;) {
      std::size_t end = held + static_cast<std::size_t>(r);
      std::size_t at = 0;
      while (const void* nl = std::memchr(buf + at, '\n', end - at)) {
        std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
        line(buf + at, stop - at);
        at = stop;
      }
      held = end - at;
      std::memmove(buf, buf + at, held);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (lines != kLines || bytes != kBytes) state.SkipWithError("short");
  };
  run_pair(state, library, raw);
}
BENCHMARK(BM_LineCallback_ManyLines)->UseManualTime()->Iterations(5);

// A timed communicate that expires after 128 MiB were captured: "library"
// is how long past its 5 ms deadline it returns (the cost of what it did,
// not of what was captured before), "raw" the deadline, for scale.
void BM_TimeoutOvershoot_128MiB(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLimit = std::chrono::milliseconds(5);
  constexpr std::size_t kBytes = std::size_t{128} << 20;
  double late = 0;
  for (auto _ : state) {
    sp::Popen p({"sh", "-c", kWriter + " " + std::to_string(kBytes) + " 0; exec sleep 30"},
                sp::output{sp::PIPE});
    std::size_t captured = 0;
    while (captured < kBytes) {
      try {
        p.communicate(std::chrono::milliseconds(500));
        break;
      } catch (const sp::TimeoutExpired& e) {
        captured = e.output.length;
      }
    }
    auto t0 = Clock::now();
    try {
      p.communicate(kLimit);
    } catch (const sp::TimeoutExpired&) {
    }
    late += std::chrono::duration<double>(Clock::now() - t0 - kLimit).count();
    p.kill();
    p.wait();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["library"] = late / n;
  state.counters["raw"] = std::chrono::duration<double>(kLimit).count();
  state.counters["ratio"] = late / n / std::chrono::duration<double>(kLimit).count();
}
BENCHMARK(BM_TimeoutOvershoot_128MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
