// The lock that keeps half-made descriptors out of the library's children
// where pipes cannot be made close-on-exec atomically.
#include "pipe.hpp"

namespace subprocess::util {

std::shared_mutex& fork_lock() noexcept {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace subprocess::util
