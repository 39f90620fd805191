// Run a ChildSet inside a libuv event loop: a poll handle on the set's one
// descriptor, a timer for its next timeout, and step() at each wake-up.
// Lines arrive through callbacks; a deadline ends the child that hangs.
#include <chrono>
#include <iostream>
#include <string>

#include <uv.h>

#include <subprocess/subprocess.hpp>

namespace sp = subprocess;

namespace {

struct Loop {
  sp::ChildSet set;
  uv_poll_t poll{};
  uv_timer_t timer{};
  bool polling = false;
};

void drive(Loop& loop);

void on_ready(uv_poll_t* handle, int, int) { drive(*static_cast<Loop*>(handle->data)); }
void on_timer(uv_timer_t* handle) { drive(*static_cast<Loop*>(handle->data)); }

void drive(Loop& loop) {
  for (sp::Finished& f : loop.set.step()) {
    std::cout << "child " << f.index << (f.timed_out ? " timed out" : " finished") << ", status "
              << f.status.returncode() << '\n';
  }
  uv_timer_stop(&loop.timer);
  if (loop.set.size() == 0) {
    if (loop.polling) uv_poll_stop(&loop.poll);
    uv_close(reinterpret_cast<uv_handle_t*>(&loop.timer), nullptr);
    if (loop.polling) uv_close(reinterpret_cast<uv_handle_t*>(&loop.poll), nullptr);
    return;
  }
  int ms = loop.set.timeout_ms();
  if (!loop.polling && (ms < 0 || ms > 5)) ms = 5;  // no one descriptor here: look often
  if (ms >= 0) uv_timer_start(&loop.timer, on_timer, static_cast<uint64_t>(ms), 0);
}

}  // namespace

int main() {
  uv_loop_t* uv = uv_default_loop();
  Loop loop;
  auto print = [](const char* who) {
    return [who](std::string_view line) { std::cout << who << ": " << line; };
  };
  loop.set.add(sp::Command({"sh", "-c", "echo one; sleep 0.1; echo two"}, sp::output{sp::PIPE},
                           sp::on_output(print("quick"), true)));
  loop.set.add(sp::Command({"sh", "-c", "echo started; exec sleep 30"}, sp::output{sp::PIPE},
                           sp::on_output(print("slow"), true)),
               {}, std::chrono::milliseconds(500));

  uv_timer_init(uv, &loop.timer);
  loop.timer.data = &loop;
  if (loop.set.descriptor() != -1) {
    uv_poll_init(uv, &loop.poll, loop.set.descriptor());
    loop.poll.data = &loop;
    uv_poll_start(&loop.poll, UV_READABLE, on_ready);
    loop.polling = true;
  }
  drive(loop);
  uv_run(uv, UV_RUN_DEFAULT);
  uv_loop_close(uv);
}
