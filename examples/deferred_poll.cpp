// Configure a child first, start it later, and look at it without blocking.
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Popen p({"sh", "-c", "sleep 0.2; exit 7"}, sp::defer_spawn{true});
  std::cout << "before the start, pid " << p.pid() << '\n';
  p.start_process();
  // try_wait() looks without blocking and tells a running child (nullopt)
  // from one that ended; bound the loop in time all the same, and let
  // wait() collect a child that is still running then.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int polls = 0;
  std::optional<sp::ExitStatus> status;
  while (!(status = p.try_wait()) && std::chrono::steady_clock::now() < give_up) {
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int rc = status ? status->returncode() : p.wait();
  std::cout << "finished with " << rc << (polls > 0 ? " after polling" : "") << '\n';
}
