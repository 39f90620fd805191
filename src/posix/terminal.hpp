// A new pseudo-terminal for a child: both sides opened close-on-exec, the
// window size set, and echo as asked. Internal to the library.
#ifndef SUBPROCESS_SRC_TERMINAL_HPP
#define SUBPROCESS_SRC_TERMINAL_HPP

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
// "ptsname failed", "open failed", "tcsetattr failed", "ioctl(TIOCSWINSZ)
// failed").
static inline Terminal open_terminal(unsigned short rows, unsigned short columns, bool echo,
                                     bool raw = false) {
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
    if (raw) {
      // Bytes as they are: no signals from ^C, ^\ or ^Z, no line editing
      // and no end of input from ^D, no echo, no CR/LF translation either
      // way (what cfmakeraw sets, which POSIX does not have).
      mode.c_iflag &= static_cast<tcflag_t>(
          ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF));
      mode.c_oflag &= static_cast<tcflag_t>(~OPOST);
      mode.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
      mode.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB));
      mode.c_cflag |= CS8;
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
    } else if (!echo) {
      mode.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    }
    if ((raw || !echo) && tcsetattr(t.slave.get(), TCSANOW, &mode) != 0) {
      throw OSError("tcsetattr failed", errno);
    }
  }
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  if (ioctl(t.master.get(), TIOCSWINSZ, &size) != 0)
    throw OSError("ioctl(TIOCSWINSZ) failed", errno);
  return t;
}

// The device number of a terminal's child side (0 when `fd` is none).
static inline std::uint64_t terminal_device(int fd) noexcept {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_rdev);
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
