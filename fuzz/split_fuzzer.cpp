// Command-string splitting: every blank and tab ends exactly one field, and
// the fields with their delimiters put back give the text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto fields = subprocess::util::split(text, " \t");
  std::size_t delimiters = 0;
  for (char c : text) delimiters += (c == ' ' || c == '\t');
  if (fields.size() != delimiters + 1) std::abort();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (text.compare(pos, fields[i].size(), fields[i]) != 0) std::abort();
    if (fields[i].find_first_of(" \t") != std::string::npos) std::abort();
    pos += fields[i].size();
    if (i + 1 < fields.size()) {
      if (text[pos] != ' ' && text[pos] != '\t') std::abort();
      ++pos;
    }
  }
  if (pos != text.size()) std::abort();
  return 0;
}
