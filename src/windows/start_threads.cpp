// Starts on helper threads: a Windows set has no descriptor its thread
// could sleep on beside theirs, so a Pool (or a ChildSet's start()) there
// starts on its own thread.
#include "start_threads.hpp"

namespace subprocess::detail {

std::unique_ptr<StartThreads> make_start_threads(std::size_t /*count*/, StartThreads::Make /*make*/,
                                                 bool /*owner_polls*/) {
  return nullptr;
}

}  // namespace subprocess::detail
