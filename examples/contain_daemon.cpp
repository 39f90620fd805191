// Run a command that daemonises (setsid, as daemons do) under a deadline,
// in a cgroup of its own: at the deadline everything it started can be
// ended together, the daemon included, and waited for. Where no cgroup can
// be made, fall_back puts it in a process group of its own instead, which
// the daemon escapes: the program says which it got.
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  // The daemon prints its pid, then sleeps for a minute.
  sp::Popen p({"sh", "-c", "setsid sh -c 'echo $$; exec sleep 60' & sleep 60"},
              sp::output{sp::PIPE}, sp::contain{true}, sp::timeout{std::chrono::seconds(1)});
  std::cout << (p.contained() ? "contained in a cgroup" : "in a process group only") << "\n";
  std::string daemon;
  try {
    p.communicate();
  } catch (const sp::TimeoutExpired& e) {
    daemon = e.output.str();
    p.send_signal_to_tree(SIGKILL);  // check_output's deadline does this for you
  }
  p.wait_tree(std::chrono::seconds(10));  // the child and, when contained, all it started
  if (p.contained()) {
    std::cout << "every process of the tree has ended\n";
  } else {
    std::cout << "the child has ended, the daemon escaped\n";
    ::kill(std::stoi(daemon), SIGKILL);  // not left behind by this example
  }
}
