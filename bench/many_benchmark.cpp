// Many children from one thread, and a small exchange with every stream
// piped, each beside the raw system calls doing the same job in one run:
// posix_spawn and one poll loop over every pipe, buffers preallocated.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <subprocess/subprocess.hpp>

#include "pair.hpp"
#include "raw_many.hpp"
#include "spawn.hpp"

extern char** environ;

namespace sp = subprocess;

namespace {

const std::string kWriter = SUBPROCESS_BENCH_WRITER;
constexpr std::size_t kChildren = 1000;
constexpr std::size_t kEach = std::size_t{1} << 20;

// 1,000 writers of 1 MiB each, captured by one set: on the calling thread
// alone (threads{1}) or with helper threads (threads{}); each started by
// the caller (add) or on the set's start threads (start).
std::size_t library_many(sp::threads t, bool start = false) {
  sp::ChildSet set(t);
  const std::string each = std::to_string(kEach);
  for (std::size_t i = 0; i < kChildren; ++i) {
    if (start) {
      set.start(sp::Command({kWriter.c_str(), each.c_str(), "0"}, sp::output{sp::PIPE}));
    } else {
      set.add(sp::Popen({kWriter.c_str(), each.c_str(), "0"}, sp::output{sp::PIPE}));
    }
  }
  std::size_t total = 0;
  while (auto f = set.next()) total += f->output.length;
  return total;
}

std::size_t raw_many() { return raw_poll_loop(kWriter, kChildren, kEach); }

void many_pair(benchmark::State& state, sp::threads t) {
  run_pair(
      state,
      [&] {
        if (library_many(t) != kChildren * kEach) state.SkipWithError("short");
      },
      [&] {
        if (raw_many() != kChildren * kEach) state.SkipWithError("short");
      });
  state.counters["bytes"] = static_cast<double>(kChildren * kEach);
}

void BM_Many_1000x1MiB(benchmark::State& state) { many_pair(state, sp::threads{1}); }
BENCHMARK(BM_Many_1000x1MiB)->UseManualTime()->Iterations(5);

// The same with helper threads, against the same one-thread raw loop.
void BM_Many_1000x1MiB_Threads(benchmark::State& state) { many_pair(state, sp::threads{}); }
BENCHMARK(BM_Many_1000x1MiB_Threads)->UseManualTime()->Iterations(5);

// The set with its default four threads against four raw loops, each
// starting and reading a quarter of the children.
void four_pair(benchmark::State& state, bool start) {
  run_pair(
      state,
      [&] {
        if (library_many(sp::threads{4}, start) != kChildren * kEach) {
          state.SkipWithError("short");
        }
      },
      [&] {
        if (raw_poll_threads(kWriter, kChildren, kEach, 4) != kChildren * kEach) {
          state.SkipWithError("short");
        }
      });
  state.counters["bytes"] = static_cast<double>(kChildren * kEach);
}

void BM_Many_1000x1MiB_FourThreads(benchmark::State& state) { four_pair(state, false); }
BENCHMARK(BM_Many_1000x1MiB_FourThreads)->UseManualTime()->Iterations(5);

// The same with the commands started on the set's start threads
// (ChildSet::start), as the raw loops start theirs from four.
void BM_Many_1000x1MiB_StartFourThreads(benchmark::State& state) { four_pair(state, true); }
BENCHMARK(BM_Many_1000x1MiB_StartFourThreads)->UseManualTime()->Iterations(5);

// 10 bytes in, 10 out on each of output and error.
void library_small() {
  sp::Popen p({kWriter.c_str(), "echo"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
              sp::error{sp::PIPE});
  auto res = p.communicate("0123456789");
  benchmark::DoNotOptimize(res.first.length + res.second.length);
}

void raw_small() {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  pid_t pid = spawn_wired({kWriter, "echo"}, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (write(in[1], "0123456789", 10) != 10) return;
  close(in[1]);
  char ob[64], eb[64];
  std::size_t got[2] = {0, 0};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char* bufs[2] = {ob, eb};
  int open = 2;
  while (open > 0) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd == -1 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, bufs[i] + got[i], sizeof ob - got[i]);
      if (r <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        got[i] += static_cast<std::size_t>(r);
      }
    }
  }
  waitpid(pid, nullptr, 0);
}

void BM_SmallExchange_ThreeStreams(benchmark::State& state) {
  run_pair(state, library_small, raw_small);
}
BENCHMARK(BM_SmallExchange_ThreeStreams)->UseManualTime()->MinTime(2);

// A pool of 2,000 tiny jobs (/bin/true), 8 at once, each with the caller's
// own streams: "library" is a Pool of Commands that ask for nothing,
// "raw" posix_spawn and waitpid(-1) keeping 8 running. The per-job cost of
// the pool itself.
constexpr int kTinyJobs = 2000;
constexpr int kTinyAtOnce = 8;

