// One child's streams as overlapped transfers: the input written and each
// output read, at most one transfer in flight per stream. Completions come
// through an event per stream (one child's exchange, waited for together)
// or through a completion port that many children share.
#ifndef SUBPROCESS_WINDOWS_TRANSFERS_HPP
#define SUBPROCESS_WINDOWS_TRANSFERS_HPP

#include <windows.h>

#include <vector>

#include "../exchange.hpp"
#include "handle.hpp"

namespace subprocess::detail::win {

class StreamTransfers {
 public:
  // One stream's transfer. The OVERLAPPED comes first: a completion port
  // hands back its address, which is the transfer's.
  struct Transfer {
    OVERLAPPED ov{};
    StreamTransfers* owner = nullptr;
    HANDLE handle = nullptr;
    UniqueHandle event;  // where no port is used
    bool pending = false;
    bool joined = false;        // the handle reports to the port
    char* at = nullptr;         // where a read lands
    std::vector<char> scratch;  // a callback's reads
  };

  // `port`: completions go there (the handles join it), else each stream
  // gets an event of its own.
  StreamTransfers(Feed* feed, Sink* sinks, int count, HANDLE port = nullptr);
  StreamTransfers(const StreamTransfers&) = delete;
  StreamTransfers& operator=(const StreamTransfers&) = delete;
  // Whatever is still in flight is cancelled and waited for: nothing lands
  // in memory that is gone. (With a port, the owner has taken every
  // completion first.)
  ~StreamTransfers();

  // Starts a transfer on every stream that is open and has none in flight.
  void start();
  // The transfer at `at` (0 the input, 1 + i output i) is done.
  void completed(std::size_t at, bool ok, DWORD n, DWORD error);
  // The same for a transfer a port handed back.
  void completed(Transfer& t, bool ok, DWORD n, DWORD error) {
    completed(index_of(t), ok, n, error);
  }
  // With events: ends every transfer in flight (cancelled, waited for),
  // what each moved counted.
  void settle_all();
  // With a port: cancels every transfer in flight; each completion still
  // comes through the port, and the owner takes it before this goes.
  void cancel_all();
  // Ends every transfer in flight (cancelled, waited for) and drops what
  // it moved: nothing is delivered, nothing thrown.
  void abandon_all() noexcept;
  // The input is done: written, or the child stopped reading it.
  void end_input();

  // A completion of a stream whose child was given up: only noted.
  void dropped(Transfer& t) { t.pending = false; }

  std::size_t size() const { return transfers_.size(); }
  Transfer& transfer(std::size_t at) { return transfers_[at]; }
  bool pending(std::size_t at) const { return transfers_[at].pending; }
  bool any_pending() const;
  bool feeding() const { return feed_ != nullptr; }
  bool open() const;  // a stream is not done yet
  const char* first_failure() const;

  void* user = nullptr;  // the owner's own (a ChildSet's child)

 private:
  std::size_t index_of(const Transfer& t) const {
    return static_cast<std::size_t>(&t - transfers_.data());
  }
  bool prepare(Transfer& t, FILE* fp);
  void start_write();
  void start_read(int i);
  void end_output(int i, int error);
  void settle(std::size_t at, bool count);

  Feed* feed_;
  Sink* sinks_;
  int count_;
  HANDLE port_;
  std::vector<Transfer> transfers_;  // the input first, then each output
};

}  // namespace subprocess::detail::win

#endif
