// Configure a child first, start it later, and poll it without blocking.
#include <chrono>
#include <iostream>
#include <thread>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen p({"sh", "-c", "sleep 0.2; exit 7"}, sp::defer_spawn{true});
  std::cout << "before the start, pid " << p.pid() << '\n';
  p.start_process();
  int polls = 0;
  // poll() gives 0 while the child runs, then its return code once.
  while (p.poll() == 0) {
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cout << "finished with " << p.retcode() << (polls > 0 ? " after polling" : "") << '\n';
}
