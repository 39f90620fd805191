// Run a command and capture what it writes on standard output.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  try {
    // The command string is cut at blanks and tabs; no shell is involved.
    sp::Buffer out = sp::check_output("echo hello from a child");
    std::string text(out.bytes.data(), out.length);
    std::cout << "captured " << out.length << " bytes: " << text;
  } catch (const sp::CalledProcessError& e) {  // could not start, or exited non-zero
    std::cerr << "failed: " << e.what() << '\n';
    return 1;
  } catch (const sp::OSError& e) {  // a system call failed
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
