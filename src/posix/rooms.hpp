// Rooms of one size for large captures, carved out of a few large mappings
// that the process makes once and keeps. Taking a room and giving it back
// change no mapping, so the threads that fault pages in (every read into a
// fresh page of a capture) never wait behind another thread's mmap or
// munmap: the kernel takes the address space's lock for reading on each
// such fault, and a writer queued for that lock holds every reader up.
// Internal to the library.
#ifndef SUBPROCESS_SRC_ROOMS_HPP
#define SUBPROCESS_SRC_ROOMS_HPP

#include <cstddef>

namespace subprocess::util {

// The size of every room: the room a set gives a large writer's capture.
constexpr std::size_t kRoom = std::size_t{1} << 20;

// A room of kRoom bytes, every one zero; nullptr when none can be had
// (every region in use, or the system refused one): the caller maps
// memory of its own then. Never blocks on another thread.
char* take_room() noexcept;

// Whether `p` lies in one of the rooms' regions.
bool is_room(const char* p) noexcept;

// Gives back the room `room` starts, whose bytes past its first `used` are
// all zero: its pages are freed at once, and it is all zero when it is
// next taken. False, and nothing done, where `room` is no room.
bool give_back_room(char* room, std::size_t used) noexcept;

}  // namespace subprocess::util

#endif  // SUBPROCESS_SRC_ROOMS_HPP
