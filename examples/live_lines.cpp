// Print a child's output line by line as it arrives, and stop it at a
// deadline.
#include <chrono>
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen p({"sh", "-c", "for i in 1 2 3; do echo line $i; sleep 0.1; done; exec sleep 30"},
              sp::output{sp::PIPE},
              sp::on_output([](std::string_view line) { std::cout << "got: " << line; }, true));
  try {
    p.communicate(std::chrono::seconds(1));
  } catch (const sp::TimeoutExpired&) {
    p.kill();
    p.wait();
    std::cout << "timed out; ended by signal " << p.exit_status()->signal() << '\n';
  }
}
