// The many-children job on its own, for the comparison with other process
// libraries: N children of the writer, each writing SIZE bytes, all captured;
// prints the seconds it took. "library" uses a ChildSet with helper threads,
// "library1" one on the calling thread alone, "raw" a one-thread poll loop
// over posix_spawn'ed children into fresh buffers. The parent's page faults
// go to standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <subprocess/subprocess.hpp>

extern char** environ;

namespace {

std::size_t library(const char* writer, std::size_t n, std::size_t size, std::size_t threads) {
  subprocess::ChildSet set(subprocess::threads{threads});
  const std::string each = std::to_string(size);
  for (std::size_t i = 0; i < n; ++i) {
    set.add(subprocess::Popen({writer, each.c_str(), "0"}, subprocess::output{subprocess::PIPE}));
  }
  std::size_t total = 0;
  while (auto f = set.next()) total += f->output.length;
  return total;
}

std::size_t raw(const char* writer, std::size_t n, std::size_t size) {
  std::vector<pollfd> fds(n);
  std::vector<pid_t> pids(n);
  std::vector<std::vector<char>> bufs(n);
  std::vector<std::size_t> got(n, 0);
  std::string each = std::to_string(size);
  std::string zero = "0";
  std::string path = writer;
  char* argv[] = {path.data(), each.data(), zero.data(), nullptr};
  for (std::size_t i = 0; i < n; ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn(&pids[i], writer, &fa, nullptr, argv, environ);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s library|library1|raw WRITER N SIZE\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t n = std::strtoull(argv[3], nullptr, 10);
  const std::size_t size = std::strtoull(argv[4], nullptr, 10);
  auto t0 = std::chrono::steady_clock::now();
  std::size_t total =
      mode == "raw" ? raw(argv[2], n, size) : library(argv[2], n, size, mode == "library1" ? 1 : 0);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (total != n * size) {
    std::fprintf(stderr, "short: %zu of %zu\n", total, n * size);
    return 1;
  }
  std::printf("%.6f\n", s);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::fprintf(stderr, "page faults: %ld\n", u.ru_minflt);
  return 0;
}
