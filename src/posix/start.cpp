// Starting a child: the plan it follows (made whole before the start), the
// platform's start (start.hpp), and what the child reported.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cgroup.hpp"
#include "child.hpp"
#include "config.h"
#include "context.hpp"
#include "start.hpp"
#include "start_checks.hpp"
#include "state.hpp"
#include "subprocess/subprocess.hpp"
#include "terminal.hpp"
#include "wait.hpp"

extern char** environ;

namespace subprocess {

namespace {

// The child's environment when an `environment` option asks for one: the
// parent's, with each variable set as setenv(name, value, 1) would, in
// ascending name order. One lookup per variable: a parent with tens of
// thousands of variables pays for each once.
struct EnvBlock {
  std::vector<std::string> entries;
  std::vector<char*> ptrs;

  // The parent's environment (none when `clear`) without the `unset`
  // names (every definition of them, as unsetenv removes), then `vars`.
  EnvBlock(const std::map<std::string, std::string>& vars, const std::set<std::string>& unset,
           bool clear) {
    for (char** e = environ; !clear && *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!unset.empty() && unset.count(std::string(entry.substr(0, entry.find('=')))) != 0) {
        continue;
      }
      entries.emplace_back(entry);
    }
    // Where each name is first defined, as setenv finds it.
    std::unordered_map<std::string_view, std::size_t> where;
    where.reserve(entries.size() + vars.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string_view entry(entries[i]);
      std::size_t eq = entry.find('=');
      if (eq != std::string_view::npos) where.emplace(entry.substr(0, eq), i);
    }
    std::vector<std::string> added;
    for (const auto& [name, value] : vars) {
      if (name.empty() || name.find('=') != std::string::npos) continue;  // setenv refuses
      std::string entry;
      entry.reserve(name.size() + 1 + value.size());
      entry.append(name).append(1, '=').append(value);
      auto it = where.find(name);
      if (it != where.end()) {
        // The key views the old entry's text: keep the map consistent by
        // dropping it before the entry changes.
        std::size_t i = it->second;
        where.erase(it);
        entries[i] = std::move(entry);
      } else {
        added.push_back(std::move(entry));
      }
    }
    where.clear();  // its keys view entries that may move now
    for (auto& e : added) entries.push_back(std::move(e));
    ptrs.reserve(entries.size() + 1);
    for (auto& e : entries) ptrs.push_back(e.data());
    ptrs.push_back(nullptr);
  }
};

// Descriptors to pass must be there to pass, at numbers the child can
// have: refused before anything starts, with the number that is wrong.
// Throws std::invalid_argument.
void refuse_bad_passes(const std::map<int, int>& passed) {
  if (passed.empty()) return;  // no system call for a start that passes nothing
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > INT_MAX) limit = INT_MAX;
  for (const auto& [to, from] : passed) {
    if (to >= limit) {
      throw std::invalid_argument("pass_fd: the child's number " + std::to_string(to) +
                                  " is not below the descriptor limit (" + std::to_string(limit) +
                                  ")");
    }
    if (fcntl(from, F_GETFD) == -1) {
      throw std::invalid_argument("pass_fd: descriptor " + std::to_string(from) +
                                  " of the caller is not open");
    }
  }
}

// The call a failed step names ("execve" for the exec and anything else).
const char* step_call(std::int32_t step) {
  switch (step) {
    case detail::kStepDup2:
      return "dup2";
    case detail::kStepSysconf:
      return "sysconf";
    case detail::kStepChdir:
      return "chdir";
    case detail::kStepSetsid:
      return "setsid";
    case detail::kStepSetpgid:
      return "setpgid";
    case detail::kStepSetrlimit:
      return "setrlimit";
    case detail::kStepSetpriority:
      return "setpriority";
    case detail::kStepSetgroups:
      return "setgroups";
    case detail::kStepSetgid:
      return "setgid";
    case detail::kStepSetuid:
      return "setuid";
    case detail::kStepPrctl:
      return "prctl";
    case detail::kStepCgroup:
      return "cgroup.procs";
    case detail::kStepTerminal:
      return "ioctl(TIOCSCTTY)";
    default:
      return "execve";
  }
}

