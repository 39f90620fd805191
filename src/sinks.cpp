// What an exchange does with the bytes it has read, on every platform: a
// callback's stream handed over whole or split into lines, a partial line
// kept until its newline comes.
#include <cstring>

#include "exchange.hpp"

namespace subprocess::detail {

// The room doubles, and a large line grows without copying (see ByteArray).
void make_line_room(Buffer& pending, std::size_t more) {
  const std::size_t need = pending.length + more;
  if (need <= pending.bytes.size()) return;
  std::size_t cap = pending.bytes.size() * 2;
  if (cap < need) cap = need;
  if (cap < 4096) cap = 4096;
  pending.bytes.resize(cap);
}

// The partial line has grown from `from` on: every line it now completes
// goes out, straight from where it lies; what follows the last newline
// stays, moved to the front. At the end (`last`) the rest goes too.
void complete_lines(Sink& sink, std::size_t from, bool last) {
  Buffer& p = sink.pending;
  char* data = p.bytes.data();
  std::size_t at = 0;
  while (from < p.length) {
    const void* found = std::memchr(data + from, '\n', p.length - from);
    if (found == nullptr) break;
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    std::string_view line(data + at, nl + 1 - at);
    at = from = nl + 1;
    if (at == p.length) p.length = 0;  // nothing waits: the callback may throw
    sink.deliver(line);
  }
  if (at > 0 && at < p.length) {
    std::memmove(data, data + at, p.length - at);
    p.length -= at;
  }
  if (last && p.length > 0) {
    std::string_view rest(data, p.length);
    p.length = 0;
    sink.deliver(rest);
  }
}

// Hands what arrived to the sink's callback, whole or line by line; at the
// end (`last`) a partial line goes too.
void deliver_bytes(Sink& sink, std::string_view chunk, bool last) {
  if (!sink.lines) {
    if (!chunk.empty()) sink.deliver(chunk);
    return;
  }
  Buffer& p = sink.pending;
  if (p.length > 0) {
    // A partial line waits: the chunk joins it, and only the new bytes are
    // looked at for newlines, so a long line costs time in proportion to it.
    const std::size_t from = p.length;
    make_line_room(p, chunk.size());
    if (!chunk.empty()) std::memcpy(p.bytes.data() + p.length, chunk.data(), chunk.size());
    p.length += chunk.size();
    complete_lines(sink, from, last);
    return;
  }
  // Whole lines of the chunk go out uncopied; the partial one waits.
  std::size_t at = 0;
  while (at < chunk.size()) {
    const void* found = std::memchr(chunk.data() + at, '\n', chunk.size() - at);
    if (found == nullptr) break;
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    std::string_view line = chunk.substr(at, nl + 1 - at);
    at = nl + 1;
    sink.deliver(line);
  }
  std::string_view rest = chunk.substr(at);
  if (rest.empty()) return;
  if (last) {
    sink.deliver(rest);
    return;
  }
  make_line_room(p, rest.size());
  std::memcpy(p.bytes.data(), rest.data(), rest.size());
  p.length = rest.size();
}

void deliver_now(Sink& sink, std::string_view bytes) { deliver_bytes(sink, bytes, false); }

}  // namespace subprocess::detail
