// What every platform's start refuses before anything starts.
#include "start_checks.hpp"

#include <cerrno>
#include <stdexcept>

#include "state.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

void refuse_embedded_nul(const std::vector<std::string>& args, const std::string& exe,
                         const std::string& dir, const std::map<std::string, std::string>& vars) {
  auto refuse = [](const std::string& where) {
    throw OSError("embedded null byte in " + where, EINVAL);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) refuse("argument " + std::to_string(i));
  }
  if (exe.find('\0') != std::string::npos) refuse("executable");
  if (dir.find('\0') != std::string::npos) refuse("cwd");
  for (const auto& [name, value] : vars) {
    if (name.find('\0') != std::string::npos) refuse("an environment name");
    if (value.find('\0') != std::string::npos) refuse("the environment value of " + name);
  }
}

void refuse_callbacks_without_pipes(const PopenState& s) {
  if (s.settings.output_handler && !s.streams.parent_ends().stdout_read_fd) {
    throw std::invalid_argument("on_output needs output{PIPE} or output{SOCKET}");
  }
  if (s.settings.error_handler && !s.streams.parent_ends().stderr_read_fd) {
    throw std::invalid_argument("on_error needs error{PIPE} or error{SOCKET}");
  }
}

}  // namespace subprocess::detail
