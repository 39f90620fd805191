// A Command (the options it was given, made again at every start) and
// run(): one child to its end, with errors that say which command failed
// and how.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "context.hpp"
#include "state.hpp"
#include "stop.hpp"
#include "subprocess/subprocess.hpp"
#include "util.hpp"
#include "wait.hpp"

namespace subprocess {

namespace {

constexpr const char* kNoOutputYet = "Set output before redirecting error to output";

// The command as a user would type it: words joined by spaces, a word that
// is empty or holds a space, a quote or a backslash in single quotes.
std::string shown(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    if (!a.empty() && a.find_first_of(" \t\n'\"\\$") == std::string::npos) {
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
  return "command \"" + line + "\"";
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
  CalledProcessError e(shown(r.args) + " " + ending(r.status), r.status.returncode(), r.output,
                       r.error);
  e.status = r.status;
  e.args = r.args;
  e.cwd = cwd;
  return e;
}

// A failed start, said about the command.
CalledProcessError could_not_start(const std::vector<std::string>& args,
                                   const CalledProcessError& e) {
  CalledProcessError why(shown(args) + " could not start: " + e.what());
  why.failed_call = e.failed_call;
  why.error_number = e.error_number;
  why.args = e.args.empty() ? args : e.args;
  why.cwd = e.cwd;
  return why;
}

}  // namespace

Command::Command(const std::string& command_line) : args_(util::split(command_line, " \t")) {}

void Command::add_stream(int which, const detail::StreamRecipe& recipe, bool to_output) {
  if (which == 2 && to_output && !sets_[1]) throw std::invalid_argument(kNoOutputYet);
  sets_[which] = true;
  // A default input{}, output{} or error{}: the caller's own stream, as
  // without the option (and no default of a Pool's).
  if (!to_output && recipe.kind == 0 && recipe.path.empty()) return;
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
  if (!status.success()) throw failed(*this, {});
}

namespace detail {

CompletedProcess run_command(const Command& command) {
  CompletedProcess r;
  r.args = command.args();
  std::optional<Popen> started;
  try {
    started.emplace(command);
  } catch (const CalledProcessError& e) {
    throw could_not_start(r.args, e);
  } catch (const char* text) {  // an option's bare refusal, as a standard exception
    throw std::invalid_argument(text);
  }
  Popen& p = *started;
  PopenState& s = *state_of(p);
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
  r.status = s.process.exit_status;
  r.usage = s.process.usage;
  if (command.checks() && !r.status.success()) throw failed(r, s.settings.work_dir);
  return r;
}

}  // namespace detail

}  // namespace subprocess
