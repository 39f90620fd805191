// The library's version: the one place it is set (CMakeLists.txt reads it
// from here). Part of <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_VERSION_HPP
#define SUBPROCESS_VERSION_HPP

#define SUBPROCESS_VERSION_MAJOR 0
#define SUBPROCESS_VERSION_MINOR 2
#define SUBPROCESS_VERSION_PATCH 0
// MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in #if.
#define SUBPROCESS_VERSION \
  (SUBPROCESS_VERSION_MAJOR * 10000 + SUBPROCESS_VERSION_MINOR * 100 + SUBPROCESS_VERSION_PATCH)

#endif  // SUBPROCESS_VERSION_HPP
