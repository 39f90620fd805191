// Where the child's standard streams go when the parent itself has some of
// 0, 1 and 2 closed (a daemon, a program started with them closed): the
// descriptors the options make then take those numbers, and the child must
// still get exactly what each option says, the parent's own stream, or a
// closed one where the parent's is closed.
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <subprocess/subprocess.hpp>

#include "leak_check.hpp"
#include "text.hpp"

namespace sp = subprocess;
using testing_support::LeakCheckedTest;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

const char* const kProbe = SUBPROCESS_PROBE;

std::string identity_of_path(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

enum Kind { kNone, kPipe, kFile, kToOutput };

struct Wiring {
  const char* name;
  bool input_pipe;
  Kind out;
  Kind err;
};

const Wiring kWirings[] = {
    {"all three piped", true, kPipe, kPipe},
    {"error piped", false, kNone, kPipe},
    {"output piped, error follows", false, kPipe, kToOutput},
    {"output to a file", false, kFile, kNone},
    {"error to a file", false, kNone, kFile},
    {"input piped", true, kNone, kNone},
    {"input and output piped", true, kPipe, kNone},
    {"output to a file, error follows", false, kFile, kToOutput},
    {"output to a file, error piped", false, kFile, kPipe},
};

// What one run saw, gathered while some of the test's own 0, 1 and 2 are
// closed (nothing may be printed then) and checked once they are back.
struct Seen {
  std::string error;      // an exception's text, if the run failed
  std::string child_ids;  // the child's 0, 1 and 2
  std::string expected_ids;
  std::string out, err;  // captured bytes
  int code = -1;
};

// Puts /dev/null on the test's 0, 1 and 2 (so the child's inherited streams
// are known), closes those in `closed_mask`, and restores everything after.
class StandardStreams {
 public:
  explicit StandardStreams(int closed_mask) {
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    for (int fd = 0; fd < 3; ++fd) {
      int null = open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (null != fd) {
        dup2(null, fd);  // drops close-on-exec on fd
        close(null);
      } else {
        fcntl(fd, F_SETFD, 0);
      }
      if ((closed_mask & (1 << fd)) != 0) close(fd);
    }
  }
  StandardStreams(const StandardStreams&) = delete;
  StandardStreams& operator=(const StandardStreams&) = delete;
  ~StandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] == -1) {
        close(fd);
      } else {
        dup2(saved_[fd], fd);
        close(saved_[fd]);
      }
    }
  }

 private:
  int saved_[3] = {-1, -1, -1};
};

struct Files {
  std::string out, err, ids;
};

// Starts the probe with the options, records what each of its streams should
// be and what it wrote.
template <typename... Options>
void exercise(Seen& seen, int closed_mask, const Wiring& w, const Files& files,
              Options&&... options) {
  const std::string null_id = identity_of_path("/dev/null");
  sp::Popen p({kProbe, "streams", files.ids.c_str(), w.input_pipe ? "read" : "noread"},
              std::forward<Options>(options)...);
  auto inherited = [&](int fd) {
    return (closed_mask & (1 << fd)) != 0 ? std::string("closed") : null_id;
  };
  std::string ids[3];
  ids[0] = w.input_pipe ? testing_support::identity(fileno(p.input())) : inherited(0);
  ids[1] = w.out == kPipe   ? testing_support::identity(fileno(p.output()))
           : w.out == kFile ? identity_of_path(files.out)
                            : inherited(1);
  ids[2] = w.err == kPipe       ? testing_support::identity(fileno(p.error()))
           : w.err == kFile     ? identity_of_path(files.err)
           : w.err == kToOutput ? ids[1]
                                : inherited(2);
  seen.expected_ids = ids[0] + " " + ids[1] + " " + ids[2];
  auto res = p.communicate(w.input_pipe ? "in" : "");
  seen.code = p.retcode();
  seen.out = w.out == kFile ? read_file(files.out) : text(res.first);
  seen.err = w.err == kFile ? read_file(files.err) : text(res.second);
}

Seen run_with_closed(int closed_mask, const Wiring& w, const TempDir& dir) {
  Seen seen;
  const Files files{dir.file("out.log"), dir.file("err.log"), dir.file("ids")};
  unlink(files.out.c_str());
  unlink(files.err.c_str());
  unlink(files.ids.c_str());
  {
    StandardStreams streams(closed_mask);
    try {
      sp::input in;
      if (w.input_pipe) in = sp::input{sp::PIPE};
      sp::output out;
      if (w.out == kPipe) out = sp::output{sp::PIPE};
      if (w.out == kFile) out = sp::output{files.out};
      if (w.err == kNone) {
        exercise(seen, closed_mask, w, files, std::move(in), std::move(out));
      } else {
        sp::error err = w.err == kPipe   ? sp::error{sp::PIPE}
                        : w.err == kFile ? sp::error{files.err}
                                         : sp::error{true};
        exercise(seen, closed_mask, w, files, std::move(in), std::move(out), std::move(err));
      }
    } catch (const std::exception& e) {
      seen.error = e.what();
    }
  }
  seen.child_ids = read_file(files.ids);
  return seen;
}

class PlacementTest : public LeakCheckedTest, public ::testing::WithParamInterface<Wiring> {};

TEST_P(PlacementTest, EachStreamIsWhatItsOptionSaysWhateverTheParentHasClosed) {
  const Wiring& w = GetParam();
  TempDir dir;
  for (int mask = 0; mask < 8; ++mask) {
    Seen seen = run_with_closed(mask, w, dir);
    SCOPED_TRACE("closed in the parent: " + std::string((mask & 1) != 0 ? "0 " : "") +
                 ((mask & 2) != 0 ? "1 " : "") + ((mask & 4) != 0 ? "2 " : ""));
    ASSERT_EQ(seen.error, "");
    EXPECT_EQ(seen.code, 0);
    EXPECT_EQ(seen.child_ids, seen.expected_ids);
    const std::string out_bytes = w.input_pipe ? "outin" : "out";
    if (w.err == kToOutput) {
      EXPECT_EQ(seen.out, out_bytes + "err");
    } else {
      EXPECT_EQ(seen.out, w.out == kNone ? "" : out_bytes);
      EXPECT_EQ(seen.err, w.err == kNone ? "" : "err");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wirings, PlacementTest, ::testing::ValuesIn(kWirings),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
