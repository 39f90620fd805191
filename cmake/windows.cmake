# The Windows platform (src/windows/): a child started with CreateProcessW
# from an argument vector (quoted for the C runtime, or for cmd.exe where
# the program is a batch file), only listed handles inherited, overlapped
# pipes, the environment block and folder in UTF-16, exit codes in full,
# and every child in a job that ends and waits for its whole tree.
#
# The library's engine runs over it: Popen, run and check_output with
# their exchange, Pipeline, and ChildSet and Pool on one completion port.
add_library(subprocess_windows STATIC
  src/windows/command_line.cpp
  src/windows/environment.cpp
  src/windows/named_pipe.cpp
  src/windows/create_process.cpp
  src/windows/process_waits.cpp
  src/windows/unicode.cpp)
target_include_directories(subprocess_windows PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/windows>)
target_compile_features(subprocess_windows PUBLIC cxx_std_17)
# UTF-16 entry points throughout, Windows 10's API.
target_compile_definitions(subprocess_windows PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                                                     NOMINMAX _WIN32_WINNT=0x0A00)
set(SUBPROCESS_WARNINGS -Wall -Wextra -Wpedantic)
if(SUBPROCESS_WERROR)
  list(APPEND SUBPROCESS_WARNINGS -Werror)
endif()
target_compile_options(subprocess_windows PRIVATE ${SUBPROCESS_WARNINGS})

# The library itself: the engine (written once) over this layer. None of
# POSIX's fast paths exist here.
foreach(fast_path PIPE2 CLOSE_RANGE CLONE_VFORK CLONE3_X86_64 MREMAP SETPIPE_SZ PIDFD
                  SOCK_CLOEXEC PPOLL EPOLL FPENDING POPULATE_WRITE PDEATHSIG WAIT4 CGROUPS
                  PTHREAD_SETNAME PTSNAME_R GETGROUPLIST)
  set(SUBPROCESS_HAVE_${fast_path} 0)
endforeach()
configure_file(cmake/config.h.in ${PROJECT_BINARY_DIR}/generated/config.h)
include(${PROJECT_SOURCE_DIR}/cmake/engine.cmake)
add_library(subprocess STATIC
  ${SUBPROCESS_ENGINE_SOURCES}
  src/windows/child_set.cpp
  src/windows/engine_io.cpp
  src/windows/popen_start.cpp
  src/windows/process_calls.cpp
  src/windows/pump.cpp
  src/windows/start_threads.cpp
  src/windows/transfers.cpp)
add_library(subprocess::subprocess ALIAS subprocess)
target_include_directories(subprocess
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/windows
          ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(subprocess PRIVATE subprocess_windows)
target_compile_features(subprocess PUBLIC cxx_std_17)
target_compile_options(subprocess PRIVATE ${SUBPROCESS_WARNINGS})

if(SUBPROCESS_BUILD_TESTS)
  add_subdirectory(tests/windows)
endif()

# The layer against the raw calls (bench/windows/), run by hand:
#   .ci/with_wine wine build/windows/bench_windows.exe build/windows/tests/windows/win_probe.exe
if(SUBPROCESS_BUILD_TESTS)
  add_executable(bench_windows bench/windows/bench_windows.cpp)
  target_link_libraries(bench_windows PRIVATE subprocess subprocess_windows)
  target_compile_options(bench_windows PRIVATE ${SUBPROCESS_WARNINGS})
endif()

# Installed as on POSIX: the headers, the two static libraries and the
# CMake package, so that find_package(subprocess) works in a Windows build.
if(SUBPROCESS_INSTALL)
  include(GNUInstallDirs)
  include(CMakePackageConfigHelpers)
  set(SUBPROCESS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/subprocess)
  set_target_properties(subprocess PROPERTIES EXPORT_NAME subprocess)
  target_include_directories(subprocess PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS subprocess subprocess_windows EXPORT subprocessTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT subprocessTargets NAMESPACE subprocess:: DESTINATION ${SUBPROCESS_CMAKE_DIR})
  configure_package_config_file(cmake/subprocessConfig.cmake.in
    ${PROJECT_BINARY_DIR}/subprocessConfig.cmake INSTALL_DESTINATION ${SUBPROCESS_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/subprocessConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/subprocessConfig.cmake
                ${PROJECT_BINARY_DIR}/subprocessConfigVersion.cmake
          DESTINATION ${SUBPROCESS_CMAKE_DIR})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/subprocess)
endif()
