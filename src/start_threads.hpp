// Starts on helper threads: a Pool (or a ChildSet's start()) hands each
// command over and takes the started Popens back, so that one start waiting
// for its child's exec does not hold up the next. The threads only start;
// the owner's thread adds each child to its set, drives it and runs every
// callback. Internal to the library.
#ifndef SUBPROCESS_SRC_START_THREADS_HPP
#define SUBPROCESS_SRC_START_THREADS_HPP

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

class StartThreads {
 public:
  // How a command becomes a started Popen (with the Pool's defaults).
  using Make = std::function<Popen(const Command&)>;

  // One start, done: the child, or what its start threw.
  struct Done {
    std::size_t index = 0;
    Command command;
    std::optional<Popen> child;
    std::exception_ptr error;
  };

  virtual ~StartThreads() = default;
  // Queues a start; a thread takes it as soon as one is free.
  virtual void start(std::size_t index, Command command) = 0;
  // The starts done since the last call, without waiting.
  virtual std::vector<Done> take() = 0;
  // Readable whenever take() has something.
  virtual int descriptor() const noexcept = 0;
  // Sleeps until the set has work (a descriptor ready, its timeout) or a
  // start is done.
  virtual void wait_with(const ChildSet& set) const = 0;
  // Starts queued and not taken back yet.
  virtual std::size_t in_flight() const noexcept = 0;
};

// `count` threads (made as they are first needed) that start with `make`;
// nullptr where the platform cannot (no descriptor to wake the owner's
// thread with) or `count` is below 2. `owner_polls`: the owner waits on
// descriptor() in a poller of its own, not in wait_with(), so every start
// handed back while none waits to be taken makes it readable (take()
// drains it). Throws OSError when the wake-up cannot be made.
std::unique_ptr<StartThreads> make_start_threads(std::size_t count, StartThreads::Make make,
                                                 bool owner_polls = false);

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_START_THREADS_HPP
