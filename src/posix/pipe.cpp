// The lock that keeps half-made descriptors out of the library's children
// where pipes cannot be made close-on-exec atomically.
#include "pipe.hpp"

#include "once.hpp"

namespace subprocess::util {

namespace {

struct ForkLock {
  std::shared_mutex lock;
};

}  // namespace

std::shared_mutex& fork_lock() noexcept { return made_once<ForkLock>().lock; }

}  // namespace subprocess::util
