// 100 MB through `gzip -c | gzip -dc`: the library's pipeline (the parent
// feeds the first stage and reads the last) beside the same pipeline run by
// `sh -c`, fed and read by a raw poll loop over two pipes; and 1 GiB through
// `writer | cat | cat`, captured, beside the same chain of posix_spawn'ed
// stages read into fresh memory.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <subprocess/subprocess.hpp>

#include "pair.hpp"
#include "spawn.hpp"

extern char** environ;

namespace sp = subprocess;

namespace {

const std::size_t kSize = std::size_t{100} << 20;

const std::string& data() {
  static const std::string d = [] {
    std::string s(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
    return s;
  }();
  return d;
}

std::size_t library_pipeline() {
  sp::Pipeline p(sp::Popen({"gzip", "-c"}, sp::input{sp::PIPE}, sp::defer_spawn{true}),
                 sp::Popen({"gzip", "-dc"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  return p.communicate(data()).output.length;
}

std::size_t shell_pipeline() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char a0[] = "sh", a1[] = "-c", a2[] = "gzip -c | gzip -dc";
  char* argv[] = {a0, a1, a2, nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  const std::string& d = data();
  std::string got(kSize + 1, '\0');
  std::size_t written = 0, read_total = 0;
  bool reading = true;
  while (reading) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    nfds_t n = in[1] != -1 ? 2 : 1;
    poll(fds, n, -1);
    if (n == 2 && fds[1].revents != 0) {
      ssize_t w = write(in[1], d.data() + written, d.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (written == d.size() || (w == -1 && errno != EAGAIN)) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if (fds[0].revents != 0) {
      ssize_t r = read(out[0], &got[read_total], got.size() - read_total);
      if (r <= 0) reading = false;
      if (r > 0) read_total += static_cast<std::size_t>(r);
    }
  }
  if (in[1] != -1) close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return read_total;
}

void BM_Pipeline_Gzip_100MB(benchmark::State& state) {
  data();
  run_pair(
      state,
      [&] {
        if (library_pipeline() != kSize) state.SkipWithError("short");
      },
      [&] {
        if (shell_pipeline() != kSize) state.SkipWithError("short");
      });
  state.counters["bytes"] = static_cast<double>(kSize);
}
BENCHMARK(BM_Pipeline_Gzip_100MB)->UseManualTime()->Iterations(5);

const std::string kWriter = SUBPROCESS_BENCH_WRITER;
const std::size_t kChain = std::size_t{1} << 30;

std::size_t library_chain() {
  const std::string n = std::to_string(kChain);
  sp::Pipeline p(sp::Popen({kWriter, n, "0"}, sp::defer_spawn{true}),
                 sp::Popen({"cat"}, sp::defer_spawn{true}),
                 sp::Popen({"cat"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  return p.communicate().output.length;
}

std::size_t raw_chain() {
  int a[2], b[2], c[2];
  if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0 || pipe2(c, O_CLOEXEC) != 0) return 0;
  pid_t pids[3] = {spawn_wired({kWriter, std::to_string(kChain), "0"}, -1, a[1]),
                   spawn_wired({"cat"}, a[0], b[1]), spawn_wired({"cat"}, b[0], c[1])};
  for (int fd : {a[0], a[1], b[0], b[1], c[1]}) close(fd);
  const std::size_t room = kChain + 1;
  auto* buf = static_cast<char*>(
      mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  std::size_t total = 0;
  for (ssize_t r; (r = read(c[0], buf + total, room - total)) > 0;) {
    total += static_cast<std::size_t>(r);
  }
  munmap(buf, room);
  close(c[0]);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return total;
}

void BM_Pipeline_Cat_1GiB(benchmark::State& state) {
  run_pair(
      state,
      [&] {
        if (library_chain() != kChain) state.SkipWithError("short");
      },
      [&] {
        if (raw_chain() != kChain) state.SkipWithError("short");
      });
  state.counters["bytes"] = static_cast<double>(kChain);
}
BENCHMARK(BM_Pipeline_Cat_1GiB)->UseManualTime()->Iterations(3);

}  // namespace
