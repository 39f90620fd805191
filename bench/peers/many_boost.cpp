// The many-children job with Boost.Process on Boost.Asio: one io_context,
// each child's output read asynchronously into a growing buffer. Prints
// the seconds it took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/process.hpp>

namespace bp = boost::process;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string writer = argv[1];
  const int n = std::atoi(argv[2]);
  const std::string size = argv[3];
  auto t0 = std::chrono::steady_clock::now();
  boost::asio::io_context io;
  std::vector<std::future<std::string>> outs(static_cast<std::size_t>(n));
  std::vector<std::unique_ptr<bp::child>> children;
  for (int i = 0; i < n; ++i) {
    children.push_back(std::make_unique<bp::child>(
        writer, size, "0", bp::std_out > outs[static_cast<std::size_t>(i)], io));
  }
  io.run();
  std::size_t total = 0;
  for (auto& f : outs) total += f.get().size();
  for (auto& c : children) c->wait();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (total != static_cast<std::size_t>(n) * std::strtoull(size.c_str(), nullptr, 10)) return 1;
  std::printf("%.6f\n", s);
  return 0;
}
