// Writes N bytes to standard output and M to standard error as fast as the
// pipes take them (one thread per stream), for the capture benchmarks; with
// a third argument "lines", in lines of 80 bytes (the newline included);
// with "echo", copies its standard input to both instead.
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

bool lines = false;

void pour(int fd, unsigned long long n) {
  std::vector<char> chunk(std::size_t{80} << 14, 'x');  // 1.25 MiB: whole lines
  if (lines) {
    for (std::size_t i = 79; i < chunk.size(); i += 80) chunk[i] = '\n';
  }
  while (n > 0) {
    std::size_t k = n < chunk.size() ? static_cast<std::size_t>(n) : chunk.size();
    ssize_t w = write(fd, chunk.data(), k);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::exit(1);
    }
    n -= static_cast<unsigned long long>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == 'e') {  // echo
    std::vector<char> in;
    char buf[4096];
    for (ssize_t r; (r = read(0, buf, sizeof buf)) > 0;) in.insert(in.end(), buf, buf + r);
    if (write(1, in.data(), in.size()) < 0 || write(2, in.data(), in.size()) < 0) return 1;
    return 0;
  }
  unsigned long long out = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0;
  unsigned long long err = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  lines = argc > 3 && argv[3][0] == 'l';
  std::thread second([err] { pour(2, err); });
  pour(1, out);
  second.join();
  return 0;
}
