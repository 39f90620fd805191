// The library's exception types.
#include <cstring>
#include <string>

#include "subprocess/subprocess.hpp"

#include "captured.hpp"
#include "error_text.hpp"

namespace subprocess {

namespace {

std::string system_description(int error_number) {
  char buf[256] = {};
  return util::error_text(error_number, buf, sizeof buf);
}

// Windows' own words where its error has no errno counterpart.
std::string system_description(int error_number, unsigned long windows_error) {
  std::string own = util::unmapped_windows_error_text(windows_error);
  return own.empty() ? system_description(error_number) : own;
}

}  // namespace

OSError::OSError(const std::string& text, int error_number)
    : std::runtime_error(text + " : " + system_description(error_number)),
      error_number(error_number) {}

OSError::OSError(const std::string& text, int error_number, unsigned long windows_error)
    : std::runtime_error(text + " : " + system_description(error_number, windows_error)),
      error_number(error_number),
      windows_error(windows_error) {}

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

CalledProcessError::CalledProcessError(const std::string& call, int error_number,
                                       unsigned long windows_error)
    : std::runtime_error(OSError(call + " failed", error_number, windows_error).what()),
      failed_call(call),
      error_number(error_number),
      windows_error(windows_error) {}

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
