// The signal numbers the library names. Windows' C runtime has SIGTERM and
// a few others; the rest get POSIX's numbers, so that the engine compiles.
// No child is ever ended by a signal here: TerminateProcess ends it.
#ifndef SUBPROCESS_SRC_SIGNALS_HPP
#define SUBPROCESS_SRC_SIGNALS_HPP

#include <csignal>

#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGTRAP
#define SIGTRAP 5
#endif
#ifndef SIGBUS
#define SIGBUS 7
#endif
#ifndef SIGUSR1
#define SIGUSR1 10
#endif
#ifndef SIGUSR2
#define SIGUSR2 12
#endif
#ifndef SIGPIPE
#define SIGPIPE 13
#endif
#ifndef SIGALRM
#define SIGALRM 14
#endif

#endif  // SUBPROCESS_SRC_SIGNALS_HPP
