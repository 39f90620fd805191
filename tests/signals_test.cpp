// Signals around the start: no handler of the parent may run in a child,
// whatever arrives while it starts.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"

namespace sp = subprocess;

namespace {

// Counts, in memory shared with every process forked from here, handler
// runs in the process that installed the handler and anywhere else.
struct Counts {
  std::atomic<int> in_parent;
  std::atomic<int> elsewhere;
};
Counts* counts = nullptr;
pid_t installer = 0;

extern "C" void mark(int) {
  if (getpid() == installer) {
    counts->in_parent.fetch_add(1);
  } else {
    counts->elsewhere.fetch_add(1);  // what a handler running in a child would do
  }
}

class SignalsTest : public testing_support::LeakCheckedTest {};

TEST_F(SignalsTest, ParentHandlersNeverRunInAStartingChild) {
  void* mem =
      mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  counts = new (mem) Counts{};
  // The storm goes to a process group of its own: the harness and its children.
  pid_t harness = fork();
  if (harness == 0) {
    setpgid(0, 0);
    installer = getpid();
    struct sigaction sa {};
    sa.sa_handler = mark;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    std::atomic<bool> stop{false};
    std::thread storm([&stop] {
      while (!stop.load()) kill(0, SIGUSR1);
    });
    int failures = 0;
    for (int i = 0; i < 1500; ++i) {
      try {
        sp::Popen p({"/bin/true"});
        // The storm reaches the children too: after the exec SIGUSR1 ends
        // them, which is no fault of the start.
        int rc = p.wait();
        if (rc != 0 && rc != SIGUSR1) ++failures;
      } catch (const std::exception&) {
        ++failures;  // a start or wait the storm broke is a fault
      }
    }
    stop = true;
    storm.join();
    _exit(failures == 0 ? 0 : 20);
  }
  int status = 0;
  ASSERT_EQ(waitpid(harness, &status, 0), harness);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << " (exit 20: a start or wait failed under the storm)";
  EXPECT_GT(counts->in_parent.load(), 0) << "the storm never arrived";
  EXPECT_EQ(counts->elsewhere.load(), 0) << "a handler ran in a child";
  munmap(mem, sizeof(Counts));
}

// An exchange that writes input blocks SIGPIPE once for all its writes: a
// callback's own write to a broken pipe fails with EPIPE (nothing kills the
// program), and the thread's mask is as before once the exchange is over,
// with no SIGPIPE left pending.
TEST_F(SignalsTest, CallbacksOfAnExchangeWithInputGetEpipe) {
  int broken[2];
  ASSERT_EQ(pipe(broken), 0);
  close(broken[0]);
  int write_errno = 0;
  ssize_t wrote = 0;
  sp::Popen p({"cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE},
              sp::on_output([&](std::string_view) {
                wrote = write(broken[1], "x", 1);
                write_errno = errno;
              }));
  p.communicate(std::string("some input\n"));
  close(broken[1]);
  EXPECT_EQ(wrote, -1);
  EXPECT_EQ(write_errno, EPIPE);
  sigset_t mask;
  sigset_t pending;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
