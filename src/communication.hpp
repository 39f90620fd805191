// The exchange with a started child. Internal to the library.
#ifndef SUBPROCESS_SRC_COMMUNICATION_HPP
#define SUBPROCESS_SRC_COMMUNICATION_HPP

#include <cstddef>
#include <utility>

#include "streams.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

class Communication {
 public:
  explicit Communication(Streams& streams) noexcept : streams_(streams) {}

  // Feeds the input, captures output and error (see Popen::communicate).
  // Releases every stream when the exchange fails.
  std::pair<Buffer, Buffer> communicate(const char* msg, std::size_t len);
  // Writes to the child's input without closing it: -1 when there is no
  // input stream, else the count written.
  int send(const char* msg, std::size_t len);

 private:
  std::pair<Buffer, Buffer> exchange(const char* msg, std::size_t len);
  std::pair<Buffer, Buffer> communicate_threaded(const char* msg, std::size_t len);

  Streams& streams_;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_COMMUNICATION_HPP
