// The stream set: which descriptors a child's standard streams use, who still
// has to close each, and the parent's stream handles.
#include <cerrno>

#include <unistd.h>

#include "subprocess/subprocess.hpp"
#include "util.hpp"

namespace subprocess::detail {

namespace {

using Field = int Streams::*;

// One ownership bit per field, in this order.
constexpr Field kFields[] = {&Streams::stdin_write_fd,  &Streams::stdin_read_fd,
                             &Streams::stdout_write_fd, &Streams::stdout_read_fd,
                             &Streams::stderr_write_fd, &Streams::stderr_read_fd};

unsigned bit_of(Field field) noexcept {
  for (unsigned i = 0; i < 6; ++i) {
    if (kFields[i] == field) return 1U << i;
  }
  return 0;
}

}  // namespace

Streams::~Streams() {
  error_file.reset();
  output_file.reset();
  release_input();
  // Descriptors that never reached a child or a stream handle (the child was
  // never started).
  cleanup_fds();
}

void Streams::set_fd(Field field, int fd) noexcept {
  int old = this->*field;
  bool old_owned = (owned_ & bit_of(field)) != 0;
  this->*field = fd;
  owned_ |= bit_of(field);
  if (!old_owned || old == -1 || old == fd) return;
  // The replaced number stays open while another end still holds it (standard
  // error following standard output shares its descriptor).
  for (Field f : kFields) {
    if (f != field && (owned_ & bit_of(f)) != 0 && this->*f == old) return;
  }
  close(old);
}

// Closes the descriptor of `field` if this set still owns it, and forgets
// every other field that holds the same number, so that no number is closed
// twice (one that another thread may have reused in between).
void Streams::close_fd(Field field) noexcept {
  unsigned bit = bit_of(field);
  if ((owned_ & bit) == 0) return;
  int fd = this->*field;
  for (Field f : kFields) {
    if (this->*f == fd) owned_ &= ~bit_of(f);
  }
  owned_ &= ~bit;
  if (fd != -1) close(fd);
}

void Streams::setup_comm_channels() {
  struct End {
    Field field;
    const char* mode;
    std::shared_ptr<FILE> Streams::*handle;
  };
  const End ends[] = {{&Streams::stdin_write_fd, "wb", &Streams::input_file},
                      {&Streams::stdout_read_fd, "rb", &Streams::output_file},
                      {&Streams::stderr_read_fd, "rb", &Streams::error_file}};
  for (const End& end : ends) {
    unsigned bit = bit_of(end.field);
    if ((owned_ & bit) == 0 || this->*end.field == -1) continue;
    FILE* fp = fdopen(this->*end.field, end.mode);
    if (fp == nullptr) throw OSError("fdopen failed", errno);
    (this->*end.handle).reset(fp, fclose);
    owned_ &= ~bit;  // the stream closes it now
    if (buf_size <= 1) {
      setvbuf(fp, nullptr, _IONBF, BUFSIZ);
    } else {
      setvbuf(fp, nullptr, _IOFBF, static_cast<std::size_t>(buf_size));
    }
  }
}

void Streams::close_child_fds() noexcept {
  close_fd(&Streams::stdout_write_fd);
  close_fd(&Streams::stdin_read_fd);
  close_fd(&Streams::stderr_write_fd);
}

void Streams::cleanup_fds() noexcept {
  release_input();
  output_file.reset();
  error_file.reset();
  for (Field f : kFields) close_fd(f);
}

void Streams::release_input() noexcept {
  if (!input_file) return;
  // Closing flushes what is still buffered; a child that is gone must not
  // kill us with SIGPIPE.
  util::SigpipeGuard guard;
  input_file.reset();
}

}  // namespace subprocess::detail
