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
  // poll() gives 0 while the child runs, and also for a child that exited
  // with 0, so a loop on it alone could spin forever: bound it in time, and
  // let wait() collect a child that is still running then (for a child that
  // poll() already reaped, wait() returns at once).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int polls = 0;
  int rc = 0;
  while ((rc = p.poll()) == 0 && std::chrono::steady_clock::now() < give_up) {
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc == 0) rc = p.wait();
  std::cout << "finished with " << rc << (polls > 0 ? " after polling" : "") << '\n';
}
