// The signal numbers the library names: POSIX has them all.
#ifndef SUBPROCESS_SRC_SIGNALS_HPP
#define SUBPROCESS_SRC_SIGNALS_HPP

#include <csignal>

#endif  // SUBPROCESS_SRC_SIGNALS_HPP
