// Children started from many threads at once while other threads hold the
// allocator's locks: a child that touched a lock between fork and exec would
// hang here.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"

namespace sp = subprocess;

namespace {

class ThreadsTest : public testing_support::LeakCheckedTest {};

TEST_F(ThreadsTest, StartsFromEightThreadsWhileOthersAllocate) {
  constexpr int kStarters = 8;
  constexpr int kStartsEach = 300;
  std::atomic<bool> stop{false};
  std::vector<std::thread> allocators;
  for (int i = 0; i < 2; ++i) {
    allocators.emplace_back([&stop] {
      std::vector<void*> blocks(64, nullptr);
      unsigned k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        void*& b = blocks[k++ % blocks.size()];
        std::free(b);
        b = std::malloc(16 + (k * 37) % 4096);
      }
      for (void* b : blocks) std::free(b);
    });
  }
  std::atomic<int> good{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t) {
    starters.emplace_back([&good, t] {
      for (int i = 0; i < kStartsEach; ++i) {
        std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::vector<std::string> args{SUBPROCESS_PROBE, "args", word};
        sp::Popen p(args, sp::output{sp::PIPE}, sp::environment{{{"SP_T", word}}});
        auto res = p.communicate();
        if (std::string(res.first.bytes.data(), res.first.length) == word + "\n" &&
            p.retcode() == 0) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : starters) t.join();
  stop = true;
  for (auto& t : allocators) t.join();
  EXPECT_EQ(good.load(), kStarters * kStartsEach);
}

#if !defined(_WIN32)  // POSIX-only: fork
// A copy of the process forked while other threads start and reap children
// through the library (a pre-fork server's worker, a test harness) can use
// the library at once: no lock the other threads held stays held in it, and
// none of the parent's children is taken for its own.
TEST_F(ThreadsTest, AForkedCopyCanUseTheLibrary) {
  constexpr int kForks = 150;
  std::atomic<bool> stop{false};
  std::vector<std::thread> starters;
  for (int t = 0; t < 3; ++t) {
    starters.emplace_back([&stop, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (t == 0) {
          (void)sp::check_output({"true"});
          continue;
        }
        sp::ChildSet set;
        for (int i = 0; i < 4; ++i) set.add(sp::Popen({"true"}));
        while (set.next()) {
        }
      }
    });
  }
  int good = 0;
  for (int i = 0; i < kForks; ++i) {
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // A copy stuck on a lock ends here, and fails the test; the bound is
      // wide, since under qemu-user a copy's first start can take seconds.
      alarm(30);
      try {
        sp::Buffer out = sp::check_output({"echo", "copy"});
        _exit(std::string(out.bytes.data(), out.length) == "copy\n" ? 0 : 1);
      } catch (...) {
        _exit(2);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++good;
    } else {
      ADD_FAILURE() << "copy " << i << ": "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status)));
    }
  }
  stop = true;
  for (auto& t : starters) t.join();
  EXPECT_EQ(good, kForks);
}
#endif

}  // namespace
