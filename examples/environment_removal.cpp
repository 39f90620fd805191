// Remove variables from the environment a child inherits, or start it from
// an empty one.
#include <cstdlib>
#include <iostream>
#include <string>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  setenv("SECRET_TOKEN", "do-not-leak", 1);
  sp::Buffer a = sp::check_output({"sh", "-c", "echo ${SECRET_TOKEN-removed}"},
                                  sp::unset_environment({"SECRET_TOKEN"}));
  std::cout << a.str();
  // An empty environment but for one variable; sh is found in the default
  // PATH (/bin:/usr/bin), since the child has none.
  sp::Buffer b = sp::check_output({"sh", "-c", "echo ${HOME-no HOME}, ONLY=$ONLY"},
                                  sp::clear_environment{true}, sp::environment({{"ONLY", "1"}}));
  std::cout << b.str();
}