void library_tiny_jobs() {
  std::vector<sp::Command> jobs(kTinyJobs,
                                sp::Command({"/bin/true"}, sp::input{}, sp::output{}, sp::error{}));
  sp::Pool pool(jobs, kTinyAtOnce);
  int done = 0;
  while (auto f = pool.next()) done += f->status.success() ? 1 : 0;
  if (done != kTinyJobs) std::abort();
}

void raw_tiny_jobs() {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  int started = 0;
  int running = 0;
  while (started < kTinyJobs || running > 0) {
    while (started < kTinyJobs && running < kTinyAtOnce) {
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) std::abort();
      ++started;
      ++running;
    }
    int status = 0;
    if (waitpid(-1, &status, 0) > 0) --running;
  }
}

void BM_Pool_TinyJobs(benchmark::State& state) {
  run_pair(state, library_tiny_jobs, raw_tiny_jobs);
}
BENCHMARK(BM_Pool_TinyJobs)->UseManualTime()->Iterations(3);

// The same jobs through a ChildSet the caller keeps 8 deep with start(),
// which hands each start to the set's start threads: the cost of the set's
// own way of starting many children.
void library_set_tiny_jobs() {
  sp::ChildSet set;
  const sp::Command job({"/bin/true"}, sp::input{}, sp::output{}, sp::error{});
  int done = 0;
  for (int i = 0; i < kTinyJobs; ++i) {
    set.start(job);
    if (set.size() >= static_cast<std::size_t>(kTinyAtOnce)) {
      done += set.next()->status.success() ? 1 : 0;
    }
  }
  while (auto f = set.next()) done += f->status.success() ? 1 : 0;
  if (done != kTinyJobs) std::abort();
}

void BM_ChildSet_StartTinyJobs(benchmark::State& state) {
  run_pair(state, library_set_tiny_jobs, raw_tiny_jobs);
}
BENCHMARK(BM_ChildSet_StartTinyJobs)->UseManualTime()->Iterations(3);

// CPU per wake-up of a loop that holds 5,000 idle children and one busy one
// (a line every 2 ms, 500 lines): "library" is a ChildSet's, "raw" an epoll
// loop's over 5,000 idle pipes and the busy one. The cost of a wake-up
// should not grow with the number of idle children.
constexpr int kIdle = 5000;
constexpr int kLines = 500;
const char* const kDrip = "i=0; while [ $i -lt 500 ]; do echo x; sleep 0.002; i=$((i+1)); done";

double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double library_idle_wakeup() {
  sp::ChildSet set;
  for (int i = 0; i < kIdle; ++i) {
    set.add(sp::Popen({"sleep", "600"}, sp::output{sp::PIPE}));
  }
  std::size_t lines = 0;
  set.add(sp::Popen({"sh", "-c", kDrip}, sp::output{sp::PIPE},
                    sp::on_output([&lines](std::string_view) { ++lines; }, true)));
  double cpu = thread_cpu_seconds();
  auto f = set.next();  // the busy child is the one that finishes
  cpu = thread_cpu_seconds() - cpu;
  if (!f || lines != static_cast<std::size_t>(kLines)) return -1;
  return cpu / kLines;
}  // the idle children are killed and reaped with the set

double raw_idle_wakeup() {
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    idle.push_back(p[0]);
    idle.push_back(p[1]);
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn_wired({"/bin/sh", "-c", kDrip}, -1, p[1], -1);
  close(p[1]);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < kIdle; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = idle[static_cast<std::size_t>(2 * i)];
    epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev);
  }
  epoll_event busy{};
  busy.events = EPOLLIN;
  busy.data.fd = p[0];
  epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &busy);
  double cpu = thread_cpu_seconds();
  char buf[4096];
  for (bool open = true; open;) {
    epoll_event ready[16];
    int n = epoll_wait(ep, ready, 16, -1);
    for (int k = 0; k < n; ++k) {
      if (read(ready[k].data.fd, buf, sizeof buf) <= 0) open = false;
    }
  }
  cpu = thread_cpu_seconds() - cpu;
  waitpid(pid, nullptr, 0);
  close(ep);
  close(p[0]);
  for (int fd : idle) close(fd);
  return cpu / kLines;
}

void BM_ChildSet_IdleWakeup(benchmark::State& state) {
  double lib = 0;
  double raw = 0;
  for (auto _ : state) {
    lib += library_idle_wakeup();
    raw += raw_idle_wakeup();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["library"] = lib / n;
  state.counters["raw"] = raw / n;
  state.counters["ratio"] = raw > 0 ? lib / raw : 0;
}
BENCHMARK(BM_ChildSet_IdleWakeup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
