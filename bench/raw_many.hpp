// The raw form of the many-children job, shared by the benchmarks: N
// children of `writer` started with posix_spawn, each writing `size` bytes
// to a pipe, all read by one poll() loop into fresh buffers of the final
// size, each reaped when its pipe ends. Returns the bytes read.
#ifndef SUBPROCESS_BENCH_RAW_MANY_HPP
#define SUBPROCESS_BENCH_RAW_MANY_HPP

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

inline std::size_t raw_poll_loop(const std::string& writer, std::size_t n, std::size_t size) {
  std::vector<pollfd> fds(n);
  std::vector<pid_t> pids(n);
  std::vector<std::vector<char>> bufs(n);
  std::vector<std::size_t> got(n, 0);
  std::string path = writer;
  std::string each = std::to_string(size);
  std::string zero = "0";
  char* argv[] = {path.data(), each.data(), zero.data(), nullptr};
  for (std::size_t i = 0; i < n; ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn(&pids[i], path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    fds[i] = {p[0], POLLIN, 0};
    bufs[i].resize(size + 1);
  }
  std::size_t open = n;
  while (open > 0) {
    poll(fds.data(), fds.size(), -1);
    for (std::size_t i = 0; i < n; ++i) {
      if (fds[i].fd == -1 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, bufs[i].data() + got[i], bufs[i].size() - got[i]);
      if (r <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        waitpid(pids[i], nullptr, 0);
      } else {
        got[i] += static_cast<std::size_t>(r);
      }
    }
  }
  std::size_t total = 0;
  for (std::size_t k : got) total += k;
  return total;
}

// The same job spread over `threads` threads, each starting and reading its
// share of the children in a loop of its own.
inline std::size_t raw_poll_threads(const std::string& writer, std::size_t n, std::size_t size,
                                    std::size_t threads) {
  std::vector<std::size_t> totals(threads, 0);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t share = n / threads + (t < n % threads ? 1 : 0);
    pool.emplace_back([&, t, share] { totals[t] = raw_poll_loop(writer, share, size); });
  }
  std::size_t total = 0;
  for (std::size_t t = 0; t < threads; ++t) {
    pool[t].join();
    total += totals[t];
  }
  return total;
}

#endif