// Where the system has no close_range, or refuses it, the child closes every
// number from 3 up to a bound found here. The soft descriptor limit is not
// enough: descriptors opened before it was lowered stay open above it. A
// listing of the process's descriptors tells the highest one; numbers opened
// after the listing are below the soft limit, which the bound also covers.
int highest_open_fd() noexcept {
  int highest = -1;
  for (const char* dir_name : {"/proc/self/fd", "/dev/fd"}) {
    DIR* dir = opendir(dir_name);
    if (dir == nullptr) continue;
    while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > highest && fd <= INT_MAX) {
        highest = static_cast<int>(fd);
      }
    }
    closedir(dir);
    if (highest != -1) break;
  }
  return highest;
}

bool close_range_works() noexcept {
#if SUBPROCESS_HAVE_CLOSE_RANGE
  // An empty range closes nothing; an old kernel says ENOSYS. Looked at
  // once (an atomic, not a local static, whose guard a fork could leave
  // taken in the copy): 1 works, 0 not, -1 not looked at yet.
  static std::atomic<int> works{-1};
  int known = works.load(std::memory_order_relaxed);
  if (known == -1) {
    known = close_range(~0U, ~0U, 0) == 0 ? 1 : 0;
    works.store(known, std::memory_order_relaxed);
  }
  return known == 1;
#else
  return false;
#endif
}

