// Page faults of a large capture taken off the reading thread: a helper
// thread faults in the room a capture has just grown by, while the reader
// fills it. Internal to the library.
#ifndef SUBPROCESS_SRC_PREFAULT_HPP
#define SUBPROCESS_SRC_PREFAULT_HPP

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace subprocess::detail {

class Prefault {
 public:
  static constexpr int kSlots = 2;  // captures it serves at once
  // Room at least this large is worth a helper: below it, the faults cost
  // less than waking one.
  static constexpr std::size_t kWorthFrom = std::size_t{8} << 20;

  Prefault() = default;
  // Waits for the fault-in under way and joins the thread.
  ~Prefault();
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  // Asks for the pages of [from, to) to be faulted in, replacing what the
  // slot asked before. The thread is made when first asked; nothing is done
  // where the system cannot fault pages in or no thread can be made.
  void ahead(int slot, char* from, char* to) noexcept;
  // Drops what the slot asked for and waits until no fault-in of its room
  // is under way: before its buffer moves or is freed.
  void settle(int slot) noexcept;

 private:
  void run() noexcept;
  struct Range {
    char* from = nullptr;
    char* to = nullptr;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  Range want_[kSlots];
  int busy_ = -1;  // the slot whose pages are being faulted in now
  int next_ = 0;   // the slot served next
  bool quit_ = false;
  bool unable_ = false;  // the system refused, or there was no thread
  std::thread thread_;
};

}  // namespace subprocess::detail

#endif  // SUBPROCESS_SRC_PREFAULT_HPP
