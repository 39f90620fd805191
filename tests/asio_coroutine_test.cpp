// async_run in a C++20 coroutine: the result is co_awaited, and what run()
// would raise is thrown there.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <subprocess/asio.hpp>
#include <subprocess/subprocess.hpp>

#include "asio_net.hpp"
#include "leak_check.hpp"

namespace sp = subprocess;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

class AsioCoroutineTest : public testing_support::LeakCheckedTest {};

// The commands are made outside the coroutine: gcc 12 cannot keep a braced
// list of string literals in a coroutine's frame.
net::awaitable<void> both(sp::Command says, sp::Command fails, std::string& said, int& code) {
  auto ex = co_await net::this_coro::executor;
  sp::CompletedProcess r = co_await sp::async_run(ex, std::move(says), net::use_awaitable);
  said = r.output.str();
  try {
    co_await sp::async_run(ex, std::move(fails), net::use_awaitable);
  } catch (const sp::CalledProcessError& e) {
    code = e.returncode;
  }
}

TEST_F(AsioCoroutineTest, ResultsAndErrorsAreAwaited) {
  net::io_context io;
  std::string said;
  int code = 0;
  net::co_spawn(io,
                both(sp::Command({kProbe, "args", "awaited"}, sp::capture{}),
                     sp::Command({kProbe, "exit", "5"}, sp::check{}), said, code),
                net::detached);
  io.run();
  EXPECT_EQ(said, "awaited\n");
  EXPECT_EQ(code, 5);
}

}  // namespace
