// Give a child one of your descriptors at a number of your choice (here a
// pipe's write end as its descriptor 3); it survives close_fds{true}, and
// you keep your own.
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <subprocess/subprocess.hpp>

int main() {
  namespace sp = subprocess;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // (pipe2 does both at once where there is one)
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  sp::Popen p({"sh", "-c", "echo through descriptor 3 >&3"}, sp::close_fds{true},
              sp::pass_fd{3, fds[1]});
  p.wait();
  close(fds[1]);  // still ours: the library never closes it
  char buf[128];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  std::cout << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}
