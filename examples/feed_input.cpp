// Feed a child its input and read its answer.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen sort({"sort"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  // Writes the input, closes it (so sort sees its end), reads the output to
  // its end and waits for the child.
  auto [out, err] = sort.communicate("pear\napple\nfig\n");
  std::cout << std::string(out.bytes.data(), out.length);
  std::cout << "sort returned " << sort.retcode() << '\n';
}
