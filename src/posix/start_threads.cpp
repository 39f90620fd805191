// Starts on helper threads, each taking the next queued command, starting
// it and putting the result where the Pool's thread takes it, with a
// self-pipe to wake that thread. The threads take no signals.
#include "start_threads.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

#include "state.hpp"
#include "wait.hpp"
#include "wakeup.hpp"

namespace subprocess::detail {

namespace {

class PosixStartThreads final : public StartThreads {
 public:
  PosixStartThreads(std::size_t count, Make make, bool owner_polls)
      : count_(count), make_(std::move(make)), owner_polls_(owner_polls) {}

  ~PosixStartThreads() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wanted_.notify_all();
    for (std::thread& t : threads_) t.join();
    // Children started and never taken: nobody drives them now.
    for (Done& d : done_) {
      if (d.child) end_and_reap(*state_of(*d.child));
    }
  }

  void start(std::size_t index, Command command) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Room for every result under way, made here where a failure can be
      // raised: handing a start back never allocates, so none is lost.
      done_.reserve(in_flight_ + 1);
      // One more thread while more starts wait than threads are free, up
      // to the count.
      if (queue_.size() >= idle_ && threads_.size() < count_) {
        try {
          reserve_descriptor_table(wake_.fd());
          threads_.push_back(thread_without_signals("subprocess-exec", [this] { run(); }));
        } catch (const std::system_error&) {
          // No thread to be had: with none at all, the start is done here.
          if (threads_.empty()) {
            done_.push_back(started(index, std::move(command)));
            ++in_flight_;
            if (owner_polls_ && done_.size() == 1) wake_.notify();
            return;
          }
        }
      }
      queue_.push_back({index, std::move(command)});
      ++in_flight_;
    }
    wanted_.notify_one();
  }

  std::vector<Done> take() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_polls_ && !done_.empty()) wake_.drain();  // the next one handed back wakes again
    // Moved out, so that the room reserved for results stays.
    std::vector<Done> out(std::make_move_iterator(done_.begin()),
                          std::make_move_iterator(done_.end()));
    done_.clear();
    in_flight_ -= out.size();
    return out;
  }

  int descriptor() const noexcept override { return wake_.fd(); }

  void wait_with(const ChildSet& set) const override {
    std::vector<pollfd> fds;
    if (set.descriptor() != -1) {
      fds.push_back({set.descriptor(), POLLIN, 0});
    } else {
      for (const WatchedFd& w : set.descriptors()) fds.push_back({w.fd, w.events, 0});
    }
    fds.push_back({wake_.fd(), POLLIN, 0});
    // A thread that hands a start back writes to the wake-up only while
    // this thread sleeps: said before looking, under the lock it hands
    // back under, so that no start goes unseen.
    sleeping_.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!done_.empty()) {
        sleeping_.store(false);
        return;
      }
    }
    // An interrupted sleep is only an early look.
    ::poll(fds.data(), fds.size(), set.timeout_ms());
    sleeping_.store(false);
    if (fds.back().revents != 0) wake_.drain();
  }

  std::size_t in_flight() const noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
  }

 private:
  // One start, done: the child, or what its start threw.
  Done started(std::size_t index, Command command) const {
    std::optional<Popen> child;
    std::exception_ptr error;
    try {
      child.emplace(make_(command));
    } catch (...) {
      error = std::current_exception();
    }
    return {index, std::move(command), std::move(child), error};
  }

  struct Job {
    std::size_t index;
    Command command;
  };

  void run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      wanted_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      --idle_;
      if (quit_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Done done = started(job.index, std::move(job.command));
      lock.lock();
      done_.push_back(std::move(done));  // within the room start() reserved
      // The owner hears of the first start handed back since it last took.
      if (owner_polls_ ? done_.size() == 1 : sleeping_.load()) wake_.notify();
    }
  }

  const std::size_t count_;
  const Make make_;
  const bool owner_polls_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  std::deque<Job> queue_;
  std::vector<Done> done_;
  std::size_t in_flight_ = 0;
  std::size_t idle_ = 0;
  bool quit_ = false;
  mutable std::atomic<bool> sleeping_{false};  // the owner's thread is in wait_with()
  Wakeup wake_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<StartThreads> make_start_threads(std::size_t count, StartThreads::Make make,
                                                 bool owner_polls) {
  if (count < 2) return nullptr;
  return std::make_unique<PosixStartThreads>(count, std::move(make), owner_polls);
}

}  // namespace subprocess::detail
