// Cgroups of the children's own: where the caller's cgroup is, how one is
// made and joined, and how its processes are signalled and watched.
#include "cgroup.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "once.hpp"
#include "pipe.hpp"
#include "subprocess/subprocess.hpp"
#include "unique_fd.hpp"

namespace subprocess::detail {

namespace {

// A small file of the kernel's, whole (one open, reads, one close).
std::string read_file(const std::string& path) {
  std::string all;
  UniqueFd fd(util::open_cloexec(path.c_str(), O_RDONLY, 0));  // closed if append throws
  if (!fd) return all;
  char buf[4096];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  return all;
}

[[noreturn]] void refuse(const std::string& why, int err) { throw OSError("contain: " + why, err); }

#if SUBPROCESS_HAVE_CGROUPS
// Where the cgroup v2 hierarchy is mounted: the mount point of the first
// "cgroup2" line of mountinfo (its fifth field; the type follows " - ").
std::string unified_mount() {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (root == "/") return point;  // a bind of a subtree would name another root
  }
  return "";
}

// The caller's own cgroup in the v2 hierarchy ("0::/path" in /proc/self/cgroup).
std::string own_cgroup() {
  std::string all = read_file("/proc/self/cgroup");
  std::size_t at = all.compare(0, 3, "0::") == 0 ? 0 : all.find("\n0::");
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  std::size_t end = all.find('\n', at);
  return all.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

struct UnifiedMount {
  std::string path;
  UnifiedMount() noexcept {
    try {
      path = unified_mount();
    } catch (...) {  // no memory to read mountinfo: as if none were mounted
    }
  }
};

std::atomic<unsigned> made{0};  // counts the cgroups this process made

// Random bits drawn once per process, for the cgroups' names.
struct NameSeed {
  std::uint64_t bits = 0;
  NameSeed() noexcept {
    try {
      std::random_device dev;
      bits = (std::uint64_t{dev()} << 32) ^ dev();
    } catch (...) {  // no source of randomness: the clock and the pid differ
    }
    bits ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
};

// A name no other caller under the same parent takes: the pid alone is
// shared by callers in sibling pid namespaces and by a killed caller's
// leftover whose pid came round, so random bits follow it (the process's
// seed and its count of names, mixed).
std::string fresh_name() {
  std::uint64_t x = util::made_once<NameSeed>().bits +
                    0x9e3779b97f4a7c15ULL * (made.fetch_add(1, std::memory_order_relaxed) + 1ULL);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
  return "subprocess-" + std::to_string(getpid()) + "-" + hex;
}
#endif

// The cgroups nested in `path` (at any depth), deepest first: each one
// before the cgroup it is in.
void nested(const std::string& path, std::vector<std::string>& out) {
  DIR* dir = opendir(path.c_str());  // close-on-exec, as glibc and the BSDs open it
  if (dir == nullptr) return;
  std::vector<std::string> here;
  while (const dirent* e = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string sub = path;
    sub += '/';
    sub += name;
    struct stat st {};
    if (e->d_type == DT_UNKNOWN && (stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) continue;
    here.push_back(std::move(sub));
  }
  closedir(dir);
  for (const std::string& sub : here) {
    nested(sub, out);
    out.push_back(sub);
  }
}

}  // namespace

std::unique_ptr<Cgroup> Cgroup::make(const std::string& parent) {
#if !SUBPROCESS_HAVE_CGROUPS
  (void)parent;
  refuse("no cgroups on this system", ENOSYS);
#else
  std::string base = parent;
  if (base.empty()) {
    // Mounts change rarely: the hierarchy is looked for once. The caller's
    // own cgroup is read at each start (a process may be moved).
    const std::string& mount = util::made_once<UnifiedMount>().path;
    if (mount.empty()) refuse("no cgroup v2 hierarchy is mounted", ENOENT);
    std::string own = own_cgroup();
    if (own.empty()) refuse("this process is in no cgroup v2", ENOENT);
    base = mount + (own == "/" ? "" : own);
  }
  if (access((base + "/cgroup.procs").c_str(), F_OK) != 0) {
    refuse("\"" + base + "\" is not a cgroup v2 directory", errno);
  }
  std::unique_ptr<Cgroup> g(new Cgroup());
  g->parent_ = base;
  // A name that exists already is somebody else's: another name is tried.
  int err = EEXIST;
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    g->path_ = base + "/" + fresh_name();
    err = mkdir(g->path_.c_str(), 0755) == 0 ? 0 : errno;
  }
  if (err != 0) {
    g->removed_ = true;
    refuse("cannot make a cgroup under \"" + base + "\"", err);
  }
  g->procs_.reset(util::open_cloexec((g->path_ + "/cgroup.procs").c_str(), O_WRONLY, 0));
  if (!g->procs_) refuse("cannot open \"" + g->path_ + "/cgroup.procs\"", errno);
  g->events_.reset(util::open_cloexec((g->path_ + "/cgroup.events").c_str(), O_RDONLY, 0));
  if (!g->events_) refuse("cannot open \"" + g->path_ + "/cgroup.events\"", errno);
  return g;
#endif
}

Cgroup::~Cgroup() { remove(); }

void Cgroup::limit(const contain& c) {
  auto controlled = [this](const char* name) {
    std::istringstream list(read_file(parent_ + "/cgroup.subtree_control"));
    for (std::string word; list >> word;) {
      if (word == name) return true;
    }
    return false;
  };
  auto write_limit = [this, &controlled](const char* controller, const char* file,
                                         const std::string& value) {
    if (!controlled(controller)) {
      refuse(std::string("the ") + controller + " controller is not enabled for \"" + parent_ +
                 "\" (its cgroup.subtree_control)",
             ENOTSUP);
    }
    const std::string path = path_ + "/" + file;
    int fd = util::open_cloexec(path.c_str(), O_WRONLY, 0);
    bool done =
        fd != -1 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    int err = errno;
    if (fd != -1) ::close(fd);
    if (!done) refuse("cannot write \"" + value + "\" to \"" + path + "\"", err);
  };
  if (c.memory_max) write_limit("memory", "memory.max", std::to_string(*c.memory_max));
  if (c.pids_max) write_limit("pids", "pids.max", std::to_string(*c.pids_max));
  if (c.cpu_max) {
    constexpr long kPeriod = 100000;  // microseconds
    const auto quota = static_cast<long long>(*c.cpu_max * kPeriod);
    write_limit("cpu", "cpu.max",
                std::to_string(quota < 1000 ? 1000 : quota) + " " + std::to_string(kPeriod));
  }
}

TreeUsage Cgroup::usage() const {
  if (removed_) return last_;
  TreeUsage u;
  std::istringstream stat(read_file(path_ + "/cpu.stat"));
  for (std::string key; stat >> key;) {
    long long value = 0;
    if (!(stat >> value)) break;
    if (key == "usage_usec") u.cpu_time = std::chrono::microseconds(value);
    if (key == "user_usec") u.user_time = std::chrono::microseconds(value);
    if (key == "system_usec") u.system_time = std::chrono::microseconds(value);
  }
  std::string peak = read_file(path_ + "/memory.peak");
  if (!peak.empty()) u.peak_memory_bytes = std::stoull(peak);
  return u;
}

bool Cgroup::populated() const noexcept {
  // Read afresh through the descriptor poll() watches.
  char buf[256];
  ssize_t n = pread(events_.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "populated ");
  return at != nullptr && at[10] == '1';
}

bool Cgroup::signal_all(int sig, int pid, bool* reached) {
  if (reached != nullptr) *reached = false;
  // "populated" counts the nested cgroups too: an empty subtree has nobody
  // to signal.
  if (!populated()) return false;
  if (sig == SIGKILL) {
    // cgroup.kill kills the nested cgroups too, forks racing it included
    // (the caller signals `pid` itself: whether it is here is not known).
    int kill_fd = util::open_cloexec((path_ + "/cgroup.kill").c_str(), O_WRONLY, 0);
    if (kill_fd != -1) {
      bool done = write(kill_fd, "1", 1) == 1;
      ::close(kill_fd);
      if (done) return true;
    }
  }
  // Every cgroup of the subtree: a process in a nested one (the child's own
  // contain{}, a service manager's scope) is the tree's as much.
  std::vector<std::string> dirs;
  nested(path_, dirs);
  dirs.push_back(path_);
  // Each process listed; a process forked meanwhile is listed in the next
  // pass, which stops once it finds no process it has not signalled yet.
  bool sent = false;
  std::vector<pid_t> signalled;
  for (int pass = 0; pass < 100; ++pass) {
    bool fresh = false;
    for (const std::string& dir : dirs) {
      std::istringstream procs(read_file(dir + "/cgroup.procs"));
      for (pid_t listed = 0; procs >> listed;) {
        if (std::find(signalled.begin(), signalled.end(), listed) != signalled.end()) continue;
        signalled.push_back(listed);
        fresh = true;
        if (listed == pid && reached != nullptr) *reached = true;
        if (::kill(listed, sig) == 0) {
          sent = true;
        } else if (errno == EINVAL) {
          throw OSError("kill failed", errno);  // no such signal
        }
      }
    }
    if (!fresh) break;
  }
  return sent;
}

bool Cgroup::remove() noexcept {
  if (removed_) return true;
  try {
    last_ = usage();  // the figures go with the directory
  } catch (...) {     // no memory to read them: the figures stay as they were
  }
  if (rmdir(path_.c_str()) != 0) {
    if (errno != EBUSY && errno != ENOTEMPTY) return false;
    // A nested cgroup (the tree's own contain{}, an empty one it made) is
    // removed before the cgroup it is in, which cannot go while it is there.
    try {
      std::vector<std::string> dirs;
      nested(path_, dirs);
      for (const std::string& dir : dirs) rmdir(dir.c_str());
    } catch (...) {  // no memory for the list: the directory stays for now
    }
    if (rmdir(path_.c_str()) != 0) return false;
  }
  removed_ = true;
  return true;
}

}  // namespace subprocess::detail
