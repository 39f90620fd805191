// Windows has no pseudo-terminal of POSIX's kind: the terminal option is
// refused at compile time, and these are never reached.
#ifndef SUBPROCESS_SRC_TERMINAL_HPP
#define SUBPROCESS_SRC_TERMINAL_HPP

#include <cstdint>
#include <stdexcept>

#include "fd.hpp"

namespace subprocess::util {

struct Terminal {
  detail::UniqueFd master;
  detail::UniqueFd slave;
  char end_of_input = 4;
};

inline Terminal open_terminal(unsigned short, unsigned short, bool, bool = false) {
  throw std::invalid_argument("terminal: POSIX-only");
}

inline std::uint64_t terminal_device(int) noexcept { return 0; }

inline bool resize_terminal(int, unsigned short, unsigned short) noexcept { return false; }

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_TERMINAL_HPP
