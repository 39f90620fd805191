// The prefault helper: one thread, started on the first request, that
// faults in the asked-for ranges a chunk at a time, round robin between the
// captures it serves, so that a request can be dropped between two chunks.
#include "prefault.hpp"

#include "memory.hpp"
#include "wakeup.hpp"

namespace subprocess::detail {

namespace {

// What one request to the system faults in: one huge page where the
// system has them, a bounded wait for settle() otherwise.
constexpr std::size_t kChunk = std::size_t{2} << 20;

}  // namespace

Prefault::~Prefault() {
  // The thread is made, if ever, on the exchange's own thread, which is
  // the one destroying it: without one there is nothing to stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Prefault::ahead(int slot, char* from, char* to) noexcept {
  if (!util::kCanPopulate || slot < 0 || slot >= kSlots) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (unable_) return;
  if (!thread_.joinable()) {
    if (std::thread::hardware_concurrency() < 2) {
      unable_ = true;  // one processor: nothing to gain from a second thread
      return;
    }
    try {
      thread_ = thread_without_signals("subprocess-fault", [this] { run(); });
    } catch (...) {
      unable_ = true;
      return;
    }
  }
  want_[slot] = {from, to};
  changed_.notify_all();
}

void Prefault::settle(int slot) noexcept {
  if (slot < 0 || slot >= kSlots) return;
  std::unique_lock<std::mutex> lock(mutex_);
  want_[slot] = {};
  changed_.wait(lock, [this, slot] { return busy_ != slot; });
}

void Prefault::run() noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto wanted = [this] {
      for (const Range& r : want_) {
        if (r.from < r.to) return true;
      }
      return false;
    };
    changed_.wait(lock, [&] { return quit_ || wanted(); });
    if (quit_) return;
    int slot = next_;
    while (!(want_[slot].from < want_[slot].to)) slot = (slot + 1) % kSlots;
    next_ = (slot + 1) % kSlots;
    char* from = want_[slot].from;
    char* to = want_[slot].to - from > static_cast<std::ptrdiff_t>(kChunk) ? from + kChunk
                                                                           : want_[slot].to;
    want_[slot].from = to;
    busy_ = slot;
    lock.unlock();
    const bool done = util::populate_write(from, to);
    lock.lock();
    busy_ = -1;
    if (!done) {
      unable_ = true;  // the system cannot: every request is dropped
      for (Range& r : want_) r = {};
    }
    changed_.notify_all();
  }
}

}  // namespace subprocess::detail
