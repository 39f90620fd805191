// Run a command that starts a tree of processes and may hang, with a
// deadline: at the deadline the command's whole process group is ended and
// reaped, and what it wrote until then is kept.
#include <chrono>
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  try {
    // process_group{0}: the shell leads a group of its own, so the deadline
    // reaches the sleep it leaves in the background too.
    sp::check_output({"sh", "-c", "echo started; sleep 30 & sleep 30"},
                     sp::timeout{std::chrono::seconds(2)}, sp::process_group{0});
    std::cout << "finished in time\n";
  } catch (const sp::TimeoutExpired& e) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << e.what() << ", output so far: " << e.output.str();
    std::cout << "stopped after " << (took.count() + 500) / 1000 << " s\n";
  }
}
