// Children started from many threads at once while other threads hold the
// allocator's locks: a child that touched a lock between fork and exec would
// hang here.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
