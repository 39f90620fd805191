cmake_minimum_required(VERSION 3.25)
# Fails when the code that runs between fork and exec calls anything but the
# async-signal-safe functions it is meant to use (no allocation, no stdio, no
# locks, no exception machinery). OBJECTS is the library's object list.
set(allowed __errno_location __error _exit chdir close close_range dup dup2 execve fcntl
    setpgid setsid sigaction sigemptyset sigprocmask write __stack_chk_fail __stack_chk_guard
    # The child's attributes: umask, getppid and kill are async-signal-safe;
    # setrlimit, setpriority and prctl, and syscall for the credentials
    # where the child shares the parent's memory, are plain system-call
    # wrappers that take no lock and allocate nothing. A forked child (one
    # thread) uses the C library's setgroups, setgid and setuid.
    umask getppid getpid kill setrlimit setrlimit64 setpriority prctl syscall setgroups setgid setuid
    # The controlling terminal (TIOCSCTTY): one ioctl, a system-call wrapper.
    ioctl
    # Linker-made symbols of position-independent code on i386: not calls.
    _GLOBAL_OFFSET_TABLE_ __x86.get_pc_thunk.ax __x86.get_pc_thunk.bx __x86.get_pc_thunk.cx
    __x86.get_pc_thunk.dx __x86.get_pc_thunk.si __x86.get_pc_thunk.di __stack_chk_fail_local)
foreach(obj IN LISTS OBJECTS)
  if(obj MATCHES "child\\.cpp\\.o$")
    set(child ${obj})
  endif()
endforeach()
if(NOT child)
  message(FATAL_ERROR "no object for child.cpp among ${OBJECTS}")
endif()
execute_process(COMMAND ${NM} -u ${child} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${child}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^U +" "" symbol "${line}")
  string(REGEX REPLACE "^_" "" plain "${symbol}")  # Mach-O adds a leading underscore
  if(NOT symbol IN_LIST allowed AND NOT plain IN_LIST allowed)
    list(APPEND bad ${symbol})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "the child-side code calls: ${bad}")
endif()
message(STATUS "child-side code calls only async-signal-safe functions")
