// async_run on an Asio loop: results through a callback and a future, the
// errors run() raises, callbacks on the loop's thread, and a cancellation
// that ends the command's tree as a deadline does.
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <subprocess/asio.hpp>
#include <subprocess/subprocess.hpp>

#include "asio_net.hpp"
#include "leak_check.hpp"

namespace sp = subprocess;
using namespace std::chrono_literals;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class AsioTest : public testing_support::LeakCheckedTest {};

TEST_F(AsioTest, ResultsComeThroughAnyToken) {
  net::io_context io;
  std::exception_ptr error;
  sp::CompletedProcess by_callback;
  sp::async_run(io.get_executor(), sp::Command({kProbe, "args", "one"}, sp::capture{}),
                [&](std::exception_ptr e, sp::CompletedProcess r) {
                  error = e;
                  by_callback = std::move(r);
                });
  std::future<sp::CompletedProcess> by_future =
      sp::async_run(io.get_executor(), sp::Command({kProbe, "exit", "4"}), net::use_future);
  io.run();
  EXPECT_FALSE(error);
  EXPECT_EQ(by_callback.output.str(), "one\n");
  EXPECT_TRUE(by_callback.output_captured);
  EXPECT_EQ(by_callback.args.at(2), "one");
  EXPECT_TRUE(by_callback.status.success());
  EXPECT_EQ(by_future.get().returncode(), 4);
}

TEST_F(AsioTest, FailuresAreWhatRunRaises) {
  net::io_context io;
  auto failed = sp::async_run(io.get_executor(), sp::Command({kProbe, "exit", "3"}, sp::check{}),
                              net::use_future);
  auto missing =
      sp::async_run(io.get_executor(), sp::Command({"/nonexistent/program"}), net::use_future);
  auto timed_out =
      sp::async_run(io.get_executor(), sp::Command({kProbe, "sleep", "30000"}, sp::timeout{200ms}),
                    net::use_future);
  io.run();
  try {
    failed.get();
    ADD_FAILURE() << "no error";
  } catch (const sp::CalledProcessError& e) {
    EXPECT_EQ(e.returncode, 3);
  }
  EXPECT_THROW(missing.get(), sp::CalledProcessError);
  // A deadline ends the command; its result says how (killed by the stop).
  sp::CompletedProcess r = timed_out.get();
  EXPECT_FALSE(r.status.success());
}

// Lines reach their callback on the thread running the loop, and the loop
// goes on meanwhile (a timer fires while the command runs).
TEST_F(AsioTest, CallbacksRunOnTheLoopsThread) {
  net::io_context io;
  std::thread::id loop_thread;
  int lines = 0;
  bool elsewhere = false;
  bool ticked = false;
  net::steady_timer tick(io, 50ms);
  tick.async_wait([&](const error_code&) { ticked = true; });
  sp::async_run(io.get_executor(),
                sp::Command({kProbe, "steps", "o=a\n", "s=200", "o=b\n"}, sp::output{sp::PIPE},
                            sp::on_output(
                                [&](std::string_view) {
                                  ++lines;
                                  elsewhere =
                                      elsewhere || std::this_thread::get_id() != loop_thread;
                                },
                                true)),
                [&](std::exception_ptr e, sp::CompletedProcess) { EXPECT_FALSE(e); });
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    io.run();
  });
  runner.join();
  EXPECT_EQ(lines, 2);
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(ticked);
}

#if SUBPROCESS_ASIO_CANCELLATION
// A cancellation ends the command and what it started, as a deadline
// does; the operation completes with operation_canceled (and the fixture
// finds nothing left running).
TEST_F(AsioTest, CancellationEndsTheTree) {
  net::io_context io;
  net::cancellation_signal cancel;
  std::exception_ptr error;
  const auto t0 = std::chrono::steady_clock::now();
  sp::async_run(io.get_executor(),
                sp::Command({"sh", "-c", "sleep 60 & sleep 60"}, sp::contain{true}),
                net::bind_cancellation_slot(
                    cancel.slot(), [&](std::exception_ptr e, sp::CompletedProcess) { error = e; }));
  net::steady_timer later(io, 100ms);
  later.async_wait([&](const error_code&) { cancel.emit(net::cancellation_type::terminal); });
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_canceled);
  }
}
#endif

}  // namespace
