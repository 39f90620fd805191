// Stream a child's input piece by piece, signal its end, then read.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen p({"wc", "-l"}, sp::input{sp::PIPE}, sp::output{sp::PIPE});
  for (int i = 0; i < 3; ++i) p.send("a line\n");
  p.close_input();  // wc sees the end of its input
  auto [out, err] = p.communicate();
  std::cout << "lines: " << std::stoi(out.str()) << '\n';
}
