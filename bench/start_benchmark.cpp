// The cost of a start: the library beside the C library's posix_spawn doing
// the same job, with a small parent and with 4 GiB of touched memory, and
// with close_fds at the highest descriptor limit the process may set.
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <subprocess/subprocess.hpp>

extern char** environ;

namespace sp = subprocess;

namespace {

// 4 GiB of touched memory held by the parent while a benchmark runs.
class BigParent {
 public:
  explicit BigParent(bool big) {
    if (!big) return;
    size_ = std::size_t{4} << 30;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return;
    }
    std::memset(p, 1, size_);
    mem_ = p;
  }
  ~BigParent() {
    if (mem_ != nullptr) munmap(mem_, size_);
  }
  bool ok(bool big) const { return !big || mem_ != nullptr; }

 private:
  void* mem_ = nullptr;
  std::size_t size_ = 0;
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

 private:
  rlimit old_{};
};

void BM_PosixSpawn_True(benchmark::State& state) {
  BigParent parent(state.range(0) != 0);
  if (!parent.ok(state.range(0) != 0)) return state.SkipWithError("no memory for 4 GiB");
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      return state.SkipWithError("posix_spawn failed");
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawn_True)->Arg(0)->Arg(1)->ArgName("big_parent")->UseRealTime();

void BM_Library_True(benchmark::State& state) {
  BigParent parent(state.range(0) != 0);
  if (!parent.ok(state.range(0) != 0)) return state.SkipWithError("no memory for 4 GiB");
  for (auto _ : state) {
    sp::Popen p({"/bin/true"});
    p.wait();
  }
}
BENCHMARK(BM_Library_True)->Arg(0)->Arg(1)->ArgName("big_parent")->UseRealTime();

void BM_Library_True_CloseFds(benchmark::State& state) {
  HighFdLimit limit;
  for (auto _ : state) {
    sp::Popen p({"/bin/true"}, sp::close_fds{state.range(0) != 0});
    p.wait();
  }
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  state.counters["fd_limit"] = static_cast<double>(now.rlim_cur);
}
BENCHMARK(BM_Library_True_CloseFds)->Arg(0)->Arg(1)->ArgName("close_fds")->UseRealTime();

void BM_PosixSpawnp_EchoHello(benchmark::State& state) {
  char arg0[] = "echo";
  char arg1[] = "Hello";
  char* argv[] = {arg0, arg1, nullptr};
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_PosixSpawnp_EchoHello)->UseRealTime();

void BM_Library_CheckOutput_EchoHello(benchmark::State& state) {
  for (auto _ : state) {
    sp::Buffer b = sp::check_output("echo Hello");
    benchmark::DoNotOptimize(b.length);
  }
}
BENCHMARK(BM_Library_CheckOutput_EchoHello)->UseRealTime();

}  // namespace
