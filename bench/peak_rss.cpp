// Peak resident memory of one capture of N bytes, as a multiple of N: runs
// in a process of its own so that nothing else raises the peak.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include <subprocess/subprocess.hpp>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::size_t n = std::strtoull(argv[2], nullptr, 10);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  subprocess::Buffer b = subprocess::check_output(std::string(argv[1]) + " " + argv[2]);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  if (b.length != n) return 1;
  double grown = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0;
  std::printf("%.3f\n", grown / static_cast<double>(n));
  return 0;
}
