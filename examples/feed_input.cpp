// Feed a child its input and read its answer.
#include <iostream>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  // Writes the input, closes it (so sort sees its end), reads the output to
  // its end and waits for the child.
  sp::CompletedProcess r =
      sp::run({"sort"}, sp::input_data("pear\napple\nfig\n"), sp::output{sp::PIPE});
  std::cout << r.output.view();
  std::cout << "sort returned " << r.returncode() << '\n';
}
