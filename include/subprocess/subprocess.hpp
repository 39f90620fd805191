// subprocess: start child programs on POSIX systems and talk to them.
//
// A `Popen` starts one child. Its standard input, output and error are wired
// by typed options (`input`, `output`, `error`), the program is configured by
// `executable`, `cwd`, `environment`, `close_fds`, `bufsize` and
// `defer_spawn`, and `communicate` feeds the input, captures output and error
// and reaps the child. `check_output` runs a command string and returns what
// it wrote on standard output. `wait` and `communicate` take deadlines
// (`TimeoutExpired`), `send_signal`/`terminate`/`kill` reach only this
// Popen's unreaped child, and `exit_status` tells how it ended. A `Pipeline`
// joins children end to end; a `ChildSet` or a `Pool` drives many from one
// thread.
//
// Errors: a failed system call raises `OSError` ("<call> failed : <system
// description>"); a child that cannot be started raises `CalledProcessError`
// whose message is the child's own report ("execve failed : No such file or
// directory", "chdir failed : ..."), so the cause of a failed start is never
// guessed from an exit status.
//
// Threads and fork: the child runs only async-signal-safe code between the
// fork and the exec (everything it needs is prepared before), so children can
// be started from a program with many threads. Every descriptor the library
// makes is close-on-exec, so a child started on another thread never inherits
// it. A `Popen` is driven from one thread at a time.
//
// Signals: the library never changes a signal disposition. Writing to a child
// that exited without reading its input cannot kill the caller with SIGPIPE:
// the write blocks the signal on the writing thread and reports a short write.
//
// Zombies: a `Popen` destroyed before its child was waited for (`wait`,
// `poll` seeing the exit, or `communicate`) neither waits for nor signals the
// child; it stays a zombie until the program reaps it or ends.
//
// This header includes the whole library. Its parts, in the order a
// newcomer reads them:
//   subprocess/command.hpp   run and Command: the common job in one call
//   subprocess/popen.hpp     Popen and check_output: one child
//   subprocess/options.hpp   the options a Popen takes (IOTYPE, input, output, ...)
//   subprocess/status.hpp    how a child ended (ExitStatus), deadlines
//   subprocess/errors.hpp    OSError, CalledProcessError, TimeoutExpired
//   subprocess/pipeline.hpp  Pipeline and check_pipeline: children end to end
//   subprocess/many.hpp      ChildSet and Pool: many children from one thread
//   subprocess/buffer.hpp    Buffer and ByteArray: the bytes a child wrote
//   subprocess/version.hpp   SUBPROCESS_VERSION_MAJOR, _MINOR, _PATCH
//
// Windows: the same, with the options that have a meaning there; the
// reference's Platforms section says per name what each does.
#ifndef SUBPROCESS_SUBPROCESS_HPP
#define SUBPROCESS_SUBPROCESS_HPP

#include "subprocess/command.hpp"
#include "subprocess/many.hpp"
#include "subprocess/pipeline.hpp"
#include "subprocess/popen.hpp"
#include "subprocess/version.hpp"

#endif  // SUBPROCESS_SUBPROCESS_HPP
