// Capture standard output and standard error separately, and the return code.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen p({"sh", "-c", "echo to-output; echo to-error >&2; exit 3"}, sp::output{sp::PIPE},
              sp::error{sp::PIPE});
  // Both streams are read at once (one poll loop on this thread), so neither can fill up
  // and block the child.
  auto [out, err] = p.communicate();
  std::cout << "output: " << std::string(out.bytes.data(), out.length);
  std::cout << "error: " << std::string(err.bytes.data(), err.length);
  std::cout << "return code: " << p.retcode() << '\n';
}
