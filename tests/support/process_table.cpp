#include "process_table.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

std::string identity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::set<int> open_fds(int limit) {
  std::set<int> fds;
  for (int fd = 0; fd < limit; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds.insert(fd);
  }
  return fds;
}

namespace {

// The state letter of a process from /proc/PID/stat, or 0 when it is gone.
char state_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return 0;
  return line[close_paren + 2];
}

// The children every thread of this process made, from each thread's
// /proc/self/task/TID/children; nullopt where the kernel has no such file.
std::optional<std::vector<ChildEntry>> children_of_threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::vector<ChildEntry> children;
  bool listed = false;
  while (const dirent* e = readdir(tasks)) {
    if (std::atoi(e->d_name) <= 0) continue;
    std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
    if (!list) continue;  // the thread has ended, or there is no such file
    listed = true;
    for (int pid = 0; list >> pid;) {
      char state = state_of(pid);
      if (state != 0) children.push_back({pid, state});
    }
  }
  closedir(tasks);
  if (!listed) return std::nullopt;
  return children;
}

}  // namespace

std::optional<std::vector<ChildEntry>> children_in_proc() {
  // One file per thread of ours, where the kernel lists children there:
  // far cheaper than reading every process's stat.
  if (auto listed = children_of_threads()) return listed;
  DIR* d = opendir("/proc");
  if (d == nullptr) return std::nullopt;
  std::vector<ChildEntry> children;
  const int self = getpid();
  while (const dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) children.push_back({pid, state});
  }
  closedir(d);
  return children;
}

bool has_ended(int pid) {
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

}  // namespace testing_support
