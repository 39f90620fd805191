// A child's three pipes at once, with overlapped I/O on the calling thread:
// the input written as its pipe takes it, both outputs read as they come,
// one wait over every transfer in flight and the deadline. This is the
// Windows form of the exchange's loop (where POSIX polls descriptors,
// Windows waits for transfers to complete).
#ifndef SUBPROCESS_WINDOWS_STREAM_EXCHANGE_HPP
#define SUBPROCESS_WINDOWS_STREAM_EXCHANGE_HPP

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "handle.hpp"

namespace subprocess::detail::win {

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  // Any handle may be null (no such stream). The parent's ends must be
  // overlapped (make_pipe's are); the exchange owns them from here, and
  // closes each once its stream is done. `input` must outlive the exchange.
  Exchange(UniqueHandle input_pipe, std::string_view input, UniqueHandle output_pipe,
           UniqueHandle error_pipe);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  // Runs until every stream is done (true) or `deadline` passes (false;
  // nothing is in flight then, and a later run() goes on where this one
  // stopped). A child that stops reading its input is not an error: the
  // rest of the input is dropped.
  bool run(std::optional<Clock::time_point> deadline);

  // What each output has brought so far (all of it once run() is true).
  std::string& output() { return bytes(out_); }
  std::string& error() { return bytes(err_); }
  // A failed transfer's error (Windows' number), 0 when none failed.
  DWORD write_error() const { return in_.failed; }
  DWORD read_error() const { return out_.failed != 0 ? out_.failed : err_.failed; }

 private:
  struct Stream {
    UniqueHandle pipe;
    UniqueHandle event;
    OVERLAPPED ov{};
    bool pending = false;
    std::string data;        // an output: what was read
    std::size_t length = 0;  // an output: how much of `data` holds bytes
    DWORD failed = 0;
  };

  static std::string& bytes(Stream& s) {
    s.data.resize(s.length);
    return s.data;
  }
  bool start_read(Stream& s);
  bool start_write();
  void completed(Stream& s, bool is_input);
  void cancel(Stream& s);
  void finish(Stream& s);

  Stream in_, out_, err_;
  std::string_view input_;
  std::size_t written_ = 0;
};

}  // namespace subprocess::detail::win

#endif
