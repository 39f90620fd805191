// A Command (the options it was given, made again at every start) and
// run(): one child to its end, with errors that say which command failed
// and how.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "context.hpp"
#include "fd.hpp"
#include "state.hpp"
#include "stop.hpp"
#include "subprocess/subprocess.hpp"
#include "util.hpp"
#include "wait.hpp"

namespace subprocess {

namespace {

constexpr const char* kNoOutputYet = "Set output before redirecting error to output";

// The command as a user would type it: words joined by spaces, a word that
// a POSIX shell would not take literally in single quotes (empty, or with
// any character but letters, digits and "@%+=:,./_-"; a first word with
// "=", which the shell takes for an assignment), so that the text pasted
// into a shell names the very command that ran.
std::string words(const std::vector<std::string>& args) {
  std::string line;
  bool first = true;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    bool literal = !a.empty();
    for (char c : a) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
      if (!plain || (first && c == '=')) literal = false;
    }
    first = false;
    if (literal) {
      line += a;
      continue;
    }
    line += '\'';
    for (char c : a) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

std::string shown(const std::vector<std::string>& args) {
  return "command \"" + words(args) + "\"";
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    default:
      return nullptr;
  }
}

// "2 s", "0.5 s", "250 ms", "40 us".
std::string shown(std::chrono::nanoseconds d) {
  char text[64];
  const auto ns = static_cast<double>(d.count());
  if (d >= std::chrono::seconds(1)) {
    std::snprintf(text, sizeof text, "%.3g s", ns / 1e9);
  } else if (d >= std::chrono::milliseconds(1)) {
    std::snprintf(text, sizeof text, "%.3g ms", ns / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.3g us", ns / 1e3);
  }
  return text;
}

std::string ending(const ExitStatus& status) {
  if (status.exited()) return "exited with code " + std::to_string(status.code());
  if (status.signaled()) {
    std::string text = "ended by signal " + std::to_string(status.signal());
    if (const char* name = signal_name(status.signal())) text += std::string(" (") + name + ")";
    return text;
  }
  return "ended, how is unknown (reaped elsewhere)";
}

CalledProcessError failed(const CompletedProcess& r, const std::string& cwd) {
  CalledProcessError e(detail::failure_text(r.args, r.status), r.status.returncode(), r.output,
                       r.error);
  e.status = r.status;
  e.args = r.args;
  e.cwd = cwd;
  return e;
}

// A failed start, said about the command.
CalledProcessError could_not_start(const std::vector<std::string>& args,
                                   const CalledProcessError& e) {
  CalledProcessError why(detail::start_failure_text(args, e.cwd, e.what()));
  why.failed_call = e.failed_call;
  why.error_number = e.error_number;
  why.windows_error = e.windows_error;
  why.args = e.args.empty() ? args : e.args;
  why.cwd = e.cwd;
  return why;
}

}  // namespace

Command::Command(const std::string& command_line) : args_(util::split(command_line, " \t")) {}

namespace {

// A stream option's descriptors of the caller's own, taken by a Command and
// closed with its last copy; each start is given duplicates.
struct KeptEnds {
  int read_fd = -1;
  int write_fd = -1;
  KeptEnds(int r, int w) noexcept : read_fd(r), write_fd(w) {}
  KeptEnds(const KeptEnds&) = delete;
  KeptEnds& operator=(const KeptEnds&) = delete;
  ~KeptEnds() {
    if (read_fd != -1) util::close_fd(read_fd);
    if (write_fd != -1) util::close_fd(write_fd);
  }
  static int copy(int fd) {
    if (fd == -1) return -1;
    int dup = util::dup_cloexec(fd);
    if (dup == -1) throw OSError("fcntl failed", errno);
    return dup;
  }
};

template <typename Stream>
Stream given(const KeptEnds& kept) {
  Stream s;
  s.read_fd = KeptEnds::copy(kept.read_fd);
  s.write_fd = KeptEnds::copy(kept.write_fd);  // a throw: `s` closes the read end
  return s;
}

}  // namespace

void Command::add_stream(int which, const detail::StreamRecipe& recipe, bool to_output,
                         int& read_fd, int& write_fd) {
  if (which == 2 && to_output && !sets_[1]) throw std::invalid_argument(kNoOutputYet);
  sets_[which] = true;
  if (!to_output && recipe.kind == 0 && recipe.path.empty()) {
    // A default input{}, output{} or error{}: the caller's own stream, as
    // without the option (and no default of a Pool's).
    if (read_fd == -1 && write_fd == -1) return;
    // Descriptors of the caller's own: the Command keeps them.
    auto kept = std::make_shared<const KeptEnds>(read_fd, write_fd);
    read_fd = write_fd = -1;
    options_.push_back([which, kept](detail::ArgumentDeducer& d) {
      if (which == 0) {
        d.set_option(given<input>(*kept));
      } else if (which == 1) {
        d.set_option(given<output>(*kept));
      } else {
        d.set_option(given<error>(*kept));
      }
    });
    return;
  }
  detail::StreamRecipe r = recipe;
  options_.push_back([which, r, to_output](detail::ArgumentDeducer& d) {
    if (which == 2 && to_output) {
      d.set_option(error(true));
    } else if (which == 0) {
      d.set_option(r.kind != 0 ? input(static_cast<IOTYPE>(r.kind)) : input(r.path));
    } else if (which == 1) {
      d.set_option(r.kind != 0 ? output(static_cast<IOTYPE>(r.kind)) : output(r.path));
    } else {
      d.set_option(r.kind != 0 ? error(static_cast<IOTYPE>(r.kind)) : error(r.path));
    }
  });
}

void Command::apply(detail::ArgumentDeducer& d) const {
  for (const auto& option : options_) option(d);
}

void CompletedProcess::check() const {
  if (!status.success()) throw failed(*this, cwd);
}

namespace detail {

std::string failure_text(const std::vector<std::string>& args, const ExitStatus& status) {
  return shown(args) + " " + ending(status);
}

std::string start_failure_text(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& report) {
  std::string text = shown(args);
  if (!cwd.empty()) text += " in \"" + cwd + "\"";
  return text + " could not start: " + report;
}

std::string start_failure_text(const std::vector<std::string>& args,
                               const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const CalledProcessError& e) {
    return start_failure_text(args, e.cwd, e.what());
  } catch (const std::exception& e) {
    return start_failure_text(args, "", e.what());
  } catch (const char* text) {  // an option's bare refusal
    return start_failure_text(args, "", text);
  } catch (...) {
    return start_failure_text(args, "", "unknown error");
  }
}

CompletedProcess run_command(const Command& command) {
  CompletedProcess r;
  r.args = command.args();
  std::optional<Popen> started;
  try {
    started.emplace(command);
    // A deferred command is started here, as check_output starts one.
    if (started->pid() == -1) started->start_process();
  } catch (const CalledProcessError& e) {
    throw could_not_start(r.args, e);
  } catch (const char* text) {  // an option's bare refusal, as a standard exception
    throw std::invalid_argument(text);
  }
  Popen& p = *started;
  PopenState& s = *state_of(p);
  r.output_captured = s.streams.output() != nullptr && !s.settings.output_handler;
  r.error_captured = s.streams.error() != nullptr && !s.settings.error_handler;
  std::pair<Buffer, Buffer> res;
  try {
    const std::string timed_out =
        s.settings.timeout ? shown(r.args) + " timed out after " + shown(*s.settings.timeout) : "";
    res = exchange_to_end(p, timed_out);
  } catch (...) {
    end_and_reap(s);  // also when the text could not be made: no child is left
    throw;
  }
  r.output = std::move(res.first);
  r.error = std::move(res.second);
  r.cwd = s.settings.work_dir;
  r.status = s.process.exit_status;
  r.usage = s.process.usage;
  if (command.checks() && !r.status.success()) throw failed(r, r.cwd);
  return r;
}

}  // namespace detail

}  // namespace subprocess