void close_loop_bound(detail::ChildPlan& plan) noexcept {
  errno = 0;
  long n = sysconf(_SC_OPEN_MAX);
  plan.open_max_error = errno;
  if (!close_range_works()) {
    int highest = highest_open_fd();
    if (highest != -1 && highest >= n) n = static_cast<long>(highest) + 1;
  }
  plan.open_max = n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The plan and what it points into: everything the child reads is made
// here, in the parent, before the start.
class PreparedStart {
 public:
  explicit PreparedStart(detail::PopenState& s) {
    const detail::Streams& streams = s.streams;
    plan.stdin_fd = streams.child_stdin();
    plan.stdout_fd = streams.child_stdout();
    plan.stderr_fd = streams.child_stderr();
    const detail::Streams::ParentEnds& parent = streams.parent_ends();
    plan.parent_fds[0] = parent.stdin_write_fd.get();
    plan.parent_fds[1] = parent.stdout_read_fd.get();
    plan.parent_fds[2] = parent.stderr_read_fd.get();
    plan.close_fds = s.settings.close_other_fds;
    plan.cgroup_fd = s.process.cgroup ? s.process.cgroup->procs_fd() : -1;
    plan.controlling_terminal = s.settings.controlling_terminal;
    for (const auto& [to, from] : s.settings.passed_fds) {
      pass_to_.push_back(to);
      pass_from_.push_back(from);
    }
    pass_work_.assign(pass_to_.size(), -1);
    plan.pass_to = pass_to_.data();
    plan.pass_from = pass_from_.data();
    plan.pass_work = pass_work_.data();
    plan.pass_count = static_cast<int>(pass_to_.size());
    plan.move_floor = pass_to_.empty() ? 3 : pass_to_.back() + 1;
    plan.new_session = s.settings.new_session;
    plan.join_group = s.settings.process_group.has_value();
    plan.process_group = s.settings.process_group.value_or(0);
    if (s.settings.close_other_fds) close_loop_bound(plan);
    plan.work_dir = s.settings.work_dir.empty() ? nullptr : s.settings.work_dir.c_str();
    plan.file = s.settings.exe_path.c_str();
    plan.argv = s.settings.arg_ptrs.data();
    shell_args_.assign(s.settings.arg_ptrs.size() + 1, nullptr);
    shell_args_[0] = const_cast<char*>("/bin/sh");
    for (std::size_t i = 1; i + 1 < s.settings.arg_ptrs.size(); ++i)
      shell_args_[i + 1] = s.settings.arg_ptrs[i];
    plan.shell_argv = shell_args_.data();
    if (!s.settings.env_vars.empty() || !s.settings.env_unset.empty() || s.settings.env_clear) {
      env_ = std::make_unique<EnvBlock>(s.settings.env_vars, s.settings.env_unset,
                                        s.settings.env_clear);
    }
    plan.envp = env_ ? env_->ptrs.data() : environ;
    if (s.settings.exe_path.find('/') == std::string::npos) {
      // The program is searched in the PATH the child gets: the one set by
      // `environment`, else the inherited one unless it was removed.
      auto it = s.settings.env_vars.find("PATH");
      const bool inherited = !s.settings.env_clear && s.settings.env_unset.count("PATH") == 0;
      // Reading the environment races only with a setenv on another thread,
      // which the C library's own exec functions cannot avoid either.
      const char* path = it != s.settings.env_vars.end() ? it->second.c_str()
                         : inherited ? getenv("PATH")  // NOLINT(concurrency-mt-unsafe)
                                     : nullptr;
      search_path_ = path != nullptr ? path : "/bin:/usr/bin";
      plan.search_path = search_path_.c_str();
    }
    prepare_attributes(s.settings);
  }

  detail::ChildPlan plan;

 private:
  void prepare_attributes(const detail::Settings& set);
  std::vector<detail::ChildLimit> limits_;
  std::vector<gid_t> groups_;
  std::vector<char*> shell_args_;
  std::vector<int> pass_to_;
  std::vector<int> pass_from_;
  std::vector<int> pass_work_;
  std::unique_ptr<EnvBlock> env_;
  std::string search_path_;
};

// A user's number, name and primary group: given, or looked up here in the
// parent (the lookup may read files and allocate: never in the child). A
// number with no entry has no name, and its group is unknown.
struct UserEntry {
  std::uint32_t uid = 0;
  std::string name;
  std::optional<gid_t> gid;
};

UserEntry user_entry(const user& u) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = u.id ? getpwuid_r(static_cast<uid_t>(*u.id), &entry, buf.data(), buf.size(), &found)
                 : getpwnam_r(u.name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (err != 0 && !u.id) throw OSError("getpwnam_r failed", err);
  if (found == nullptr) {
    if (!u.id) throw std::invalid_argument("user: no such user \"" + u.name + "\"");
    return UserEntry{*u.id, "", std::nullopt};
  }
  return UserEntry{found->pw_uid, found->pw_name, found->pw_gid};
}

// The supplementary groups a user has by the group database, as initgroups
// gives them (the primary group among them); none for a user with no name.
std::vector<gid_t> groups_of(const UserEntry& u) {
  std::vector<gid_t> list;
  if (u.name.empty() || !u.gid) return list;
#if SUBPROCESS_HAVE_GETGROUPLIST
  int count = 64;
  for (int tries = 0; tries < 8; ++tries) {
    list.resize(static_cast<std::size_t>(count));
#if defined(__APPLE__)
    // macOS takes the groups as ints.
    int n = count;
    std::vector<int> ints(static_cast<std::size_t>(count));
    int r = getgrouplist(u.name.c_str(), static_cast<int>(*u.gid), ints.data(), &n);
    for (int i = 0; i < n && i < count; ++i)
      list[static_cast<std::size_t>(i)] = static_cast<gid_t>(ints[static_cast<std::size_t>(i)]);
#else
    int n = count;
    int r = getgrouplist(u.name.c_str(), *u.gid, list.data(), &n);
#endif
    if (r != -1) {
      list.resize(static_cast<std::size_t>(n));
      return list;
    }
    count = n > count ? n : count * 2;  // the list did not fit
  }
#endif
  list.assign(1, *u.gid);  // no group database to ask: the primary group alone
  return list;
}

std::uint32_t group_id(const group& g) {
  if (g.id) return *g.id;
  std::vector<char> buf(16384);
  ::group entry{};
  ::group* found = nullptr;
  int err = getgrnam_r(g.name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (err != 0) throw OSError("getgrnam_r failed", err);
  if (found == nullptr) throw std::invalid_argument("group: no such group \"" + g.name + "\"");
  return found->gr_gid;
}

void PreparedStart::prepare_attributes(const detail::Settings& set) {
  if (set.mode_mask) {
    plan.set_mask = true;
    plan.mask = static_cast<mode_t>(*set.mode_mask);
  }
  for (const resource_limit& l : set.limits) {
    auto lim = [](std::uint64_t v) {
      return v >= static_cast<std::uint64_t>(RLIM_INFINITY) ? RLIM_INFINITY
                                                            : static_cast<rlim_t>(v);
    };
    limits_.push_back({l.resource, lim(l.soft), lim(l.hard)});
  }
  plan.limits = limits_.data();
  plan.limit_count = static_cast<int>(limits_.size());
  if (set.nice_value) {
    plan.set_nice = true;
    plan.nice_value = *set.nice_value;
  }
  if (set.as_group) {
    plan.set_gid = true;
    plan.gid = static_cast<gid_t>(group_id(*set.as_group));
  }
  std::optional<UserEntry> as_user;
  if (set.as_user) {
    as_user = user_entry(*set.as_user);
    plan.set_uid = true;
    plan.uid = static_cast<uid_t>(as_user->uid);
  }
  // The caller's supplementary groups are a privilege of its own: a child
  // that changes user gets that user's groups (as su and initgroups give
  // them), one that changes only its group gets none besides it, unless
  // extra_groups names them. A child that stays the caller's own user and
  // group keeps them (an unprivileged caller could not change them).
  const bool other_user = as_user && (geteuid() == 0 || plan.uid != geteuid());
  const bool other_group = set.as_group && (geteuid() == 0 || plan.gid != getegid());
  if (set.groups) {
    groups_.assign(set.groups->begin(), set.groups->end());
    plan.set_groups = true;
  } else if (other_user) {
    groups_ = groups_of(*as_user);
    plan.set_groups = plan.groups_implied = true;
  } else if (other_group) {
    groups_.assign(1, plan.gid);
    plan.set_groups = plan.groups_implied = true;
  }
  if (plan.set_groups) {
    plan.groups = groups_.data();
    plan.group_count = static_cast<int>(groups_.size());
  }
  if (set.parent_death_signal) {
#if SUBPROCESS_HAVE_PDEATHSIG
    plan.death_signal = *set.parent_death_signal;
    plan.parent_pid = getpid();
#else
    throw OSError("death_signal: not supported on this system", ENOSYS);
#endif
  }
}

// The terminal{} option's streams as later options left them: the child's
// controlling terminal is the first standard stream still on it. One that
// no later option left on it cannot be had.
void settle_terminal(detail::PopenState& s) {
  const detail::Streams& streams = s.streams;
  if (!streams.terminal) return;
  const int ends[3] = {streams.child_stdin(), streams.child_stdout(), streams.child_stderr()};
  s.settings.controlling_terminal = -1;
  for (int k = 0; k < 3 && s.settings.controlling_terminal == -1; ++k) {
    if (ends[k] != -1 && util::terminal_device(ends[k]) == streams.terminal_device) {
      s.settings.controlling_terminal = k;
    }
  }
  if (s.settings.controlling_terminal == -1) {
    throw std::invalid_argument(
        "terminal: later input, output and error options (or input_data, capture) took every "
        "standard stream it was given; the child would have no terminal");
  }
}

// A cgroup of the tree's own, or where none can be made and the caller
// allows it, a new process group (unless one was asked for already).
void contain_tree(detail::PopenState& s) {
  const contain& c = *s.settings.containment;
  const bool limited = c.memory_max || c.pids_max || c.cpu_max;
  std::unique_ptr<detail::Cgroup> made;
  try {
    made = detail::Cgroup::make(c.under);
  } catch (const OSError& e) {
    // A limit cannot be had without a cgroup: no falling back then; nor
    // for a name taken, which says nothing about whether cgroups work.
    if (!c.fall_back || limited || e.error_number == EEXIST) throw;
    if (!s.settings.new_session && !s.settings.process_group) s.settings.process_group = 0;
    return;
  }
  made->limit(c);  // a refusal removes the cgroup again
  s.process.cgroup = std::move(made);
}

}  // namespace

namespace {

// What the start refuses before anything is made; the program defaults to
// the first argument.
void refuse_what_cannot_start(detail::PopenState& s) {
  detail::refuse_embedded_nul(s.settings.arg_list, s.settings.exe_path, s.settings.work_dir,
                              s.settings.env_vars);
  refuse_bad_passes(s.settings.passed_fds);
  detail::refuse_callbacks_without_pipes(s);
  settle_terminal(s);
  if (s.settings.controlling_terminal != -1 && s.settings.process_group) {
    throw std::invalid_argument(
        "terminal: the child leads a session of its own, "
        "process_group cannot be given with it");
  }
  // Nothing to run: refuse before anything starts, as exec would refuse "".
  if (s.settings.arg_list.empty()) throw CalledProcessError("execve", ENOENT);
  if (s.settings.exe_path.empty()) s.settings.exe_path = s.settings.arg_list.front();
}

// The child started and recorded. A call that acts on a pid waits until
// this start has recorded its own, so that it never takes a reused pid for
// its child.
detail::StartResult start_and_record(detail::PopenState& s, detail::ChildPlan& plan) {
  detail::StartResult started;
  std::shared_lock<std::shared_mutex> gate(detail::start_gate());
  detail::reserve_registration();
  detail::start_child(plan, started);
  s.process.child_pid = started.pid;
  if (started.pid >= 0) {
    s.process.child_started = true;
    detail::register_child(s, started.pidfd);
  } else {
    detail::cancel_registration();
  }
  return started;
}

// After the start: the child's ends closed here, its group noted, and a
// report of the child's (it could not exec) raised once it is reaped.
void after_start(detail::PopenState& s, const detail::StartResult& started) {
  if (started.pid < 0) throw OSError("fork failed", started.error);
  s.streams.close_child_fds();
  if (s.leads_group()) s.process.child_pgid = started.pid;
  if (s.settings.process_group.value_or(0) > 0) s.process.child_pgid = *s.settings.process_group;
  if (started.report.step != 0) {
    detail::reap(s, true);  // the child has exited (it could not exec)
    throw CalledProcessError(step_call(started.report.step), started.report.error);
  }
}

}  // namespace

void Popen::execute_process() {
  if (!state_) throw std::logic_error("start_process: this Popen was moved from");
  detail::PopenState& s = *state_;
  // One start per Popen: a second one would run a child on descriptor
  // numbers that were closed after the first (and may name other files by
  // now), and lose the first child's status.
  if (s.process.start_attempted) {
    throw std::logic_error("start_process: this Popen has already started (or tried to start)");
  }
  s.process.start_attempted = true;
  try {
    refuse_what_cannot_start(s);
    if (s.settings.containment) contain_tree(s);
    PreparedStart prepared(s);
    // The parent's stream handles exist before the start, so nothing can
    // fail once the child runs.
    s.streams.setup_comm_channels();
    after_start(s, start_and_record(s, prepared.plan));
  } catch (CalledProcessError& e) {
    // A failed start says which command it is about.
    s.streams.cleanup_fds();
    detail::add_context(e, s);
    throw;
  } catch (...) {
    // The one way out of a failed start: nothing of this Popen stays open.
    s.streams.cleanup_fds();
    throw;
  }
}

}  // namespace subprocess
