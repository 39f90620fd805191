// Run `sort | head -n 2` with the input fed from here: each stage's output
// goes straight to the next stage's input, and every stage's end is told.
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  sp::Pipeline p(sp::Popen({"sort"}, sp::input{sp::PIPE}, sp::defer_spawn{true}),
                 sp::Popen({"head", "-n", "2"}, sp::output{sp::PIPE}, sp::defer_spawn{true}));
  sp::PipelineResult r = p.communicate("pear\napple\nfig\n");
  std::cout << r.output.str();
  std::cout << "stages: " << r.statuses.size() << ", all exited 0: " << std::boolalpha
            << r.success() << '\n';
}
