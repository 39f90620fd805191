// Random pairs of the options that place descriptors, name groups and
// sessions, change the environment, bound the time and take callbacks,
// applied to a harmless program and driven through each way of running a
// child: communicate (with or without a deadline), a timed wait,
// check_output, a ChildSet and a Pipeline. Whatever the values, every
// failure is a documented one, every child the library reaped has a known
// status, and afterwards the process has the same descriptors and no child
// left.
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <subprocess/subprocess.hpp>

#include "fuzz_input.hpp"
#include "process_table.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;

namespace {

using fuzzing::Input;

// What a callback throws when the input asks it to: a documented way out.
struct Stop {};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

using Option = std::variant<sp::pass_fd, sp::unset_environment, sp::clear_environment,
                            sp::new_session, sp::process_group, sp::timeout, sp::drain_limit,
                            sp::on_output, sp::on_error, sp::input, sp::output, sp::error>;

// A descriptor of the fuzzer's to pass, opened once, and a number that is
// never open.
int held_fd() {
  static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}
constexpr int kClosedFd = 900;

std::function<void(std::string_view)> callback(Input& in) {
  const bool throws = in.byte() % 8 == 0;
  return [throws](std::string_view) {
    if (throws) throw Stop{};
  };
}

sp::pass_fd make_pass(Input& in) {
  const int children[] = {3, 4, 7, 200, INT_MAX};
  const int parents[] = {0, 1, 2, held_fd(), kClosedFd};
  std::uint8_t k = in.byte();
  try {
    return sp::pass_fd{children[k % 5], parents[k / 5 % 5]};
  } catch (const std::invalid_argument&) {
    return sp::pass_fd{3, held_fd()};
  }
}

Option make_option(Input& in) {
  switch (in.byte() % 12) {
    case 0:
      return make_pass(in);
    case 1:
      return sp::unset_environment{{"PATH", in.text()}};
    case 2:
      return sp::clear_environment{(in.byte() & 1) != 0};
    case 3:
      return sp::new_session{(in.byte() & 1) != 0};
    case 4: {
      const int groups[] = {0, getpgrp(), 999999, -1};
      return sp::process_group{groups[in.byte() % 4]};
    }
    case 5:
      return sp::timeout{std::chrono::milliseconds(in.byte() % 21)};
    case 6:
      return sp::drain_limit{std::chrono::microseconds(in.byte() % 64 * 100)};
    case 7:
      return sp::on_output(callback(in), (in.byte() & 1) != 0);
    case 8:
      return sp::on_error(callback(in), (in.byte() & 1) != 0);
    case 9: {
      std::uint8_t k = in.byte() % 3;
      if (k == 0) return sp::input{sp::PIPE};
      if (k == 1) return sp::input{sp::DEVNULL};
      return sp::input{};
    }
    case 10: {
      std::uint8_t k = in.byte() % 3;
      if (k == 0) return sp::output{sp::PIPE};
      if (k == 1) return sp::output{sp::DEVNULL};
      return sp::output{sp::SOCKET};
    }
    default: {
      std::uint8_t k = in.byte() % 4;
      if (k == 0) return sp::error{sp::PIPE};
      if (k == 1) return sp::error{sp::DEVNULL};
      if (k == 2) return sp::error{sp::SOCKET};
      return sp::error{true};
    }
  }
}

// Programs that never read their input and end soon: nothing that could
// do harm or wait for the fuzzer.
std::vector<std::string> make_command(Input& in) {
  switch (in.byte() % 6) {
    case 0:
      return {"/bin/true"};
    case 1:
      return {"/bin/false"};
    case 2:
      return {"/nonexistent/program"};
    case 3:
      return {"/bin/sleep", "0.03"};
    case 4:
      return {"true"};
    default:
      return {"/bin/echo", in.text()};
  }
}

enum Driver { kCommunicate, kTimedCommunicate, kTimedWait, kCheckOutput, kChildSet, kPipeline };

// A status the library reaped itself is always known: nobody else reaps
// here.
void check_reaped(const sp::Popen& p) {
  if (auto status = p.exit_status(); status && !status->known()) fail("an unknown status");
}

// Ends what a deadline left running, as a caller would.
void end(sp::Popen& p) {
  p.kill();
  p.wait(30s);  // an explicit limit: a `timeout` option bounds a plain wait()
  check_reaped(p);
}

void drive(sp::Popen& p, Driver driver, const std::string& msg) {
  if (driver == kChildSet) {
    p.start_process();
    sp::ChildSet set;  // destroyed early (a throw), it ends and reaps what it holds
    if (msg.size() % 2 == 0) {
      set.add(std::move(p), msg, 10ms);
    } else {
      set.add(std::move(p), msg);
    }
    while (auto f = set.next()) {
      if (!f->status.known()) fail("an unknown status from a ChildSet");
    }
    return;
  }
  if (driver == kPipeline) {
    std::vector<sp::Popen> stages;
    stages.push_back(std::move(p));
    stages.emplace_back(std::vector<std::string>{"/bin/true"}, sp::defer_spawn{true});
    sp::Pipeline pipeline(std::move(stages));
    try {
      sp::PipelineResult r = pipeline.communicate(msg);
      for (const sp::ExitStatus& s : r.statuses) {
        if (!s.known()) fail("an unknown status from a Pipeline");
      }
    } catch (...) {
      pipeline.stage(0).kill();
      pipeline.wait();
      throw;
    }
    return;
  }
  p.start_process();
  // Whatever stops the exchange (a deadline, a refusal, a callback), the
  // caller ends the child as it would.
  try {
    switch (driver) {
      case kTimedCommunicate:
        p.communicate(msg, 5ms);
        break;
      case kTimedWait:
        p.wait(5ms);
        break;
      default:
        p.communicate(msg);
        break;
    }
    p.wait(30s);
    check_reaped(p);
  } catch (...) {
    end(p);
    throw;
  }
}

void run(Input& in) {
  Option first = make_option(in);
  Option second = make_option(in);
  const auto driver = static_cast<Driver>(in.byte() % 6);
  const std::vector<std::string> command = make_command(in);
  const std::string msg = in.byte() % 2 == 0 ? std::string() : in.text();
  try {
    std::visit(
        [&](auto& a, auto& b) {
          if (driver == kCheckOutput) {
            sp::check_output(command, std::move(a), std::move(b));
            return;
          }
          sp::Popen p(command, std::move(a), std::move(b), sp::defer_spawn{true});
          drive(p, driver, msg);
        },
        first, second);
  } catch (const sp::CalledProcessError&) {
  } catch (const sp::TimeoutExpired&) {
  } catch (const sp::OSError&) {
  } catch (const std::invalid_argument&) {  // an option or a stage refused before the start
  } catch (const std::logic_error&) {       // input data for an input that is no pipe
  } catch (const Stop&) {                   // a callback's own exception
  } catch (const char* refused) {
    if (std::string(refused) != "Set output before redirecting error to output") {
      fail("an undocumented text");
    }
  }
}

std::set<int> children() {
  std::set<int> pids;
  if (auto found = testing_support::children_in_proc()) {
    for (const auto& child : *found) pids.insert(child.pid);
  }
  return pids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  held_fd();  // opened once, before the first comparison
  const std::set<int> fds_before = testing_support::open_fds(1024);
  const std::set<int> children_before = children();
  Input in(data, size);
  run(in);
  if (testing_support::open_fds(1024) != fds_before) fail("a descriptor was left open");
  if (children() != children_before) fail("a child was left unreaped");
  return 0;
}
