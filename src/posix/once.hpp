// Objects the library makes once, on first use, in static storage that is
// never destroyed (a Popen may outlive static destruction). Made through
// pthread_once, never a function-local static: a copy forked by the caller
// while another thread was making one makes it again (the C library
// restarts an interrupted once in the forked copy), where a local static's
// guard would stay taken in the copy for ever. Internal to the library.
#ifndef SUBPROCESS_SRC_ONCE_HPP
#define SUBPROCESS_SRC_ONCE_HPP

#include <new>

#include <pthread.h>

namespace subprocess::util {

// The one T of this process (made by T's default constructor, which may
// not throw), made at the first call.
template <typename T>
T& made_once() noexcept {
  // Both are constant-initialized: no guard of the compiler's is involved.
  alignas(T) static unsigned char storage[sizeof(T)];
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { new (storage) T; });
  return *std::launder(reinterpret_cast<T*>(storage));
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_ONCE_HPP
