// The library's exception types.
#include <cstring>

#include "subprocess/subprocess.hpp"

namespace subprocess {

OSError::OSError(const std::string& text, int error_number)
    : std::runtime_error(text + " : " + std::strerror(error_number)) {}

CalledProcessError::CalledProcessError(const std::string& text) : std::runtime_error(text) {}

}  // namespace subprocess
