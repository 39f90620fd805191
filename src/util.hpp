// The library's internal helpers, by concern: descriptors and their owner
// (fd.hpp), pipes and files (pipe.hpp), read loops (io.hpp), waiting
// (wait.hpp) and SIGPIPE (sigpipe.hpp). Every helper reports a failed call
// the same way: it returns -1 (or false) and leaves errno set; the caller
// raises OSError with its own text. Only pipe_cloexec raises itself.
#ifndef SUBPROCESS_SRC_UTIL_HPP
#define SUBPROCESS_SRC_UTIL_HPP

#include <string>
#include <vector>

#include "fd.hpp"
#include "io.hpp"
#include "pipe.hpp"
#include "sigpipe.hpp"
#include "wait.hpp"

namespace subprocess::util {

// Cuts text at every character of `delimiters`: every delimiter ends exactly
// one field, so runs of delimiters give empty fields.
std::vector<std::string> split(const std::string& text, const std::string& delimiters);

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_UTIL_HPP
