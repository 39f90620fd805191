// The library's exceptions: a failed system call (`OSError`), a child that
// could not start or a command that failed (`CalledProcessError`), a
// deadline that passed (`TimeoutExpired`). Part of <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_ERRORS_HPP
#define SUBPROCESS_ERRORS_HPP

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "subprocess/buffer.hpp"
#include "subprocess/status.hpp"

namespace subprocess {

namespace detail {
struct Captured;  // a TimeoutExpired's output and error, shared
}  // namespace detail

// A failed system call: the message is the text, " : " and the system's
// description of the error number, which `error_number` keeps (errno), and
// `code()` gives as a std::error_code (comparable with std::errc values).
//
// On Windows, `windows_error` keeps the error Windows gave (GetLastError),
// which `error_number` maps to the nearest errno value; where there is none
// (EINVAL stands in), the message ends in Windows' own description and the
// number: "CreateProcessW failed : <description> (Windows error 1359)".
// It is 0 on POSIX and where the error did not come from Windows.
class SUBPROCESS_API OSError : public std::runtime_error {
 public:
  OSError(const std::string& text, int error_number);
  OSError(const std::string& text, int error_number, unsigned long windows_error);
  std::error_code code() const noexcept { return {error_number, std::generic_category()}; }
  int error_number = 0;
  unsigned long windows_error = 0;
  // The file it is about, where one could not be opened ("File not found: ",
  // whose message leaves the path out): as the option was given it; empty
  // otherwise.
  std::string path;
};

// A child that could not be started (the message is its report) or a command
// of `check_output` that ended with a non-zero return code ("Command
// failed"). For the latter, `returncode` is the command's code (as `wait`
// gives it: the exit status, or the signal number) and `output` and `error`
// what it wrote on its piped streams; for a failed start they stay -1 and
// empty.
class SUBPROCESS_API CalledProcessError : public std::runtime_error {
 public:
  explicit CalledProcessError(const std::string& text);
  CalledProcessError(const std::string& text, int code, Buffer out, Buffer err,
                     int stage_index = -1);
  // A failed start: the message is "<call> failed : <description>", with
  // Windows' error kept as OSError keeps it.
  CalledProcessError(const std::string& call, int error_number);
  CalledProcessError(const std::string& call, int error_number, unsigned long windows_error);
  int returncode = -1;
  Buffer output;
  Buffer error;
  int stage = -1;  // for a pipeline: the stage that failed (0 is the first)
  // For a failed start, the child's own report as data: the call it could
  // not make ("execve", "chdir", "dup2", "setsid", "setpgid", "sysconf")
  // and its errno; empty and 0 otherwise.
  std::string failed_call;
  int error_number = 0;
  unsigned long windows_error = 0;  // as OSError's
  // The command it is about (empty where the library does not know one):
  // its argument vector, the directory it was to run in (empty: the
  // caller's), and how it ended (unknown for a failed start), which
  // `returncode` folds into one number.
  std::vector<std::string> args;
  std::string cwd;
  ExitStatus status;
};

// A deadline passed: `wait` ("wait timed out"), `communicate` ("communicate
// timed out") or `check_output` ("Command timed out"). `output` and `error`
// hold what the child wrote on its piped streams until then (every byte
// since the exchange began); a `communicate` called again after it goes on
// where it stopped.
//
// The bytes are shared, not copied: copies of the exception share them with
// each other and with the `Popen` that goes on from there, so a timed-out
// exchange costs nothing in proportion to what it had captured. A retry
// copies them only while an exception that shares them is still alive.
class SUBPROCESS_API TimeoutExpired : public std::runtime_error {
 private:
  std::shared_ptr<const detail::Captured> captured_;  // owns what the two refer to

 public:
  TimeoutExpired(const std::string& text, Buffer out, Buffer err);
  TimeoutExpired(const std::string& text, std::shared_ptr<const detail::Captured> captured);
  // A copy (and a "move", which copies) shares the bytes: `output` and
  // `error` of every copy stay valid as long as that copy lives.
  TimeoutExpired(const TimeoutExpired&) = default;
  const Buffer& output;
  const Buffer& error;
  // The command it is about (its argument vector and the directory it was
  // to run in; empty where not known), and the limit that passed, where the
  // call was given one as a duration.
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::chrono::nanoseconds> limit;
};

}  // namespace subprocess

#endif  // SUBPROCESS_ERRORS_HPP
