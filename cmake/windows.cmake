# The Windows platform (src/windows/): a child started with CreateProcessW
# from an argument vector (quoted for the C runtime, or for cmd.exe where
# the program is a batch file), only listed handles inherited, overlapped
# pipes, the environment block and folder in UTF-16, exit codes in full,
# and every child in a job that ends and waits for its whole tree.
#
# What it serves next: the engine (Popen, the exchange, ChildSet) still
# reads and writes descriptors, and comes behind this layer once its I/O is
# a platform interface; until then a Windows build makes this layer and its
# tests, not the library.
add_library(subprocess_windows STATIC
  src/windows/command_line.cpp
  src/windows/environment.cpp
  src/windows/exchange.cpp
  src/windows/group.cpp
  src/windows/pipe.cpp
  src/windows/start.cpp
  src/windows/unicode.cpp
  src/windows/wait.cpp)
target_include_directories(subprocess_windows PUBLIC ${PROJECT_SOURCE_DIR}/src/windows)
target_compile_features(subprocess_windows PUBLIC cxx_std_17)
# UTF-16 entry points throughout, Windows 10's API.
target_compile_definitions(subprocess_windows PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                                                     NOMINMAX _WIN32_WINNT=0x0A00)
set(SUBPROCESS_WARNINGS -Wall -Wextra -Wpedantic)
if(SUBPROCESS_WERROR)
  list(APPEND SUBPROCESS_WARNINGS -Werror)
endif()
target_compile_options(subprocess_windows PRIVATE ${SUBPROCESS_WARNINGS})

if(SUBPROCESS_BUILD_TESTS)
  add_subdirectory(tests/windows)
endif()

# The layer against the raw calls (bench/windows/), run by hand:
#   .ci/with_wine wine build/windows/bench_windows.exe build/windows/tests/windows/win_probe.exe
if(SUBPROCESS_BUILD_TESTS)
  add_executable(bench_windows bench/windows/bench_windows.cpp)
  target_link_libraries(bench_windows PRIVATE subprocess_windows)
  target_compile_options(bench_windows PRIVATE ${SUBPROCESS_WARNINGS})
endif()
