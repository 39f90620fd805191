// Running a command from an Asio event loop (POSIX). Optional: it needs
// Asio, standalone (Debian: libasio-dev) or Boost.Asio where
// SUBPROCESS_ASIO_BOOST is defined; the library itself needs neither.
//
//   async_run(executor, command, token)
//
// starts the command (as run() does: nothing is captured or fed unless an
// option asks) and completes with (std::exception_ptr, CompletedProcess)
// once it has ended, through any completion token: a callback, use_future
// (the exception goes into the future), use_awaitable in a coroutine (it
// is thrown there). The exchange runs on the executor: a ChildSet of its
// own whose descriptor is watched by a stream_descriptor and whose next
// timeout is a steady_timer, so the loop's thread is never blocked and
// callbacks (on_output, on_error) run there. The command's timeout{} is its
// deadline; a cancellation through the handler's cancellation slot (any
// type; Asio 1.19 or Boost 1.77 on) ends the command's tree as a deadline does, and the operation
// then completes with std::system_error(std::errc::operation_canceled). With check{}, a command
// that does not exit with 0 completes with the CalledProcessError run() would raise; a command that
// cannot start, with the error its start raised. The result's `cwd` stays empty.
#ifndef SUBPROCESS_ASIO_HPP
#define SUBPROCESS_ASIO_HPP

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>

#if defined(SUBPROCESS_ASIO_BOOST)
#include <boost/asio.hpp>
#else
#include <asio.hpp>
#endif

#include "subprocess/subprocess.hpp"

namespace subprocess {

namespace detail {

#if defined(SUBPROCESS_ASIO_BOOST)
namespace net = boost::asio;
using error_code = boost::system::error_code;
// Cancellation slots came with Asio 1.19 (Boost 1.77).
#define SUBPROCESS_ASIO_CANCELLATION (BOOST_ASIO_VERSION >= 101900)
#else
namespace net = ::asio;
using error_code = std::error_code;
#define SUBPROCESS_ASIO_CANCELLATION (ASIO_VERSION >= 101900)
#endif

using Signature = void(std::exception_ptr, CompletedProcess);

// One command's exchange on the executor, alive while a wait of its own is
// pending; it completes the handler once.
template <typename Handler, typename Executor>
class RunOperation : public std::enable_shared_from_this<RunOperation<Handler, Executor>> {
 public:
  RunOperation(Handler handler, const Executor& ex)
      : handler_(std::move(handler)), ex_(ex), ready_(ex), timer_(ex) {}

  void begin(const Command& command) {
#if SUBPROCESS_ASIO_CANCELLATION
    auto slot = net::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      std::weak_ptr<RunOperation> weak = this->shared_from_this();
      slot.assign([weak](net::cancellation_type) {
        if (auto self = weak.lock()) net::post(self->ex_, [self] { self->cancel(); });
      });
    }
#endif
    try {
      Popen p(command);
      if (p.pid() == -1) p.start_process();  // a deferred command starts here, as run() starts one
      result_.args = command.args();
      result_.output_captured = p.output() != nullptr;
      result_.error_captured = p.error() != nullptr;
      checks_ = command.checks();
      index_ = set_.add(std::move(p));
      const int fd = set_.descriptor();
      // Asio closes what it watches: it gets a descriptor of its own.
      if (fd != -1) ready_.assign(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    } catch (...) {
      return complete(std::current_exception());
    }
    arm();  // the first look is the loop's too: callbacks run on its thread only
  }

 private:
  // Does what the set has to do, hands back its end or waits again.
  void look() {
    if (done_) return;
    std::vector<Finished> finished;
    try {
      finished = set_.step();
    } catch (...) {
      return complete(std::current_exception());
    }
    if (!finished.empty()) return finish(std::move(finished.front()));
    arm();
  }

  void arm() {
    auto self = this->shared_from_this();
    int ms = set_.timeout_ms();
    if (!ready_.is_open() && (ms < 0 || ms > 5)) ms = 5;  // no descriptor: the timer alone
    timer_.cancel();
    if (ms >= 0) {
      timer_.expires_after(std::chrono::milliseconds(ms));
      timer_.async_wait([self](const error_code& e) {
        if (!e) self->look();
      });
    }
    if (ready_.is_open() && !watching_) {
      watching_ = true;
      ready_.async_wait(net::posix::stream_descriptor::wait_read, [self](const error_code& e) {
        self->watching_ = false;
        if (!e) self->look();
      });
    }
  }

  void cancel() {
    if (done_ || cancelled_) return;
    cancelled_ = true;
    set_.stop(index_);
    look();
  }

  void finish(Finished f) {
    result_.status = f.status;
    result_.output = std::move(f.output);
    result_.error = std::move(f.error);
    result_.usage = f.usage;
    if (cancelled_) {
      return complete(std::make_exception_ptr(std::system_error(
          std::make_error_code(std::errc::operation_canceled), "async_run cancelled")));
    }
    if (checks_ && !result_.status.success()) {
      try {
        result_.check();
      } catch (...) {
        return complete(std::current_exception());
      }
    }
    complete(nullptr);
  }

  void complete(std::exception_ptr error) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (ready_.is_open()) ready_.cancel();
#if SUBPROCESS_ASIO_CANCELLATION
    auto slot = net::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
#endif
    auto ex = net::get_associated_executor(handler_, ex_);
    net::post(ex, [handler = std::move(handler_), error, result = std::move(result_)]() mutable {
      std::move(handler)(error, std::move(result));
    });
  }

  Handler handler_;
  Executor ex_;
  ChildSet set_{threads{1}};
  net::posix::stream_descriptor ready_;
  net::steady_timer timer_;
  CompletedProcess result_;
  std::size_t index_ = 0;
  bool checks_ = false;
  bool watching_ = false;
  bool cancelled_ = false;
  bool done_ = false;
};

template <typename Executor>
struct RunInitiation {
  Executor ex;
  template <typename Handler>
  void operator()(Handler&& handler, Command command) const {
    using Operation = RunOperation<std::decay_t<Handler>, Executor>;
    auto op = std::make_shared<Operation>(std::forward<Handler>(handler), ex);
    op->begin(command);
  }
};

}  // namespace detail

// Runs `command` on `ex` and completes `token` with (std::exception_ptr,
// CompletedProcess) once it has ended (see the top of this header).
template <typename Executor, typename Token>
auto async_run(const Executor& ex, Command command, Token&& token) {
  return detail::net::async_initiate<Token, detail::Signature>(detail::RunInitiation<Executor>{ex},
                                                               token, std::move(command));
}

}  // namespace subprocess

#endif  // SUBPROCESS_ASIO_HPP
