// A small program the tests start to look at what a child sees and to make
// it behave in controlled ways. The first argument names what to do.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <sys/ptrace.h>
#endif
#if defined(_WIN32)
// Windows: the commands that mean something there; standard streams in
// binary mode, so that bytes pass unchanged.
#include <windows.h>

#include <direct.h>
#include <io.h>
#else
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../support/pattern.hpp"

namespace {

#if defined(_WIN32)
using ssize_t = long long;
using useconds_t = unsigned long long;
void usleep(unsigned long long us) { Sleep(static_cast<DWORD>(us / 1000)); }
#endif

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::exit(3);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void say(const std::string& s) { write_all(1, s.data(), s.size()); }

#if !defined(_WIN32)
std::string identity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return std::string(argc > i ? argv[i] : ""); };
  auto num = [&](int i) { return std::strtoull(argc > i ? argv[i] : "0", nullptr, 10); };
#if defined(_WIN32)
  for (int fd = 0; fd < 3; ++fd) _setmode(fd, _O_BINARY);
#endif

  if (what == "steps") {
    // Each argument a step: "o=TEXT" on stdout, "e=TEXT" on stderr, "s=MS"
    // a sleep, in order; after "--", the rest is a request of its own.
    int i = 2;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
      const std::string step = argv[i];
      const std::string rest = step.size() > 2 ? step.substr(2) : "";
      if (step.rfind("o=", 0) == 0) write_all(1, rest.data(), rest.size());
      if (step.rfind("e=", 0) == 0) write_all(2, rest.data(), rest.size());
      if (step.rfind("s=", 0) == 0) usleep(std::strtoull(rest.c_str(), nullptr, 10) * 1000);
    }
    if (i + 1 >= argc) return 0;
    argv += i;
    argc -= i;
    what = argv[1];
  }
  if (what == "write-hold" && argc > 3) {
    // "write-hold N MS": N bytes of pattern 1 on stdout, then "hold MS 0".
    const std::string out = pattern(num(2), 1);
    write_all(1, out.data(), out.size());
    static char zero[] = "0";
    argv[2] = argv[3];
    argv[3] = zero;
    what = "hold";
  }
  // "hold-then MS TEXT": "hold MS 0", then TEXT on stdout.
  std::string then_say;
  if (what == "hold-then" && argc > 3) {
    then_say = argv[3];
    static char zero[] = "0";
    argv[3] = zero;
    what = "hold";
  }
  if (what == "argv0") {
    say(std::string(argv[0]) + "\n");
  } else if (what == "args") {  // every argument after "args", one per line
    for (int i = 2; i < argc; ++i) say(std::string(argv[i]) + "\n");
  } else if (what == "exit") {
    return static_cast<int>(num(2));
#if !defined(_WIN32)
  } else if (what == "kill") {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // no core file left in the test's directory
    std::signal(static_cast<int>(num(2)), SIG_DFL);
    raise(static_cast<int>(num(2)));
    pause();
#endif
  } else if (what == "env") {
    const char* v = getenv(arg(2).c_str());
    say(v != nullptr ? std::string(v) + "\n" : "<unset>\n");
#if !defined(_WIN32)
  } else if (what == "fds") {  // the open descriptors below 1024 (or the bound given)
    std::string out;
    const int bound = argc > 2 ? static_cast<int>(num(2)) : 1024;
    for (int fd = 0; fd < bound; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) out += std::to_string(fd) + " ";
    }
    say(out + "\n");
  } else if (what == "ids") {  // what each descriptor given is, one per line
    std::string out;
    for (int i = 2; i < argc; ++i) out += identity(static_cast<int>(num(i))) + "\n";
    say(out);
  } else if (what == "identity") {  // what files 0, 1 and 2 are, on stderr
    std::string s = identity(0) + " " + identity(1) + " " + identity(2) + "\n";
    write_all(2, s.data(), s.size());
  } else if (what == "streams") {
    // What 0, 1 and 2 are, into the file named next (opened only after they
    // were looked at); then "out" (after what standard input held, with
    // "read") on 1 and "err" on 2, whatever those are.
    std::string ids = identity(0) + " " + identity(1) + " " + identity(2);
    std::string out = "out";
    if (arg(3) == "read") {
      char buf[4096];
      ssize_t r = 0;
      while ((r = read(0, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
        if (r > 0) out.append(buf, static_cast<size_t>(r));
      }
    }
    int fd = open(arg(2).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 4;
    write_all(fd, ids.data(), ids.size());
    close(fd);
    if (write(1, out.data(), out.size()) < 0) {
      // 1 is closed or not writable: nothing to say there
    }
    if (write(2, "err", 3) < 0) {
      // likewise
    }
#endif
  } else if (what == "pwd") {
    char buf[4096];
    say(std::string(getcwd(buf, sizeof buf) != nullptr ? buf : "?") + "\n");
  } else if (what == "write") {  // N bytes of pattern 1 on stdout, M of pattern 2 on stderr
    size_t n = num(2), m = num(3);
    std::string out = pattern(n, 1), err = pattern(m, 2);
    size_t i = 0, j = 0;
    const size_t chunk = 4096;  // interleaved, so that a reader of one stream only would block
    while (i < n || j < m) {
      if (i < n) {
        size_t k = n - i < chunk ? n - i : chunk;
        write_all(1, out.data() + i, k);
        i += k;
      }
      if (j < m) {
        size_t k = m - j < chunk ? m - j : chunk;
        write_all(2, err.data() + j, k);
        j += k;
      }
    }
  } else if (what == "cat") {  // stdin to stdout; with "both", to stderr too
    bool both = arg(2) == "both";
    char buf[65536];
    for (;;) {
      ssize_t r = read(0, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      write_all(1, buf, static_cast<size_t>(r));
      if (both) write_all(2, buf, static_cast<size_t>(r));
    }
  } else if (what == "count") {  // how many bytes arrive on stdin
    char buf[65536];
    unsigned long long total = 0;
    for (;;) {
      ssize_t r = read(0, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      total += static_cast<unsigned long long>(r);
    }
    say(std::to_string(total) + "\n");
  } else if (what == "drip") {  // N lines "line i", one every M ms
    for (unsigned long long i = 0; i < num(2); ++i) {
      say("line " + std::to_string(i) + "\n");
      usleep(static_cast<useconds_t>(num(3) * 1000));
    }
  } else if (what == "slow") {  // N bytes of patterns 1 and 2, CHUNK at a time, MS between
    size_t n = num(2), chunk = num(3);
    std::string out = pattern(n, 1), err = pattern(n, 2);
    for (size_t i = 0; i < n; i += chunk) {
      size_t k = n - i < chunk ? n - i : chunk;
      write_all(1, out.data() + i, k);
      write_all(2, err.data() + i, k);
      usleep(static_cast<useconds_t>(num(4) * 1000));
    }
  } else if (what == "say-sleep") {  // TEXT on stdout, then sleep MS
    say(arg(2));
    usleep(static_cast<useconds_t>(num(3) * 1000));
  } else if (what == "sleep") {
    usleep(static_cast<useconds_t>(num(2) * 1000));
#if !defined(_WIN32)
  } else if (what == "on-term-write") {  // waits for SIGTERM, then writes N bytes and exits 3
    // The bytes are made first: made after the signal, on a loaded machine
    // they could take longer than the grace.
    const std::string out = pattern(num(2), 1);
    static volatile std::sig_atomic_t termed = 0;
    std::signal(SIGTERM, [](int) { termed = 1; });
    while (termed == 0) usleep(1000);
    write_all(1, out.data(), out.size());
    // Straight out: a sanitizer's checks at exit would eat into the grace.
    _exit(3);
  } else if (what == "hold") {
    // "hold MS CHILD_MS [leave]": SIGTERM ignored; a grandchild that holds
    // the standard streams for MS (its pid on stdout); with "leave", the
    // probe moves itself into its parent's group; then it sleeps CHILD_MS.
    std::signal(SIGTERM, SIG_IGN);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      usleep(static_cast<useconds_t>(num(2) * 1000));
      _exit(0);
    }
    say(std::to_string(grandchild) + "\n");
    if (arg(4) == "leave" && setpgid(0, getpgid(getppid())) != 0) return 4;
    usleep(static_cast<useconds_t>(num(3) * 1000));
    say(then_say);
#else
  } else if (what == "hold") {
    // "hold MS CHILD_MS": a grandchild (the probe again, sleeping MS) that
    // inherits the standard handles and so holds them (its pid on stdout);
    // then it sleeps CHILD_MS. Nothing ignores a TerminateProcess.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + std::to_wstring(num(2));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      return 4;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    say(std::to_string(pi.dwProcessId) + "\n");
    usleep(static_cast<useconds_t>(num(3) * 1000));
    say(then_say);
#endif
#ifdef __linux__
  } else if (what == "traceme") {  // its parent becomes its tracer, then it execs the rest
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 4;
    execv(argv[2], argv + 2);
    return 5;
#endif
#if !defined(_WIN32)
  } else if (what == "attrs") {  // the attributes it was started with, one per line
    mode_t mask = umask(0);
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    gid_t groups[256];
    int n = getgroups(256, groups);
    std::string list;
    for (int i = 0; i < n; ++i) list += (i > 0 ? "," : "") + std::to_string(groups[i]);
    char octal[16];
    std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
    say(std::string("umask ") + octal + "\nnice " + std::to_string(nice) + "\nnofile " +
        std::to_string(files.rlim_cur) + " " + std::to_string(files.rlim_max) + "\nuid " +
        std::to_string(getuid()) + "\ngid " + std::to_string(getgid()) + "\ngroups " + list + "\n");
  } else if (what == "tty") {  // what its terminal is; then a line read, and the size again
    winsize size{};
    ioctl(0, TIOCGWINSZ, &size);
    int ctty = open("/dev/tty", O_RDWR | O_NOCTTY);
    std::string report = "tty " + std::to_string(isatty(0)) + " " + std::to_string(isatty(1)) +
                         " " + std::to_string(isatty(2)) + "\nctty " +
                         std::to_string(ctty != -1 ? 1 : 0) + "\nsize " +
                         std::to_string(size.ws_row) + " " + std::to_string(size.ws_col) + "\n";
    if (ctty != -1) close(ctty);
    say(report);
    char line[256];
    ssize_t n = read(0, line, sizeof line - 1);
    std::string got = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    ioctl(0, TIOCGWINSZ, &size);
    say("got " + got + "\nsize " + std::to_string(size.ws_row) + " " + std::to_string(size.ws_col) +
        "\n");
  } else if (what == "burn") {  // about MS ms of CPU, and MIB MiB touched
    std::vector<char> touched(static_cast<size_t>(num(3)) << 20);
    for (size_t i = 0; i < touched.size(); i += 4096) touched[i] = 1;
    timespec start{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    volatile unsigned long long spin = 0;
    for (;;) {
      for (int k = 0; k < 100000; ++k) spin = spin + 1;
      timespec now{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
      long long ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (ms >= static_cast<long long>(num(2))) break;
    }
#endif
  } else if (what == "print") {  // OUT on stdout, then ERR on stderr, then exits with CODE
    const std::string out = arg(2), err = arg(3);
    write_all(1, out.data(), out.size());
    write_all(2, err.data(), err.size());
    return static_cast<int>(num(4));
  } else if (what == "crowd") {
    // "crowd DIR MS": a file of its own in DIR while it runs for MS; says
    // how many files DIR holds meanwhile.
#if defined(_WIN32)
    const std::string mine = arg(2) + "/" + std::to_string(GetCurrentProcessId());
#else
    const std::string mine = arg(2) + "/" + std::to_string(getpid());
#endif
    std::FILE* f = std::fopen(mine.c_str(), "w");
    if (f == nullptr) return 4;
    std::fclose(f);
    std::size_t n = 0;
    DIR* dir = opendir(arg(2).c_str());
    if (dir == nullptr) return 4;
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    say(std::to_string(n) + "\n");
    usleep(static_cast<useconds_t>(num(3) * 1000));
    std::remove(mine.c_str());
  } else if (what == "touch") {  // makes the file named
    std::FILE* f = std::fopen(arg(2).c_str(), "w");
    if (f == nullptr) return 4;
    std::fclose(f);
  } else if (what == "stderr") {
    std::string s = arg(2) + "\n";
    write_all(2, s.data(), s.size());
  } else {
    std::fprintf(stderr, "probe: unknown request '%s'\n", what.c_str());
    return 2;
  }
  return 0;
}
