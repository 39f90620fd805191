// The driver: starts ./script.sh with its output appended to out.txt, runs
// "echo Hello" and prints what it wrote, " :: " and the number of bytes.
#include <cstring>
#include <iostream>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  try {
    // Runs on in the background; the driver never waits for it.
    sp::Popen script({"./script.sh"}, sp::output{"out.txt"});
    sp::Buffer buf = sp::check_output("echo Hello");
    // The text stops at the first zero byte; the count is the whole capture.
    std::size_t shown = strnlen(buf.bytes.data(), buf.length);
    std::cout.write(buf.bytes.data(), static_cast<std::streamsize>(shown));
    std::cout << " :: " << buf.length << '\n' << std::flush;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  } catch (const char* text) {  // an option refused with a bare text
    std::cerr << text << '\n';
    return 1;
  }
  return 0;
}
