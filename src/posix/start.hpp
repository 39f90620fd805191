// The platform's start of a child: one function, defined once per platform
// (start_linux.cpp: a clone that shares memory until the exec;
// start_fork.cpp: fork with a report pipe). Each file is compiled whole or
// not at all, as config.h decides.
// Internal to the library.
#ifndef SUBPROCESS_SRC_START_HPP
#define SUBPROCESS_SRC_START_HPP

#include "child.hpp"

namespace subprocess::detail {

// How a start went.
struct StartResult {
  int pid = -1;              // the child, or -1 when none was made
  int error = 0;             // errno of the failed start when pid is -1
  ChildReport report{0, 0};  // the child's failure before the exec (step 0: none)
  int pidfd = -1;            // the child's pidfd when the start made one (close-on-exec)
};

// Starts a child that follows `plan` and returns once it has exec'd or
// failed, with the outcome in `result` (given as {-1, 0, {0, 0}}); the plan's
// report slot and pipe are this function's to set. Throws OSError "pipe
// failure" when a report pipe cannot be made.
void start_child(ChildPlan& plan, StartResult& result);

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_START_HPP
