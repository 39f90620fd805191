// Command strings: cutting them into arguments, with no shell involved.
#include "subprocess/subprocess.hpp"
#include "util.hpp"

namespace subprocess::util {

std::vector<std::string> split(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos =
        delimiters.empty() ? std::string::npos : text.find_first_of(delimiters, start);
    if (pos == std::string::npos) {
      fields.push_back(start < text.size() ? text.substr(start) : std::string());
      return fields;
    }
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace subprocess::util
