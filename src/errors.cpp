// The library's exception types.
#include <cstring>

#include "subprocess/subprocess.hpp"

#include "captured.hpp"
#include "error_text.hpp"

namespace subprocess {

namespace {

std::string system_description(int error_number) {
  char buf[256] = {};
  return util::error_text(error_number, buf, sizeof buf);
}

}  // namespace

OSError::OSError(const std::string& text, int error_number)
    : std::runtime_error(text + " : " + system_description(error_number)),
      error_number(error_number) {}

CalledProcessError::CalledProcessError(const std::string& text) : std::runtime_error(text) {}

CalledProcessError::CalledProcessError(const std::string& text, int code, Buffer out, Buffer err,
                                       int stage_index)
    : std::runtime_error(text),
      returncode(code),
      output(std::move(out)),
      error(std::move(err)),
      stage(stage_index) {}

CalledProcessError::CalledProcessError(const std::string& call, int error_number)
    : std::runtime_error(OSError(call + " failed", error_number).what()),
      failed_call(call),
      error_number(error_number) {}

TimeoutExpired::TimeoutExpired(const std::string& text, Buffer out, Buffer err)
    : TimeoutExpired(text, std::make_shared<const detail::Captured>(
                               detail::Captured{std::move(out), std::move(err)})) {}

TimeoutExpired::TimeoutExpired(const std::string& text,
                               std::shared_ptr<const detail::Captured> captured)
    : std::runtime_error(text),
      captured_(std::move(captured)),
      output(captured_->output),
      error(captured_->error) {}

}  // namespace subprocess
