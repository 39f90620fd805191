// Memory that runs out at each allocation in turn around a start and its
// exchange: every call either succeeds or throws, and leaves no child, no
// descriptor and no abort behind.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"

namespace {

// The allocations of the thread that armed the countdown are counted; the
// one numbered `fail_at` fails.
thread_local bool armed = false;
thread_local long counted = 0;
thread_local long fail_at = -1;
thread_local bool failed = false;

void* allocate(std::size_t n) {
  if (armed && counted++ == fail_at) {
    failed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace sp = subprocess;

namespace {

class MemoryTest : public testing_support::LeakCheckedTest {};

// Fails each allocation of `call` in turn, from the first until the call
// makes no more than that: none may abort, leave a child or a descriptor.
void fail_each_allocation(const std::function<void()>& call) {
  const std::set<int> children_before = testing_support::child_pids();
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    counted = 0;
    fail_at = n;
    failed = false;
    armed = true;
    try {
      call();
    } catch (const std::exception&) {  // a clean failure
    }
    armed = false;
    EXPECT_EQ(testing_support::child_pids(), children_before) << "a child was left behind";
    if (!failed) break;  // every allocation of the call has failed once
    ASSERT_LT(n, 5000);
  }
}

TEST_F(MemoryTest, EveryAllocationOfARunMayFail) {
  fail_each_allocation([] { (void)sp::check_output({"echo", "x"}); });
  fail_each_allocation([] { (void)sp::run({"echo", "x"}, sp::capture{}, sp::check{}); });
  // A Popen's child is its caller's: a failed exchange leaves it to be
  // ended and waited for, which allocates nothing.
  fail_each_allocation([] {
    sp::Popen p({"cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}, sp::error{sp::PIPE});
    try {
      (void)p.communicate("some input");
    } catch (...) {
      p.kill();
      p.wait();
      throw;
    }
  });
  fail_each_allocation([] {
    sp::ChildSet set;
    set.add(sp::Popen({"echo", "x"}, sp::output{sp::PIPE}), "");
    set.add(sp::Popen({"cat"}, sp::input{sp::PIPE}, sp::output{sp::PIPE}), "input");
    while (set.next()) {
    }
  });
}

}  // namespace
