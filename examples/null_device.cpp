// Give a child the null device: nothing on its input, its noise discarded.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen p({"sh", "-c", "cat; echo result; echo noise >&2"}, sp::input{sp::DEVNULL},
              sp::output{sp::PIPE}, sp::error{sp::DEVNULL});
  auto [out, err] = p.communicate();
  std::cout << "output: " << out.str();
  std::cout << "error bytes captured: " << err.length << '\n';
}
