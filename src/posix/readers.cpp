// Helper loops for large captures: each thread waits in a poller of its own
// over the captures lent to it and reads each one into its buffer until its
// end, then hands it back to its owner, who is woken through a descriptor.
// The threads take no signals and run no callback of the caller's.
#include "readers.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <unordered_set>

#include <poll.h>

#include "poller.hpp"
#include "subprocess/subprocess.hpp"
#include "wakeup.hpp"

namespace subprocess::detail {

namespace {

// A read that takes this much has probably left more in the pipe.
constexpr std::size_t kFullRead = std::size_t{64} * 1024;

}  // namespace

struct Readers::Loop {
  Wakeup wake;  // the owner has added or taken back a job, or says quit
  Poller poller;
  // Guarded by the readers' lock.
  std::vector<ReadJob*> adds;
  std::vector<ReadJob*> cancels;
  std::size_t jobs = 0;  // queued or reading here
  bool quit = false;
  std::thread thread;

  Loop() {
    if (!poller.add(wake.fd(), POLLIN, nullptr)) throw OSError("poll failed", errno);
  }
};

Readers::Readers(std::size_t loops) : limit_(loops), back_(std::make_unique<Wakeup>()) {}

Readers::~Readers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& loop : loops_) {
      loop->quit = true;
      loop->wake.notify();
    }
  }
  for (auto& loop : loops_) loop->thread.join();
}

int Readers::descriptor() const noexcept { return back_->fd(); }

bool Readers::give(ReadJob& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t at = loops_.size();  // the loop with the least to do
  for (std::size_t k = 0; k < loops_.size(); ++k) {
    if (at == loops_.size() || loops_[k]->jobs < loops_[at]->jobs) at = k;
  }
  // A new thread only when every loop already has work.
  if (loops_.size() < limit_ && (at == loops_.size() || loops_[at]->jobs > 0)) {
    try {
      auto loop = std::make_unique<Loop>();
      Loop* made = loop.get();
      reserve_descriptor_table(loop->wake.fd());
      loop->thread = thread_without_signals("subprocess-read", [this, made] { run(*made); });
      loops_.push_back(std::move(loop));
      at = loops_.size() - 1;
    } catch (...) {
      // No thread (or no poller) to be had: the loops there are do.
    }
  }
  if (at == loops_.size()) return false;
  Loop& loop = *loops_[at];
  job.where = ReadJob::Where::queued;
  job.loop = at;
  job.result = 0;
  job.error = 0;
  // A loop with adds waiting has been woken already and takes them all.
  if (loop.adds.empty()) loop.wake.notify();
  loop.adds.push_back(&job);
  ++loop.jobs;
  return true;
}

void Readers::take_finished(std::vector<ReadJob*>& out) {
  // Drained first: a job that finishes from now on wakes the owner again.
  back_->drain();
  std::lock_guard<std::mutex> lock(mutex_);
  for (ReadJob* job : finished_) {
    job->where = ReadJob::Where::home;
    out.push_back(job);
  }
  finished_.clear();
}

void Readers::take_back(ReadJob& job) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  auto drop = [](std::vector<ReadJob*>& list, ReadJob* j) {
    list.erase(std::remove(list.begin(), list.end(), j), list.end());
  };
  if (job.where == ReadJob::Where::queued) {
    Loop& loop = *loops_[job.loop];
    drop(loop.adds, &job);
    --loop.jobs;
    job.where = ReadJob::Where::home;
    return;
  }
  if (job.where == ReadJob::Where::reading) {
    // Only its loop can take it out of its poller: it is asked to, and
    // does so between two reads.
    Loop& loop = *loops_[job.loop];
    loop.cancels.push_back(&job);
    loop.wake.notify();
    taken_back_.wait(lock, [&job] { return job.where != ReadJob::Where::reading; });
  }
  if (job.where == ReadJob::Where::finished) drop(finished_, &job);
  job.where = ReadJob::Where::home;
}

void Readers::read_ready(Loop& loop, const std::vector<Poller::Ready>& ready,
                         std::vector<ReadJob*>& ended) {
  for (const Poller::Ready& e : ready) {
    if (e.token == nullptr) {
      loop.wake.drain();
      continue;
    }
    auto* job = static_cast<ReadJob*>(e.token);
    int r = 0;
    try {
      for (int k = 0; k < 4; ++k) {
        std::size_t got = 0;
        r = read_some(*job->sink, &got);
        if (r != 0 || got < kFullRead) break;
      }
    } catch (const std::bad_alloc&) {
      r = -1;
      errno = ENOMEM;
    }
    if (r == -1) job->error = errno;
    if (r != 0) {
      job->result = r;
      ended.push_back(job);
    }
  }
}

void Readers::hand_back(Loop& loop, const std::vector<ReadJob*>& ended) {
  if (ended.empty()) return;
  const bool was_empty = finished_.empty();
  for (ReadJob* job : ended) {
    job->where = ReadJob::Where::finished;
    finished_.push_back(job);
    if (job->result == 1) last_end_.store(job->sink->buf->length, std::memory_order_relaxed);
  }
  loop.jobs -= ended.size();
  if (was_empty) back_->notify();
}

bool Readers::apply_cancels(Loop& loop, Jobs& reading) {
  bool cancelled = false;
  for (ReadJob* job : loop.cancels) {
    if (job->where != ReadJob::Where::reading) continue;  // it ended meanwhile
    loop.poller.remove(fileno(job->sink->fp));
    reading.erase(job);
    job->where = ReadJob::Where::home;
    --loop.jobs;
    cancelled = true;
  }
  loop.cancels.clear();
  return cancelled;
}

void Readers::apply_adds(Loop& loop, Jobs& reading) {
  for (ReadJob* job : loop.adds) {
    if (loop.poller.add(fileno(job->sink->fp), POLLIN, job)) {
      job->where = ReadJob::Where::reading;
      reading.insert(job);
      continue;
    }
    job->result = -1;
    job->error = errno;
    job->where = ReadJob::Where::finished;
    if (finished_.empty()) back_->notify();
    finished_.push_back(job);
    --loop.jobs;
  }
  loop.adds.clear();
}

void Readers::run(Loop& loop) {
  std::vector<Poller::Ready> ready;
  std::vector<ReadJob*> ended;
  Jobs reading;  // this thread's own list
  for (;;) {
    const int failed = loop.poller.wait(-1, ready) == -1 ? errno : 0;
    ended.clear();
    read_ready(loop, ready, ended);
    if (failed != 0) {
      // The poller itself refuses: every capture here ends with that error.
      for (ReadJob* job : reading) {
        if (std::find(ended.begin(), ended.end(), job) != ended.end()) continue;
        job->result = -1;
        job->error = failed;
        ended.push_back(job);
      }
    }
    for (ReadJob* job : ended) {
      loop.poller.remove(fileno(job->sink->fp));
      reading.erase(job);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    hand_back(loop, ended);
    const bool cancelled = apply_cancels(loop, reading);
    // Every way a job leaves "reading" (its end, a failed read, a cancel)
    // wakes an owner waiting to take it back: a job asked back in the round
    // it ended in is finished, not cancelled.
    if (cancelled || !ended.empty()) taken_back_.notify_all();
    apply_adds(loop, reading);
    if (loop.quit) return;  // its owner has taken every job back
    if (failed != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace subprocess::detail
