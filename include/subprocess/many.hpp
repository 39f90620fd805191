// Many children from one thread: `ChildSet` (any number of started
// children, results as they finish) and `Pool` (a list of commands, at
// most J at once). Part of <subprocess/subprocess.hpp>.
#ifndef SUBPROCESS_MANY_HPP
#define SUBPROCESS_MANY_HPP

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "subprocess/command.hpp"
#include "subprocess/popen.hpp"

namespace subprocess {

namespace detail {
class StartThreads;
}  // namespace detail

// One child's result from a ChildSet or a Pool.
struct SUBPROCESS_API Finished {
  std::size_t index = 0;  // the order it was added in (0 first)
  Buffer output;          // its captured standard output (empty: not piped, or a callback's)
  Buffer error;           // its captured standard error
  ExitStatus status;      // how it ended (unknown: it never started, or was reaped elsewhere)
  std::optional<ResourceUsage> usage;  // what it used, where its reap said
  bool timed_out = false;              // its deadline passed, and it was ended
  std::string start_error;  // a Pool's or start()'s command that could not start: why; empty else
  // A Pool's command given check{} that did not exit with 0: what run()
  // with check{} would raise ('command "..." exited with code 1'); empty
  // else.
  std::string check_error;
};

// A descriptor for the caller's own event loop: wait until it is ready for
// `events` (POLLIN or POLLOUT, as poll() spells them).
struct SUBPROCESS_API WatchedFd {
  int fd;
  short events;
};

// How many threads a ChildSet or a Pool may spread its children's large
// captures over, the caller's own thread included, and how many a Pool
// (or a ChildSet's start()) may start its commands from: 1 keeps every
// read and start on the caller's thread; 0 (the default) 4, or fewer on a
// machine that runs fewer at once (more threads faulting in fresh pages of
// one address space wait for each other in the kernel).
struct SUBPROCESS_API threads {
  std::size_t count = 0;
};

// Drives the exchanges of any number of started children from one thread:
// feeds each one's piped input, captures (or hands to its callbacks) its
// piped output and error, reaps it, and hands back each child's result as
// soon as it has finished, in the order they finish. Each child can have a
// deadline: when it passes, the child (its group if it leads one, never a
// group it only joined) gets SIGTERM, SIGKILL 200 ms later if it still runs
// (to the child itself as well), is reaped, its pipes are read 100 ms more
// at most, and its result says timed_out. On Linux it sleeps in epoll over
// the pipes and the children's pidfds, in an epoll set that lives as long as
// the ChildSet (a wake-up costs nothing for the children that are idle);
// elsewhere in poll over the pipes, looking for ended children every 5 ms at
// most once their pipes are at their end. A capture into a Buffer (no
// callback) that proves large beside other children (past 64 KiB, or a
// full pipe seen when the next child is added) is read to its end on a
// helper thread, and from then on every capture of the set is, from the
// start (see `threads`; each helper waits in a poller of its own, takes no
// signals and is made only once there is a capture for it), so that many
// captures are read at once while the caller goes on adding children; everything else (inputs,
// callbacks, reaping, deadlines, results) stays on the calling thread, and
// a capture is never touched by two threads at once. A ChildSet destroyed with children
// still in it kills and reaps them; a moved-from one is empty and usable again. A callback may add
// children and may destroy the set (its children are then ended once the
// round is over); next() or step() from a callback throws std::logic_error.
class SUBPROCESS_API ChildSet {
 public:
  ChildSet();
  explicit ChildSet(threads t);
  ChildSet(ChildSet&&) noexcept;
  ChildSet& operator=(ChildSet&&) noexcept;
  ~ChildSet();

  // Takes a started Popen: its piped input gets `input` (then it is closed),
  // and `limit`, when given, is its deadline from now. Returns its index.
  // Throws std::invalid_argument for a Popen that was never started.
  std::size_t add(Popen child, std::string input = {});
  template <typename Rep, typename Period>
  std::size_t add(Popen child, std::string input,  // NOLINT(performance-unnecessary-value-param)
                  std::chrono::duration<Rep, Period> limit) {
    return add_until(std::move(child), std::move(input), detail::deadline_in(limit));
  }
  // Starts a Command and takes it, as add(Popen(command), ...) does.
  std::size_t add(const Command& command, std::string input = {}) {
    return add(Popen(command), std::move(input));
  }
  template <typename Rep, typename Period>
  std::size_t add(const Command& command, std::string input,
                  std::chrono::duration<Rep, Period> limit) {
    return add(Popen(command), std::move(input), limit);
  }

  // Starts a Command without waiting for it, on one of the set's start
  // threads (as many as `threads` allows; with one, or where the platform
  // has none, on the caller's thread), for a caller that adds many
  // children: a start that waits for its child's exec then holds up
  // neither the caller nor the other starts. Returns the child's index at
  // once. The child joins the set once it has started, in the caller's
  // next round (next(), step()), with `input`, and `limit`, when given, as
  // its deadline from its start (else its timeout option, as for add). A
  // command that cannot start is a result with `start_error` set, in
  // run()'s words, instead of an exception. size() counts it from the
  // call, and stop() takes its index before it has started too.
  std::size_t start(Command command, std::string input = {}) {
    return start_within(std::move(command), std::move(input), std::nullopt);
  }
  template <typename Rep, typename Period>
  // NOLINTNEXTLINE(performance-unnecessary-value-param): both are moved on
  std::size_t start(Command command, std::string input, std::chrono::duration<Rep, Period> limit) {
    return start_within(std::move(command), std::move(input), detail::saturated_ns(limit));
  }

  std::size_t size() const noexcept;  // children added (or started) and not handed back yet

