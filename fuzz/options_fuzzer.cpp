// Random pairs of option values applied to a Popen, which is started (only
// ever /bin/true, /bin/false or a missing program) or left deferred. Whatever
// the values, every failure is a documented one, and afterwards the process
// has the same descriptors and no child left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <variant>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <subprocess/subprocess.hpp>

#include "fuzz_input.hpp"
#include "process_table.hpp"

namespace sp = subprocess;

namespace {

using fuzzing::Input;

using Option = std::variant<sp::executable, sp::cwd, sp::bufsize, sp::environment, sp::close_fds,
                            sp::defer_spawn, sp::input, sp::output, sp::error>;

// The programs the fuzzer may run: nothing that could do harm.
const char* const kPrograms[] = {"/bin/true", "/bin/false", "/nonexistent/program", "true"};

Option make_option(Input& in) {
  switch (in.byte() % 9) {
    case 0:
      return sp::executable{kPrograms[in.byte() % 4]};
    case 1: {
      const char* dirs[] = {"/", "/nonexistent", "", "."};
      std::uint8_t k = in.byte();
      return sp::cwd{k % 5 == 4 ? in.text() : dirs[k % 5 % 4]};
    }
    case 2:
      return sp::bufsize{static_cast<std::int8_t>(in.byte()) * 64};
    case 3: {
      std::map<std::string, std::string> vars;
      for (int i = in.byte() % 3; i > 0; --i) vars[in.text()] = in.text();
      return sp::environment{vars};
    }
    case 4:
      return sp::close_fds{(in.byte() & 1) != 0};
    case 5:
      return sp::defer_spawn{(in.byte() & 1) != 0};
    case 6: {
      std::uint8_t k = in.byte() % 3;
      if (k == 0) return sp::input{sp::PIPE};
      if (k == 1) return sp::input{"/dev/null"};
      return sp::input{};
    }
    case 7: {
      std::uint8_t k = in.byte() % 3;
      if (k == 0) return sp::output{sp::PIPE};
      if (k == 1) return sp::output{"/dev/null"};
      return sp::output{};
    }
    default: {
      std::uint8_t k = in.byte() % 4;
      if (k == 0) return sp::error{sp::PIPE};
      if (k == 1) return sp::error{"/dev/null"};
      return sp::error{k == 2};
    }
  }
}

// This process's children, running or not yet reaped.
std::set<int> children() {
  std::set<int> pids;
  if (auto found = testing_support::children_in_proc()) {
    for (const auto& child : *found) pids.insert(child.pid);
  }
  return pids;
}

void run(Input& in) {
  Option first = make_option(in);
  Option second = make_option(in);
  bool as_string = (in.byte() & 1) != 0;
  bool start_later = (in.byte() & 1) != 0;
  std::string program = kPrograms[in.byte() % 4];
  std::string arg = in.text();
  std::visit(
      [&](auto& a, auto& b) {
        auto drive = [&](sp::Popen& p) {
          if (p.pid() == -1 && start_later) {
            try {
              p.start_process();
            } catch (const sp::CalledProcessError&) {
              return;
            }
          }
          // Input data only for a piped input: for any other it is refused.
          if (p.input() != nullptr) {
            p.communicate(arg.data(), arg.size());
          } else {
            p.communicate();
          }
          p.wait();
        };
        try {
          if (as_string) {
            sp::Popen p(program + " " + arg, std::move(a), std::move(b), sp::defer_spawn{true});
            drive(p);
          } else {
            sp::Popen p({program.c_str(), arg.c_str()}, std::move(a), std::move(b));
            drive(p);
          }
        } catch (const sp::CalledProcessError&) {
        } catch (const sp::OSError&) {
        } catch (const char* refused) {
          if (std::string(refused) != "Set output before redirecting error to output") std::abort();
        }
      },
      first, second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Children are compared, not counted: the fuzzer's own symbolizer is a
  // child of this process too.
  const std::set<int> fds_before = testing_support::open_fds(256);
  const std::set<int> children_before = children();
  Input in(data, size);
  run(in);
  if (testing_support::open_fds(256) != fds_before) {
    std::fprintf(stderr, "a descriptor was left open\n");
    std::abort();
  }
  if (children() != children_before) {
    std::fprintf(stderr, "a child was left unreaped\n");
    std::abort();
  }
  return 0;
}
