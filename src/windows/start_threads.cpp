// Starts on helper threads: a Windows Pool's set has no descriptor its
// thread could sleep on beside theirs, so a Pool there starts on its own
// thread.
#include "start_threads.hpp"

namespace subprocess::detail {

std::unique_ptr<StartThreads> make_start_threads(std::size_t /*count*/,
                                                 StartThreads::Make /*make*/) {
  return nullptr;
}

}  // namespace subprocess::detail
