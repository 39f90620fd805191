// The descriptor helpers and the byte array behind Buffer.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config.h"
#include "leak_check.hpp"
#include "rooms.hpp"
#include "util.hpp"

namespace sp = subprocess;
using testing_support::LeakCheckedTest;

namespace {

struct Pipe {
  Pipe() {
    auto fds = sp::util::pipe_cloexec();
    r = fds.first;
    w = fds.second;
  }
  ~Pipe() {
    close_r();
    close_w();
  }
  void close_r() {
    if (r != -1) close(r);
    r = -1;
  }
  void close_w() {
    if (w != -1) close(w);
    w = -1;
  }
  int r = -1;
  int w = -1;
};

class UtilTest : public LeakCheckedTest {};

TEST_F(UtilTest, PipeEndsAreDistinctCloseOnExecAndWorkOneWay) {
  Pipe p;
  EXPECT_NE(p.r, p.w);
  EXPECT_TRUE(fcntl(p.r, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.w, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(sp::util::write_n(p.w, "abc", 3), 3);
  char buf[3];
  EXPECT_EQ(sp::util::read_atmost_n(p.r, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(UtilTest, SetCloOnExecSetsAndClears) {
  Pipe p;
  sp::util::set_clo_on_exec(p.r, false);
  EXPECT_EQ(fcntl(p.r, F_GETFD) & FD_CLOEXEC, 0);
  sp::util::set_clo_on_exec(p.r, true);
  EXPECT_NE(fcntl(p.r, F_GETFD) & FD_CLOEXEC, 0);
  sp::util::set_clo_on_exec(-1, true);  // ignored
}

TEST_F(UtilTest, ReadAtMostNStopsAtEndOfInputOrAtTheLimit) {
  char buf[8] = {};
  {
    Pipe p;
    p.close_w();
    EXPECT_EQ(sp::util::read_atmost_n(p.r, buf, sizeof buf), 0);
  }
  {
    Pipe p;
    ASSERT_EQ(sp::util::write_n(p.w, "0123456789", 10), 10);
    EXPECT_EQ(sp::util::read_atmost_n(p.r, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(sp::util::read_atmost_n(p.r, buf, 0), 0);
    p.close_w();
    EXPECT_EQ(sp::util::read_atmost_n(p.r, buf, sizeof buf), 6);  // the rest stayed in the pipe
    EXPECT_EQ(std::string(buf, 6), "456789");
  }
  {
    Pipe p;  // several small writes with pauses, gathered in order
    std::thread writer([&] {
      for (const char* part : {"ab", "cd", "ef"}) {
        sp::util::write_n(p.w, part, 2);
        usleep(2000);
      }
      p.close_w();
    });
    EXPECT_EQ(sp::util::read_atmost_n(p.r, buf, sizeof buf), 6);
    writer.join();
    EXPECT_EQ(std::string(buf, 6), "abcdef");
  }
}

TEST_F(UtilTest, InvalidDescriptorsFail) {
  char buf[4];
  EXPECT_EQ(sp::util::read_atmost_n(-1, buf, sizeof buf), -1);
  EXPECT_EQ(sp::util::write_n(-1, "x", 1), -1);
  EXPECT_EQ(sp::util::write_n(-1, "x", 0), 0);  // nothing to write: no call
}

std::atomic<int> interruptions{0};
extern "C" void count_interruption(int) { interruptions.fetch_add(1); }

// Whether a thread of this process sleeps in the kernel (blocked in read).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// Feeds a blocked read_atmost_n of `want` bytes in steps: each step
// interrupts it so many times (a handler without SA_RESTART), then writes its
// bytes; returns what the read gave.
struct Step {
  int interruptions;
  const char* bytes;
};
int read_with_interruptions(std::size_t want, std::initializer_list<Step> steps) {
  struct sigaction sa {};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);
  interruptions = 0;
  Pipe p;
  std::atomic<pid_t> reader_tid{0};
  constexpr int kPending = -2;
  std::atomic<int> result{kPending};
  char buf[64];
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    result = sp::util::read_atmost_n(p.r, buf, want);
  });
  while (reader_tid == 0) usleep(100);
  pthread_t handle = reader.native_handle();
  int sent = 0;
  bool failed = false;
  for (const Step& step : steps) {
    for (int i = 0; i < step.interruptions && !failed; ++i) {
      while (!sleeping(reader_tid) && result == kPending) usleep(100);
      if (result != kPending) {
        failed = true;  // the read gave up
        break;
      }
      pthread_kill(handle, SIGUSR1);
      ++sent;
      while (interruptions.load() < sent) usleep(100);
    }
    if (failed) break;
    while (!sleeping(reader_tid) && result == kPending) usleep(100);
    if (result != kPending) break;
    sp::util::write_n(p.w, step.bytes, std::strlen(step.bytes));
    // Taken before the next interruption, so that each one meets the read.
    int unread = 1;
    while (ioctl(p.r, FIONREAD, &unread) == 0 && unread > 0) usleep(100);
  }
  p.close_w();
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  return result.load();
}

TEST_F(UtilTest, ReadAtMostNGivesUpAfterFiftyInterruptionsWithoutAByte) {
  if (access("/proc/self/task", F_OK) != 0) GTEST_SKIP() << "needs /proc to see a blocked thread";
  EXPECT_EQ(read_with_interruptions(4, {{50, "data"}}), 4);
  EXPECT_EQ(read_with_interruptions(4, {{51, "data"}}), -1);
  // A byte between interruptions starts the count again: a steady writer
  // under a slow timer is never taken for a read that makes no progress.
  EXPECT_EQ(read_with_interruptions(4, {{40, "d"}, {40, "a"}, {40, "ta"}}), 4);
  EXPECT_EQ(read_with_interruptions(4, {{40, "d"}, {51, "ata"}}), -1);
}

TEST_F(UtilTest, ReadAllGrowsByHalfAndFailsWholeOnAFailedRead) {
  {
    Pipe p;
    std::string data(20000, 'd');
    std::thread writer([&] {
      sp::util::write_n(p.w, data.data(), data.size());
      p.close_w();
    });
    sp::ByteArray bytes(8192);
    EXPECT_EQ(sp::util::read_all(p.r, bytes), 20000);
    writer.join();
    EXPECT_EQ(bytes.size(), 27648u);  // 8192 -> 12288 -> 18432 -> 27648
    EXPECT_EQ(std::string(bytes.data(), 20000), data);
    EXPECT_EQ(bytes[20000], 0);
  }
  {
    // A pipe the caller made non-blocking is waited on, not given up.
    Pipe p;
    fcntl(p.r, F_SETFL, O_NONBLOCK);
    std::thread writer([&] {
      usleep(20000);
      sp::util::write_n(p.w, "partial", 7);
      usleep(20000);
      sp::util::write_n(p.w, " rest", 5);
      p.close_w();
    });
    sp::ByteArray bytes(8192);
    EXPECT_EQ(sp::util::read_all(p.r, bytes), 12);
    writer.join();
    EXPECT_EQ(std::string(bytes.data(), 12), "partial rest");
  }
  {
    // Bytes held before the call are kept, also when a read fails: what was
    // read is never passed off as the whole output.
    int dir = open("/", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(dir, -1);
    sp::ByteArray bytes(4);
    std::memcpy(bytes.data(), "abc", 3);
    EXPECT_EQ(sp::util::read_all(dir, bytes, sp::util::NoGrowthHook{}, 3), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(std::string(bytes.data(), 3), "abc");
    close(dir);
  }
}

TEST_F(UtilTest, WaitForChildExitReportsTheChildThenNothing) {
  pid_t pid = fork();
  if (pid == 0) {
    usleep(20000);
    _exit(7);
  }
  auto [ret, status] = sp::util::wait_for_child_exit(pid);
  EXPECT_EQ(ret, pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  auto again = sp::util::wait_for_child_exit(pid);
  EXPECT_EQ(again.first, -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(again.second, 0);
}

TEST_F(UtilTest, SplitCutsAtEveryBlankAndTab) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"", {""}},
      {"echo Hello", {"echo", "Hello"}},
      {"echo  Hello", {"echo", "", "Hello"}},
      {" echo", {"", "echo"}},
      {"echo ", {"echo", ""}},
      {"x\ty z", {"x", "y", "z"}},
      {" ", {"", ""}},
      {"word", {"word"}},
      {"echo a\nb", {"echo", "a\nb"}},
      {"echo 'a b'", {"echo", "'a", "b'"}},
      {"a\r b", {"a\r", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sp::util::split(c.text, " \t"), c.fields) << "text: '" << c.text << "'";
  }
  EXPECT_EQ(sp::util::split("a b", ""), std::vector<std::string>{"a b"});
}

// The byte array grows with zeros, keeps its bytes when it moves to a
// mapping of its own, and keeps the bytes past its end zero when shrunk.
TEST_F(UtilTest, ByteArrayGrowsWithZerosAndKeepsItsBytes) {
  sp::ByteArray a(5);
  ASSERT_EQ(a.size(), 5u);
  for (char c : a) EXPECT_EQ(c, 0);
  std::memcpy(a.data(), "hello", 5);
  for (std::size_t n : {std::size_t{8192}, std::size_t{300000}, std::size_t{5} << 20}) {
    a.resize(n);
    ASSERT_EQ(a.size(), n);
    EXPECT_EQ(std::string(a.data(), 5), "hello");
    EXPECT_EQ(a[5], 0);
    EXPECT_EQ(a[n - 1], 0);
    a[n - 1] = 'x';
  }
  a.resize(3);
  a.resize(10);
  EXPECT_EQ(std::string(a.data(), 10), std::string("hel\0\0\0\0\0\0\0", 10));

  sp::ByteArray copy = a;
  EXPECT_EQ(std::string(copy.begin(), copy.end()), std::string(a.begin(), a.end()));
  sp::ByteArray moved = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the move empties it
  EXPECT_EQ(moved.size(), 10u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  moved.resize(2);
  EXPECT_EQ(moved[0], 0);

  // The rest of the vector interface a caller may reach for.
  sp::ByteArray v;
  for (char c : std::string("bytes")) v.push_back(c);
  EXPECT_TRUE(v == (std::vector<char>{'b', 'y', 't', 'e', 's'}));
  EXPECT_TRUE(v != (std::vector<char>{'b'}));
  EXPECT_EQ(v.front(), 'b');
  EXPECT_EQ(v.back(), 's');
  EXPECT_THROW(v.at(5), std::out_of_range);
  v.reserve(1000);
  EXPECT_GE(v.capacity(), 1000u);
  EXPECT_EQ(v.size(), 5u);
  v.resize(7);
  EXPECT_EQ(v[6], 0);  // the reserved room was zero
  EXPECT_TRUE(sp::ByteArray(v) == v);
}

#if SUBPROCESS_HAVE_MREMAP
// Whether the system charges every mapping whole against a commit limit
// (overcommit mode 2): rooms are not used then.
bool overcommit_strict() {
  std::ifstream mode("/proc/sys/vm/overcommit_memory");
  int m = 0;
  return static_cast<bool>(mode >> m) && m == 2;
}

// Large arrays take rooms that the process maps once: from many threads at
// once no two arrays share a room, a room given back comes back all zero,
// and an array that outgrows its room keeps its bytes.
TEST_F(UtilTest, LargeArraysTakeRoomsThatComeBackZero) {
  const bool rooms = !overcommit_strict();
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&faults, rooms, t] {
      const char mine = static_cast<char>('a' + t);
      for (int i = 0; i < kRounds; ++i) {
        sp::ByteArray a(sp::util::kRoom);
        if (sp::util::is_room(a.data()) != rooms) ++faults;
        if (std::count(a.begin(), a.end(), 0) != static_cast<long>(a.size())) ++faults;
        std::memset(a.data(), mine, a.size());
        std::this_thread::yield();
        if (std::count(a.begin(), a.end(), mine) != static_cast<long>(a.size())) ++faults;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);

  sp::ByteArray a(300000);
  std::memset(a.data(), 'z', a.size());
  a.resize(std::size_t{3} << 20);
  EXPECT_FALSE(sp::util::is_room(a.data()));
  EXPECT_EQ(std::count(a.begin(), a.begin() + 300000, 'z'), 300000);
  EXPECT_EQ(std::count(a.begin() + 300000, a.end(), 0), static_cast<long>(a.size() - 300000));
}

// The process's mappings, the stack's line left out (it moves as the stack
// grows), read without allocating into `text`.
std::size_t read_mappings(std::vector<char>& text) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd == -1) return 0;
  std::size_t n = 0;
  for (ssize_t got; n < text.size() && (got = read(fd, text.data() + n, text.size() - n)) > 0;) {
    n += static_cast<std::size_t>(got);
  }
  close(fd);
  const char* stack = static_cast<const char*>(memmem(text.data(), n, "[stack]", 7));
  if (stack != nullptr) n = static_cast<std::size_t>(stack - text.data());
  return n;
}

// Taking a room and giving it back map and unmap nothing, so that the
// threads faulting in captures never wait behind an mmap or munmap of
// another thread's. In a child of its own: no other thread maps meanwhile.
TEST_F(UtilTest, TakingARoomChangesNoMapping) {
  if (overcommit_strict()) GTEST_SKIP() << "strict overcommit: no rooms";
  std::vector<char> before(std::size_t{1} << 20);
  std::vector<char> during(before.size());
  std::vector<char> after(before.size());
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    { sp::ByteArray warm(sp::util::kRoom); }
    const std::size_t b = read_mappings(before);
    std::size_t d = 0;
    {
      sp::ByteArray a(sp::util::kRoom);
      a[0] = 1;
      a[a.size() - 1] = 1;
      d = read_mappings(during);
    }
    const std::size_t e = read_mappings(after);
    const bool same = b != 0 && b == d && b == e &&
                      std::memcmp(before.data(), during.data(), b) == 0 &&
                      std::memcmp(before.data(), after.data(), b) == 0;
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

}  // namespace
