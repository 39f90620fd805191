// Starts many children through check_output and reports, at the start and
// at the end, the open descriptors, the resident memory and the zombies:
// none of them may grow. Usage: soak [starts] (default 100000).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include <subprocess/subprocess.hpp>

#include "process_table.hpp"

namespace {

int open_fds() { return static_cast<int>(testing_support::open_fds(65536).size()); }

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Children of this process that have ended and not been reaped; -1
// without /proc.
int zombies() {
  auto children = testing_support::children_in_proc();
  if (!children) return -1;
  int n = 0;
  for (const auto& child : *children) n += child.state == 'Z';
  return n;
}

void report(const char* when, long starts) {
  std::printf("%-6s starts=%-7ld open_fds=%d resident_kib=%ld zombies=%d\n", when, starts,
              open_fds(), resident_kib(), zombies());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long total = argc > 1 ? std::atol(argv[1]) : 100000;
  // A first round warms up the allocator and the per-thread child stack.
  for (int i = 0; i < 100; ++i) subprocess::check_output("echo warm");
  report("start", 0);
  long failures = 0;
  for (long i = 1; i <= total; ++i) {
    try {
      subprocess::Buffer b = subprocess::check_output("echo soak");
      if (b.length != 5) ++failures;
    } catch (const std::exception& e) {
      ++failures;
    }
    if (i % (total / 10 > 0 ? total / 10 : 1) == 0 && i != total) report("during", i);
  }
  report("end", total);
  std::printf("failures=%ld\n", failures);
  return failures == 0 ? 0 : 1;
}
