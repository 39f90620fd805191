// Capturing large outputs: the library beside raw read loops over pipes from
// the same command, and waiting for a sleeping child.
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <fcntl.h>

#include <benchmark/benchmark.h>
#include <subprocess/subprocess.hpp>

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

void BM_Raw_ReadLoop_1GiB(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 30;
  for (auto _ : state) {
    int fds[2];
    pipe2(fds, O_CLOEXEC);
    pid_t pid = spawn_writer(n, 0, fds[1], -1);
    close(fds[1]);
    FreshBuffer buf(n + 1);
    std::size_t total = 0;
    for (ssize_t r; (r = read(fds[0], buf.data + total, buf.size - total)) > 0;) {
      total += static_cast<std::size_t>(r);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (total != n) return state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Raw_ReadLoop_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Library_CheckOutput_1GiB(benchmark::State& state) {
  const std::size_t n = std::size_t{1} << 30;
  const std::string cmd = kWriter + " " + std::to_string(n);
  for (auto _ : state) {
    sp::Buffer b = sp::check_output(cmd);
    if (b.length != n) return state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Library_CheckOutput_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Raw_PollLoop_2x256MiB(benchmark::State& state) {
  const std::size_t n = std::size_t{256} << 20;
  for (auto _ : state) {
    int out[2], err[2];
    pipe2(out, O_CLOEXEC);
    pipe2(err, O_CLOEXEC);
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
    if (got[0] != n || got[1] != n) return state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_Raw_PollLoop_2x256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Library_Communicate_2x256MiB(benchmark::State& state) {
  const std::size_t n = std::size_t{256} << 20;
  const std::string size = std::to_string(n);
  for (auto _ : state) {
    sp::Popen p({kWriter.c_str(), size.c_str(), size.c_str()}, sp::output{sp::PIPE},
                sp::error{sp::PIPE});
    auto res = p.communicate();
    if (res.first.length != n || res.second.length != n) return state.SkipWithError("short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_Library_Communicate_2x256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The parent's CPU time while it waits for a child that sleeps 1 s.
void BM_Raw_Waitpid_Sleep1(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    char a0[] = "sleep", a1[] = "1";
    char* argv[] = {a0, a1, nullptr};
    pid_t pid = 0;
    posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
    double before = cpu_seconds();
    waitpid(pid, nullptr, 0);
    cpu += cpu_seconds() - before;
  }
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Raw_Waitpid_Sleep1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Library_Wait_Sleep1(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    sp::Popen p({"sleep", "1"});
    double before = cpu_seconds();
    p.wait();
    cpu += cpu_seconds() - before;
  }
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Library_Wait_Sleep1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
