// The stream set: which descriptors a child's standard streams use, and the
// parent's stream handles.
#include "streams.hpp"

#include <cerrno>

#include "exchange.hpp"
#include "fd.hpp"
#include "io.hpp"
#include "sigpipe.hpp"
#include "subprocess/subprocess.hpp"

namespace subprocess::detail {

void Streams::adopt(UniqueFd& end, int fd) {
  UniqueFd taken(fd);
  if (&end == &child_.stdout_write_fd && stderr_follows_stdout_) {
    // Standard error keeps the descriptor it followed.
    child_.stderr_write_fd = std::move(child_.stdout_write_fd);
    stderr_follows_stdout_ = false;
  }
  if (&end == &child_.stderr_write_fd) stderr_follows_stdout_ = false;
  if (end.get() == fd) {
    (void)taken.release();  // the same descriptor again: already owned
    return;
  }
  const UniqueFd* all[] = {&child_.stdin_read_fd,   &child_.stdout_write_fd,
                           &child_.stderr_write_fd, &parent_.stdin_write_fd,
                           &parent_.stdout_read_fd, &parent_.stderr_read_fd};
  for (const UniqueFd* other : all) {
    if (other != &end && other->get() == fd) {
      (void)taken.release();  // owned by the other end
      taken.reset(util::dup_cloexec(fd));
      if (!taken) throw OSError("fcntl failed", errno);
      break;
    }
  }
  end = std::move(taken);
}

bool Streams::follow_output() noexcept {
  if (!child_.stdout_write_fd) return false;
  child_.stderr_write_fd.close();
  stderr_follows_stdout_ = true;
  return true;
}

void Streams::send_output_to(int fd) noexcept {
  child_.stdout_write_fd.reset(fd);
  parent_.stdout_read_fd.close();
}

void Streams::setup_comm_channels() {
  struct End {
    UniqueFd& fd;
    const char* mode;
    File& handle;
  };
  End ends[] = {{parent_.stdin_write_fd, "wb", input_file_},
                {parent_.stdout_read_fd, "rb", output_file_},
                {parent_.stderr_read_fd, "rb", error_file_}};
  for (std::size_t i = 0; i < 3; ++i) {
    End& end = ends[i];
    if (!end.fd) continue;
    FILE* fp = fdopen(end.fd.get(), end.mode);
    if (fp == nullptr) throw OSError("fdopen failed", errno);
    (void)end.fd.release();  // the stream closes it now
    end.handle.reset(fp);
    if (buf_size <= 1 || (i > 0 && !util::kBufferedReads)) {
      setvbuf(fp, nullptr, _IONBF, BUFSIZ);
    } else {
      // A buffer of our own: given none, some C libraries pick their own
      // size whatever the call asks for.
      const auto size = static_cast<std::size_t>(buf_size);
      buffers_[i].reset(new char[size]);  // NOLINT(cppcoreguidelines-owning-memory)
      setvbuf(fp, buffers_[i].get(), _IOFBF, size);
    }
  }
}

void Streams::cleanup_fds() noexcept {
  write_held(false);
  release_input();
  close_output();
  close_error();
  close_child_fds();
  parent_ = ParentEnds{};
}

void Streams::write_held(bool wait) noexcept {
  if (input_held.empty()) return;
  if (input_file_) {
    util::SigpipeGuard guard;
    const int fd = fileno(input_file_.get());
    if (!wait) {
      // Only what the pipe takes at once: the end is near (the stream closes
      // next), and a child that does not read must not hold the caller.
      make_nonblocking(fd);
    }
    // A child that stopped reading, or no room and no waiting, ends it short.
    util::write_waiting(fd, input_held.data(), input_held.size(), wait);
  }
  input_held.clear();
}

void Streams::release_input() noexcept {
  write_held(true);
  if (!input_file_) return;
  // Closing flushes what is still buffered; a child that is gone must not
  // kill us with SIGPIPE.
  util::SigpipeGuard guard;
  if (input_is_terminal && !end_of_input_typed) {
    // Closing our side ends nothing for the child (the output keeps the
    // terminal open): its end is typed instead, twice, so that a partial
    // line is ended first. Only as far as the terminal takes it at once: a
    // child that does not read (or waits for its output to be read) must
    // not hold the caller, as a pipe's close never does.
    fflush(input_file_.get());
    const char end[2] = {end_of_input, end_of_input};
    make_nonblocking(fileno(input_file_.get()));
    util::write_waiting(fileno(input_file_.get()), end, sizeof end, false);
  }
  input_file_.reset();
}

}  // namespace subprocess::detail
