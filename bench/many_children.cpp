// The many-children job on its own, for the comparison with other process
// libraries: N children of the writer, each writing SIZE bytes, all captured;
// prints the seconds it took. "library" uses a ChildSet with helper threads,
// "start" the same set starting the commands on its start threads
// (ChildSet::start), "library1" a set on the calling thread alone, "raw" a
// one-thread poll loop over posix_spawn'ed children into fresh buffers.
// The parent's page faults go to standard error.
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

#include "raw_many.hpp"

namespace {

std::size_t library(const char* writer, std::size_t n, std::size_t size, std::size_t threads,
                    bool start) {
  subprocess::ChildSet set(subprocess::threads{threads});
  const std::string each = std::to_string(size);
  for (std::size_t i = 0; i < n; ++i) {
    if (start) {
      set.start(
          subprocess::Command({writer, each.c_str(), "0"}, subprocess::output{subprocess::PIPE}));
    } else {
      set.add(subprocess::Popen({writer, each.c_str(), "0"}, subprocess::output{subprocess::PIPE}));
    }
  }
  std::size_t total = 0;
  while (auto f = set.next()) total += f->output.length;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s library|start|library1|raw WRITER N SIZE\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t n = std::strtoull(argv[3], nullptr, 10);
  const std::size_t size = std::strtoull(argv[4], nullptr, 10);
  auto t0 = std::chrono::steady_clock::now();
  std::size_t total = mode == "raw"
                          ? raw_poll_loop(argv[2], n, size)
                          : library(argv[2], n, size, mode == "library1" ? 1 : 0, mode == "start");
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
