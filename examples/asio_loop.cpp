// Run a ChildSet inside a standalone Asio event loop: the set's one
// descriptor is watched for readiness, its next timeout is a timer, and each
// wake-up calls step(). Lines arrive through callbacks; a deadline ends the
// child that hangs.
#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <asio.hpp>
#include <subprocess/subprocess.hpp>

namespace sp = subprocess;

int main() {
  asio::io_context io;
  sp::ChildSet set;
  auto print = [](const char* who) {
    return [who](std::string_view line) { std::cout << who << ": " << line; };
  };
  set.add(sp::Command({"sh", "-c", "echo one; sleep 0.1; echo two"}, sp::output{sp::PIPE},
                      sp::on_output(print("quick"), true)));
  set.add(sp::Command({"sh", "-c", "echo started; exec sleep 30"}, sp::output{sp::PIPE},
                      sp::on_output(print("slow"), true)),
          {}, std::chrono::milliseconds(500));

  // Asio closes what it watches: it gets a descriptor of its own for the
  // set's (where the system has none, the timer alone drives the set).
  const int fd = set.descriptor();
  asio::posix::stream_descriptor ready(io);
  if (fd != -1) ready.assign(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  asio::steady_timer timer(io);

  std::function<void()> arm = [&] {
    for (sp::Finished& f : set.step()) {
      std::cout << "child " << f.index << (f.timed_out ? " timed out" : " finished") << ", status "
                << f.status.returncode() << '\n';
    }
    if (set.size() == 0) {
      io.stop();
      return;
    }
    int ms = set.timeout_ms();
    if (fd == -1 && (ms < 0 || ms > 5)) ms = 5;
    timer.cancel();
    if (ms >= 0) {
      timer.expires_after(std::chrono::milliseconds(ms));
      timer.async_wait([&](const asio::error_code& e) {
        if (!e) arm();
      });
    }
    if (fd != -1) {
      ready.cancel();
      ready.async_wait(asio::posix::stream_descriptor::wait_read, [&](const asio::error_code& e) {
        if (!e) arm();
      });
    }
  };
  arm();
  io.run();
}
