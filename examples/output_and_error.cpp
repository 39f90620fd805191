// Capture standard output and standard error separately, and the return code.
#include <iostream>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  // Both streams are read at once (one poll loop on this thread), so neither can fill up
  // and block the child.
  sp::CompletedProcess r =
      sp::run({"sh", "-c", "echo to-output; echo to-error >&2; exit 3"}, sp::capture{});
  std::cout << "output: " << r.output.view();
  std::cout << "error: " << r.error.view();
  std::cout << "return code: " << r.returncode() << '\n';
}
