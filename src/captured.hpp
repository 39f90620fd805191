// What an exchange has captured, held where a TimeoutExpired can share it.
// Internal to the library.
#ifndef SUBPROCESS_SRC_CAPTURED_HPP
#define SUBPROCESS_SRC_CAPTURED_HPP

#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

struct Captured {
  Buffer output;
  Buffer error;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_CAPTURED_HPP
