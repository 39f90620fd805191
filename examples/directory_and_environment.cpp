// Run a child in another directory, with extra environment variables and
// none of the parent's other descriptors.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen p({"sh", "-c", "pwd; echo \"$GREETING\"; ls /proc/self/fd 2>/dev/null | wc -l"},
              sp::cwd{"/"}, sp::environment{{{"GREETING", "hello"}}}, sp::close_fds{true},
              sp::output{sp::PIPE});
  auto [out, err] = p.communicate();
  // pwd prints "/", then the greeting, then how many descriptors ls saw.
  std::cout << out.str();
}
