// A new pseudo-terminal for a child: both sides opened close-on-exec, the
// window size set, and echo as asked. Internal to the library.
#ifndef SUBPROCESS_SRC_TERMINAL_HPP
#define SUBPROCESS_SRC_TERMINAL_HPP

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "config.h"
#include "fd.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::util {

struct Terminal {
  detail::UniqueFd master;  // the parent's side
  detail::UniqueFd slave;   // the child's side
  char end_of_input = 4;    // what ends the input when typed (VEOF, ^D)
};

// Throws OSError ("posix_openpt failed", "grantpt failed", "unlockpt failed",
// "ptsname failed", "open failed", "tcsetattr failed").
static inline Terminal open_terminal(unsigned short rows, unsigned short columns, bool echo) {
  Terminal t;
  t.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.master) throw OSError("posix_openpt failed", errno);
  // Where O_CLOEXEC is not honoured by posix_openpt, the flag is set now.
  set_clo_on_exec(t.master.get(), true);
  if (grantpt(t.master.get()) != 0) throw OSError("grantpt failed", errno);
  if (unlockpt(t.master.get()) != 0) throw OSError("unlockpt failed", errno);
  char name[128];
#if SUBPROCESS_HAVE_PTSNAME_R
  if (ptsname_r(t.master.get(), name, sizeof name) != 0) throw OSError("ptsname failed", errno);
#else
  const char* found = ptsname(t.master.get());  // the portable form (not reentrant)
  if (found == nullptr) throw OSError("ptsname failed", errno);
  std::size_t n = 0;
  for (; found[n] != '\0' && n + 1 < sizeof name; ++n) name[n] = found[n];
  name[n] = '\0';
#endif
  t.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.slave) throw OSError("open failed", errno);
  termios mode{};
  if (tcgetattr(t.slave.get(), &mode) == 0) {
    t.end_of_input = static_cast<char>(mode.c_cc[VEOF]);
    if (!echo) {
      mode.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
      if (tcsetattr(t.slave.get(), TCSANOW, &mode) != 0) throw OSError("tcsetattr failed", errno);
    }
  }
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  ioctl(t.master.get(), TIOCSWINSZ, &size);
  return t;
}

// The terminal's new window size (the child's foreground group gets
// SIGWINCH). False with errno when it is refused.
static inline bool resize_terminal(int master, unsigned short rows, unsigned short columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  return ioctl(master, TIOCSWINSZ, &size) == 0;
}

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_TERMINAL_HPP
