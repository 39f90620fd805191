// Reaping a child (blocking, at once, or by a deadline), decoding how it
// ended, and signalling it or its group: through its pidfd where the system
// has them and allows them, else by pid, and then only while the pid is
// still a child of ours that no other start of the library was given.
// Internal to the library.
#ifndef SUBPROCESS_SRC_WAIT_HPP
#define SUBPROCESS_SRC_WAIT_HPP

#include <cerrno>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "signals.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess {

namespace detail {

struct PopenState;

using Clock = std::chrono::steady_clock;

// How a child ended, from a waitpid status word; nullopt for a stop (a
// tracer's trap, a job-control stop), which is not an end.
std::optional<ExitStatus> status_from_word(int status) noexcept;

// Held (shared) across a start and the record of its pid, so that a call
// that acts on a pid (which takes it exclusively) never runs between a
// start that was given a reused pid and the record that tells so.
std::shared_mutex& start_gate() noexcept;

// Around the library's own fork (made with the start gate held): the
// handlers that guard the caller's forks let it by.
void forking_a_child(bool yes) noexcept;

// Before a start: room in the list of live children for one more, so that
// recording the child once it runs allocates nothing. Throws std::bad_alloc
// (nothing started then). A start that made no child gives it back.
void reserve_registration();
void cancel_registration() noexcept;

// Right after a start, with the start gate held: records the child's pid as
// the library's (an earlier Popen of ours still listed with that pid lost
// its child to somebody else's reap: it is marked so) and keeps its pidfd
// (`given` when the start made one, else one opened now where the system
// can). A child already reaped by somebody else is recorded so.
void register_child(PopenState& s, int given) noexcept;

// Closes the child's pidfd where one can be opened again later and known
// for this child's (each process's pidfd has an inode of its own: Linux
// 6.9 and later), so that a child whose pipes are read holds no other
// descriptor. The next reap or signal opens it again; one whose inode is
// another's means the child was reaped by somebody else and its pid given
// to another process: it is recorded so, and nothing reaches that process.
// Until then exit_fd() is -1.
void set_pidfd_aside(PopenState& s) noexcept;

// The pid is no longer this Popen's to act on (reaped, or the Popen gone).
void forget_child(PopenState& s) noexcept;

// Reaps the child if it has ended (block: waits until it has). True when it
// is reaped now or was before; the status is recorded in `s`. A stop is not
// an end: a blocking reap waits on. Throws OSError "waitpid failed".
bool reap(PopenState& s, bool block);

// Reaps the child, waiting until `deadline` at most: false when it still
// runs then. Throws OSError "waitpid failed".
bool reap_by(PopenState& s, Clock::time_point deadline);

// The descriptor that becomes readable when the child ends (its pidfd), or
// -1 where there is none.
int exit_fd(const PopenState& s) noexcept;

// Signals the child, or the group this Popen put it in (led or joined),
// while it is ours and not reaped: false when there is no such child (or
// group). Throws OSError "kill failed".
bool signal_child(PopenState& s, int sig);
bool signal_group(PopenState& s, int sig);

// What a deadline or a clean-up sends: to every process of the child's
// cgroup and the cgroups nested in it when it is contained, and to the
// child itself when it is not among them (it moved out); else to the group
// when the child leads one (never to a group it only joined), also once
// the child is reaped while the group has members, and to the child itself
// when that reached nobody; SIGKILL always reaches the child itself too,
// so a leader that left its group is not missed. True when a process got
// it. Throws OSError "kill failed".
bool signal_tree(PopenState& s, int sig);

// Whether the child's tree may still have a process: the child is not
// reaped, its cgroup is populated when it is contained, or the group it
// led still has a member.
bool tree_running(const PopenState& s) noexcept;

// Waits until the child has ended and (when contained) its cgroup is
// empty, until `deadline` at most: false when the tree still runs then.
// The child is reaped and an empty cgroup removed. Throws OSError
// "waitpid failed".
bool wait_tree(PopenState& s, std::optional<Clock::time_point> deadline);

// As wait_tree, and for a child not contained that led a group, until the
// group has no member left.
bool settle_tree(PopenState& s, std::optional<Clock::time_point> deadline);

// What a contained tree used (its cgroup's figures).
TreeUsage tree_usage(const PopenState& s);

// The clean-up path: the child's streams are released, then it is killed
// (as signal_tree sends SIGKILL) and reaped unless that happened already.
// Nothing is thrown: the caller's own error or destruction goes on.
void end_and_reap(PopenState& s) noexcept;

}  // namespace detail

}  // namespace subprocess

#endif  // SUBPROCESS_SRC_WAIT_HPP
