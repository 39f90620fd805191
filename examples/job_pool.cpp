// Run a list of jobs with at most two at once, printing each result the
// moment its job finishes.
#include <iostream>
#include <string>
#include <vector>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  std::vector<std::vector<std::string>> jobs = {
      {"sh", "-c", "sleep 0.6; echo job a"},
      {"sh", "-c", "sleep 0.1; echo job b"},
      {"sh", "-c", "sleep 0.1; echo job c"},
      {"sh", "-c", "sleep 0.8; echo job d; exit 3"},
  };
  sp::Pool pool(jobs, 2);
  while (auto done = pool.next()) {
    std::cout << "#" << done->index << " exited " << done->status.code() << ": "
              << done->output.view();
  }
}
