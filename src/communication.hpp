// The exchange with a started child: feed its input, capture its output and
// error. Internal to the library.
#ifndef SUBPROCESS_SRC_COMMUNICATION_HPP
#define SUBPROCESS_SRC_COMMUNICATION_HPP

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "captured.hpp"
#include "exchange.hpp"
#include "streams.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

struct PopenState;

// Where an exchange stands: kept when a deadline stops it, so that the next
// one goes on from there.
struct ExchangeProgress {
  std::string input;  // what the first call gave, kept past its return
  const char* msg = nullptr;
  std::size_t len = 0;
  std::size_t written = 0;
  // What was captured, shared with a TimeoutExpired that a deadline raised.
  std::shared_ptr<Captured> captured = std::make_shared<Captured>();
  Buffer& out() noexcept { return captured->output; }
  Buffer& err() noexcept { return captured->error; }
  // Before the capture grows again: while a TimeoutExpired still shares it,
  // the exchange goes on in a copy of its own (the exception keeps its view).
  void own();
  // The captured bytes, moved out (copied while an exception shares them).
  std::pair<Buffer, Buffer> take_result();
  bool out_grown = false;  // the pipe was asked to hold more
  bool err_grown = false;
  bool out_done = false;  // at its end, or failed: no longer read
  bool err_done = false;
  int write_error = 0;  // errno of a failed write, of a failed read
  int out_error = 0;
  int err_error = 0;
  bool streams_done = false;  // every stream is at its end: only the reap is left
  Buffer out_pending;         // a callback's partial line, kept past a deadline
  Buffer err_pending;
  std::string out_early;  // read ahead by the stream, for a callback: handed over first
  std::string err_early;
};

// When an exchange must stop: its deadline, and how long to go on reading
// once the child is reaped.
struct ExchangeLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::chrono::nanoseconds> drain;
};

class Communication {
 public:
  explicit Communication(PopenState& state) noexcept : state_(state) {}

  // Feeds the input, captures output and error (see Popen::communicate).
  // Releases every stream when the exchange fails; a deadline
  // (TimeoutExpired) keeps them and the progress for the next call.
  std::pair<Buffer, Buffer> communicate(const char* msg, std::size_t len,
                                        const ExchangeLimits& limits = {});
  // Keeps a finished result whose reap timed out, for the next call.
  void keep(std::pair<Buffer, Buffer> result);
  // What a kept result or a stopped exchange holds, to share with the
  // TimeoutExpired that reports it.
  std::shared_ptr<const Captured> kept() const noexcept;

  // The one place an exchange begins, whoever drives it: the input (`msg`,
  // or `owned`, which the progress keeps), the first room of each capture,
  // the bytes a buffered stream read ahead (into the capture, or kept for
  // the callback), and what send() left in the input stream, written first.
  // A stopped exchange (a deadline) is handed over as it stands instead, and
  // the input given now is not used. The progress is the caller's. Throws
  // OSError "fwrite error".
  std::unique_ptr<ExchangeProgress> take_exchange(const char* msg, std::size_t len,
                                                  std::string* owned = nullptr);
  // The feed and the two sinks over a progress: this Popen's streams, its
  // callbacks, and closers that release each stream. A callback gets what
  // was read ahead for it first (which may throw what the callback throws).
  void wire(ExchangeProgress& pr, Feed& feed, Sink (&sinks)[2]);
  // Writes to the child's input without closing it: -1 when there is no
  // input stream, else the count written.
  int send(const char* msg, std::size_t len);

 private:
  std::pair<Buffer, Buffer> exchange(const char* msg, std::size_t len,
                                     const ExchangeLimits& limits);
  std::pair<Buffer, Buffer> sequential(const char* msg, std::size_t len);
  // An exchange given no input of its own writes the input_data option's
  // bytes, once (the settings keep them past the exchange).
  void given_input(const char*& msg, std::size_t& len) const noexcept;
  // Puts what send() holds before what the exchange has still to write.
  void absorb_held(ExchangeProgress& pr);
  // One thread, poll over every stream: the input written as the pipe takes
  // it, both outputs read as they come, a deadline and the drain limit kept.
  std::pair<Buffer, Buffer> drive(ExchangeProgress& pr, const ExchangeLimits& limits);

  PopenState& state_;
  std::unique_ptr<ExchangeProgress> progress_;  // a stopped exchange
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_COMMUNICATION_HPP
