// The cost of a start, side by side with the C library's posix_spawn doing
// the same job: with a small parent, with 4 GiB of touched memory, with
// close_fds at the highest descriptor limit the process may set, and for a
// whole check_output("echo Hello"); and what a Popen's state costs beside a
// start.
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <subprocess/subprocess.hpp>

#include "pair.hpp"

extern char** environ;

namespace sp = subprocess;

namespace {

// 4 GiB of touched memory held by the parent while a benchmark runs.
class BigParent {
 public:
  BigParent() {
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    std::memset(p, 1, kSize);
    mem_ = p;
  }
  ~BigParent() {
    if (mem_ != nullptr) munmap(mem_, kSize);
  }
  bool ok() const { return mem_ != nullptr; }

 private:
  static constexpr std::size_t kSize = std::size_t{4} << 30;
  void* mem_ = nullptr;
};

// The descriptor limit raised to its hard limit for the life of the object.
class HighFdLimit {
 public:
  HighFdLimit() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit high = old_;
    high.rlim_cur = high.rlim_max;
    setrlimit(RLIMIT_NOFILE, &high);
  }
  ~HighFdLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  double limit() const {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return static_cast<double>(now.rlim_cur);
  }

 private:
  rlimit old_{};
};

void library_true() {
  sp::Popen p({"/bin/true"});
  p.wait();
}

void spawn_true() {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_Start_True(benchmark::State& state) { run_pair(state, library_true, spawn_true); }
BENCHMARK(BM_Start_True)->UseManualTime()->MinTime(2);

// What a Popen costs before any system call: its state (one allocation) and
// the argument vector, built and destroyed without a start, beside the
// whole raw start it goes with.
void library_state_only() {
  sp::Popen p({"/bin/true"}, sp::defer_spawn{true});
  benchmark::DoNotOptimize(p.pid());
}

void BM_Popen_StateOnly(benchmark::State& state) {
  run_pair(state, library_state_only, spawn_true);
}
BENCHMARK(BM_Popen_StateOnly)->UseManualTime()->MinTime(1);

void BM_Start_True_BigParent(benchmark::State& state) {
  BigParent parent;
  if (!parent.ok()) return state.SkipWithError("no memory for 4 GiB");
  run_pair(state, library_true, spawn_true);
}
BENCHMARK(BM_Start_True_BigParent)->UseManualTime()->MinTime(2);

// "raw" is here the library's own start without close_fds.
void BM_Start_True_CloseFds(benchmark::State& state) {
  HighFdLimit limit;
  run_pair(
      state,
      [] {
        sp::Popen p({"/bin/true"}, sp::close_fds{true});
        p.wait();
      },
      library_true);
  state.counters["fd_limit"] = limit.limit();
}
BENCHMARK(BM_Start_True_CloseFds)->UseManualTime()->MinTime(2);

// A start and wait in a cgroup of the child's own ("library") against the
// same without (the library's plain start as "raw"): what containment
// costs (making the cgroup, the child joining it, removing it).
void BM_Start_Contained(benchmark::State& state) {
  try {
    sp::Popen probe({"/bin/true"}, sp::contain{});
    probe.wait();
  } catch (const sp::OSError& e) {
    return state.SkipWithError(e.what());
  }
  run_pair(
      state,
      [] {
        sp::Popen p({"/bin/true"}, sp::contain{});
        p.wait();
      },
      library_true);
}
BENCHMARK(BM_Start_Contained)->UseManualTime()->MinTime(2);

void BM_CheckOutput_EchoHello(benchmark::State& state) {
  run_pair(
      state,
      [&state] {
        sp::Buffer b = sp::check_output("echo Hello");
        if (b.length != 6) state.SkipWithError("wrong output");
      },
      [&state] {
        char arg0[] = "echo";
        char arg1[] = "Hello";
        char* argv[] = {arg0, arg1, nullptr};
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, "echo", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) return state.SkipWithError("posix_spawnp failed");
        char buf[8192];
        std::size_t total = 0;
        for (ssize_t n; (n = read(fds[0], buf + total, sizeof buf - total)) > 0;) {
          total += static_cast<std::size_t>(n);
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (total != 6) state.SkipWithError("wrong output");
      });
}
BENCHMARK(BM_CheckOutput_EchoHello)->UseManualTime()->MinTime(2);

}  // namespace
