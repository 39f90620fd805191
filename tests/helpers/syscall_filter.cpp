// Runs a command under a seccomp filter that makes the system look older or
// more locked down than it is, as a container's filter does: the whole
// test suite runs under it in CI, so every fallback is exercised.
//
//   syscall_filter SHAPE command [args...]
//
// SHAPE is one of
//   5.3              clone3 missing (ENOSYS), waitid refuses P_PIDFD (EINVAL),
//                    madvise refuses MADV_POPULATE_WRITE (EINVAL)
//   no-pidfd         as 5.3, and pidfd_open, pidfd_send_signal missing (ENOSYS)
//   no-epoll         epoll_create1 refused (EPERM), as some sandboxes do; for a
//                    test program itself (ctest needs epoll)
//   no-pidfd-signal  pidfd_send_signal refused (EPERM), the rest allowed
//   no-threads       no new thread (clone3 missing, clone with CLONE_THREAD
//                    refused with EAGAIN, as a limit on processes does); for a
//                    test program itself
//   no-madvise       madvise refused (EPERM), as a strict sandbox may; for a
//                    test program itself
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned kArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kArch = AUDIT_ARCH_RISCV64;
#else
#error "syscall_filter: no audit architecture for this target"
#endif

constexpr unsigned kPidfdType = 3;       // P_PIDFD
constexpr unsigned kPopulateWrite = 23;  // MADV_POPULATE_WRITE (Linux 5.14)

struct Rule {
  long nr;
  int error;
  // Only when argument `arg` (its low half) is `value` (with `bits`: has
  // every bit of `value`); any call when -1.
  int arg = -1;
  unsigned value = 0;
  bool bits = false;
};

sock_filter stmt(unsigned short code, unsigned k) { return BPF_STMT(code, k); }
sock_filter jump(unsigned short code, unsigned k, unsigned char t, unsigned char f) {
  return BPF_JUMP(code, k, t, f);
}

std::vector<sock_filter> program(const std::vector<Rule>& rules) {
  constexpr unsigned kNr = offsetof(seccomp_data, nr);
  constexpr unsigned kArchAt = offsetof(seccomp_data, arch);
  // The low half of an argument (the targets are little-endian).
  constexpr unsigned kArgs = offsetof(seccomp_data, args);
  std::vector<sock_filter> p;
  p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArchAt));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const Rule& r : rules) {
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kNr));
    if (r.arg >= 0) {
      p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.nr), 0, 3));
      p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS,
                       kArgs + static_cast<unsigned>(r.arg) * sizeof(seccomp_data::args[0])));
      p.push_back(jump(BPF_JMP | (r.bits ? BPF_JSET : BPF_JEQ) | BPF_K, r.value, 0, 1));
    } else {
      p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.nr), 0, 1));
    }
    p.push_back(stmt(BPF_RET | BPF_K,
                     SECCOMP_RET_ERRNO | (static_cast<unsigned>(r.error) & SECCOMP_RET_DATA)));
  }
  p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return p;
}

// The calls each shape refuses; none for an unknown shape.
std::vector<Rule> rules_of(const std::string& shape) {
  const Rule no_clone3{SYS_clone3, ENOSYS};
  const Rule no_waitid_pidfd{SYS_waitid, EINVAL, 0, kPidfdType};
  const Rule no_populate{SYS_madvise, EINVAL, 2, kPopulateWrite};
  if (shape == "5.3") return {no_clone3, no_waitid_pidfd, no_populate};
  if (shape == "no-pidfd") {
    return {no_clone3, no_waitid_pidfd, no_populate, Rule{SYS_pidfd_open, ENOSYS},
            Rule{SYS_pidfd_send_signal, ENOSYS}};
  }
  if (shape == "no-pidfd-signal") return {Rule{SYS_pidfd_send_signal, EPERM}};
  if (shape == "no-epoll") return {Rule{SYS_epoll_create1, EPERM}};
  if (shape == "no-madvise") return {Rule{SYS_madvise, EPERM}};
  if (shape == "no-threads") {
    return {no_clone3, Rule{SYS_clone, EAGAIN, 0, static_cast<unsigned>(CLONE_THREAD), true}};
  }
  return {};
}

int usage() {
  std::fprintf(stderr,
               "usage: syscall_filter 5.3|no-pidfd|no-pidfd-signal|no-epoll|no-threads|no-madvise "
               "command [args...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string shape = argv[1];
  std::vector<Rule> rules = rules_of(shape);
  if (rules.empty()) return usage();
  std::vector<sock_filter> code = program(rules);
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::perror("syscall_filter: seccomp");
    return 2;
  }
  // The filter is in force: the first refused call says so.
  errno = 0;
  if (shape != "no-pidfd-signal" && shape != "no-epoll" && shape != "no-madvise" &&
      (syscall(SYS_clone3, nullptr, 0) != -1 || errno != ENOSYS)) {
    std::fprintf(stderr, "syscall_filter: clone3 is not refused\n");
    return 2;
  }
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "syscall_filter: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
