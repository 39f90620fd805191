// Run a command and capture what it writes on standard output.
#include <iostream>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  try {
    // The command string is cut at blanks and tabs; no shell is involved. check{} raises
    // when the command does not exit with 0.
    sp::CompletedProcess r = sp::run("echo hello from a child", sp::output{sp::PIPE}, sp::check{});
    std::cout << "captured " << r.output.length << " bytes: " << r.output.view();
  } catch (const sp::CalledProcessError& e) {  // could not start, or exited non-zero
    std::cerr << "failed: " << e.what() << '\n';
    return 1;
  } catch (const sp::OSError& e) {  // a system call failed
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