  // Ends the child with that index as its deadline would, from now on
  // (SIGTERM, the grace, SIGKILL, the last read; its result says
  // timed_out): for a caller that cancels one child. False when no child
  // of the set with that index is still running (it finished, or was never
  // added).
  bool stop(std::size_t index);

  // Blocks until a child has finished and hands back its result; nullopt
  // when no child is left. Throws OSError ("read to obuf failed", ...) for a
  // child whose exchange failed (that child is killed and reaped first) and
  // what a callback throws.
  std::optional<Finished> next();

  // For the caller's own event loop: the descriptors to wait on, how long to
  // sleep at most (-1: until a descriptor is ready), and a call that does
  // whatever work is ready without blocking and hands back what finished.
  // `descriptor()` is one descriptor that is readable whenever one of
  // `descriptors()` is ready (Linux: the set's epoll descriptor), to wait on
  // instead of the list; -1 where the system has none.
  std::vector<WatchedFd> descriptors() const;
  int descriptor() const noexcept;
  int timeout_ms() const;
  std::vector<Finished> step();

 private:
  std::size_t add_until(Popen child, std::string input,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
  std::size_t start_within(Command command, std::string input,
                           std::optional<std::chrono::nanoseconds> limit);
  std::size_t start_here(const Command& command, std::string& input,
                         std::optional<std::chrono::nanoseconds> limit);
  struct Impl;
  threads threads_;
  std::unique_ptr<Impl> impl_;
};

// Runs a list of commands with at most `jobs` at once (at least 1, else
// std::invalid_argument; each with its input on the null device and its
// output and error captured), starting the next as one finishes, and hands
// back each result as it finishes. A command that cannot start is a result
// with `start_error` set; one refused for want of descriptors, processes or
// memory while others run waits for one of them to end and is tried again.
// `limit`, when given, is each command's deadline from its start. A result's
// `index` is its command's place in the list (in the order drawn, for a
// generator).
class SUBPROCESS_API Pool {
 public:
  // Where a Pool draws its commands from, one at a time as room frees up:
  // nullopt once there are no more.
  using Source = std::function<std::optional<Command>()>;

  Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs);
  template <typename Rep, typename Period>
  Pool(std::vector<std::vector<std::string>> commands, std::size_t jobs,
       std::chrono::duration<Rep, Period> limit)
      : Pool(std::move(commands), jobs) {
    limit_ = detail::saturated_ns(limit);
  }
  // Commands with options of their own (directory, environment, timeout as
  // a deadline, callbacks, streams): a stream a command leaves alone gets
  // the pool's default (input from the null device, output and error
  // captured).
  // (A template only so that a braced list of argument lists still means
  // the form above.)
  template <typename C, typename = std::enable_if_t<std::is_same_v<C, Command>>>
  Pool(std::vector<C> commands, std::size_t jobs)
      : Pool(detail::Commands{detail::Commands::Made{}, std::move(commands)}, jobs) {}
  template <typename C, typename Rep, typename Period,
            typename = std::enable_if_t<std::is_same_v<C, Command>>>
  Pool(std::vector<C> commands, std::size_t jobs, std::chrono::duration<Rep, Period> limit)
      : Pool(detail::Commands{detail::Commands::Made{}, std::move(commands)}, jobs) {
    limit_ = detail::saturated_ns(limit);
  }
  // Commands drawn from `source` only as they are started, so that any
  // number of them runs in memory that does not grow with the count (a
  // list given above is drawn from the same way, each command freed once
  // started). What `source` throws passes through next().
  Pool(Source source, std::size_t jobs);
  template <typename Rep, typename Period>
  Pool(Source source, std::size_t jobs, std::chrono::duration<Rep, Period> limit)
      : Pool(std::move(source), jobs) {
    limit_ = detail::saturated_ns(limit);
  }

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  // Ends and reaps the commands still running (as a ChildSet does).
  ~Pool();

  // The threads its captures may be read on and its commands started from
  // (see `threads`: with more than one, a start that waits for its child's
  // exec holds up no other), set before the first next(); std::logic_error
  // once a command has started. Results and callbacks stay on the caller's
  // thread.
  void set_threads(threads t);
  // The next result in finishing order; nullopt once every command is done.
  std::optional<Finished> next();

 private:
  Pool(detail::Commands commands, std::size_t jobs);
  void begin();
  bool draw();
  void fill();
  void dispatch();
  void wait_for_results();
  bool admit(std::size_t index, Command& command, std::optional<Popen> child,
             const std::exception_ptr& error);
  Finished finish(Finished r);

  // What a running command's result needs once it is handed back.
  struct Running {
    std::size_t index;              // its place in the order drawn
    bool checks;                    // it has check{}
    std::vector<std::string> args;  // kept only then
  };
  Source source_;
  // Drawn and not started: refused for want of resources, tried again.
  std::deque<std::pair<std::size_t, Command>> waiting_;
  bool drawn_all_ = false;
  bool begun_ = false;
  bool retiring_ = false;  // a start was refused: the start threads go
  std::size_t jobs_;
  std::size_t next_command_ = 0;  // commands drawn so far
  std::optional<std::chrono::nanoseconds> limit_;
  threads threads_;
  std::unordered_map<std::size_t, Running> running_;  // a ChildSet index -> its command
  std::deque<Finished> failed_;      // commands that did not start, not handed back yet
  std::deque<Finished> ready_;       // finished, not handed back yet
  std::exception_ptr source_error_;  // thrown while a result was on its way: next time
  ChildSet set_;
  std::unique_ptr<detail::StartThreads> starts_;  // destroyed first: it hands nothing back then
};

}  // namespace subprocess

#endif  // SUBPROCESS_MANY_HPP
