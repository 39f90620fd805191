// Loops on helper threads that read large captures while the caller's
// thread goes on with everything else (inputs, callbacks, ends, deadlines).
// Internal to the library.
#ifndef SUBPROCESS_SRC_READERS_HPP
#define SUBPROCESS_SRC_READERS_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "exchange.hpp"
#include "poller.hpp"

namespace subprocess::detail {

class Wakeup;

// A capture lent to a helper loop, which reads it to its end. From give()
// until the job is back (take_finished or take_back) the owner touches
// neither the sink nor its buffer.
struct ReadJob {
  Sink* sink = nullptr;   // a capture into a buffer, no callback
  void* token = nullptr;  // what the owner knows the job by
  int result = 0;         // once back: 1 its end, -1 a failed read (`error`), 0 taken back early
  int error = 0;
  // Guarded by the readers' lock.
  enum class Where { home, queued, reading, finished } where = Where::home;
  std::size_t loop = 0;
};

class Readers {
 public:
  // At most `loops` helper threads, each made when first needed.
  explicit Readers(std::size_t loops);
  // Stops and joins the loops; every job is back by then.
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Readable while a finished job waits to be taken.
  int descriptor() const noexcept;
  // Lends the job to the loop with the least to do; false (the job stays
  // with its owner) when no thread can be made.
  bool give(ReadJob& job);
  // How much the capture that reached its end last holds; SIZE_MAX until
  // one has. Any thread.
  std::size_t last_end_length() const noexcept { return last_end_.load(std::memory_order_relaxed); }
  // Moves the jobs that reached their end into `out`.
  void take_finished(std::vector<ReadJob*>& out);
  // Takes the job back wherever it is: once this returns, no loop touches
  // it. `result` says whether it had finished meanwhile.
  void take_back(ReadJob& job) noexcept;

 private:
  struct Loop;
  using Jobs = std::unordered_set<ReadJob*>;
  void run(Loop& loop);
  // One turn's parts: the reads the poller allows (the jobs that ended go
  // to `ended`), and under the lock the ended jobs handed back, the
  // cancels and the adds the owner asked for.
  static void read_ready(Loop& loop, const std::vector<Poller::Ready>& ready,
                         std::vector<ReadJob*>& ended);
  void hand_back(Loop& loop, const std::vector<ReadJob*>& ended);
  static bool apply_cancels(Loop& loop, Jobs& reading);
  void apply_adds(Loop& loop, Jobs& reading);
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable taken_back_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<ReadJob*> finished_;
  std::unique_ptr<Wakeup> back_;  // the owner's: a job has finished
  std::atomic<std::size_t> last_end_{SIZE_MAX};
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_READERS_HPP
