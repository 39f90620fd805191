// Many children at once on one thread, however many: every pipe and every
// child's end reported through one I/O completion port, so there is no
// limit of 64 handles to a wait. This is the Windows form of a ChildSet's
// loop.
#ifndef SUBPROCESS_WINDOWS_GROUP_HPP
#define SUBPROCESS_WINDOWS_GROUP_HPP

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "handle.hpp"
#include "process.hpp"

namespace subprocess::detail::win {

struct GroupResult {
  std::size_t index = 0;  // in the order of add()
  std::string output;
  std::string error;
  DWORD exit_code = 0;
  bool timed_out = false;  // its deadline passed and its tree was ended
  DWORD read_error = 0;    // a failed read's error (Windows' number), 0 when none
};

class ChildGroup {
 public:
  using Clock = std::chrono::steady_clock;

  // Raises std::system_error where no completion port can be made.
  ChildGroup();
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  // Children still running are ended with their trees, then waited for.
  ~ChildGroup();

  // Takes a started child and the parent's (overlapped) ends of its pipes,
  // any of them empty; `input` is written, then the input is closed. Once
  // `deadline` passes, the child's whole tree is ended (exit code 1).
  // Raises std::system_error where a pipe cannot join the port.
  std::size_t add(Started child, UniqueHandle input_pipe, std::string input,
                  UniqueHandle output_pipe, UniqueHandle error_pipe,
                  std::optional<Clock::time_point> deadline = std::nullopt);

  // The next child to finish (its process ended and both outputs read to
  // their ends), in the order they finish; nothing once none is left.
  std::optional<GroupResult> next();

  std::size_t size() const { return children_.size(); }

 private:
  struct Child;
  struct Op {
    OVERLAPPED ov{};  // first: a completion's OVERLAPPED* is its Op
    Child* child = nullptr;
    int stream = 0;  // 0 input, 1 output, 2 error, 3 the process's end
    bool pending = false;
  };

  // Runs on the system's thread pool when a child's process ends: the end
  // goes to the port as a completion of that child's fourth Op.
  static void CALLBACK process_ended(void* op, BOOLEAN timed_out);
  void start_io(Child& c, int stream);
  void completed(Op& op, DWORD bytes, DWORD error);
  bool finished(const Child& c) const;
  void end_all();

  UniqueHandle port_;
  std::list<std::unique_ptr<Child>> children_;
  std::size_t added_ = 0;
};

}  // namespace subprocess::detail::win

#endif
