# The engine: the files of src/ that every platform builds alike. Each
# platform adds its own folder's sources (posix: CMakeLists.txt; windows:
# cmake/windows.cmake) and puts that folder on the include path.
set(SUBPROCESS_ENGINE_SOURCES
  src/byte_array.cpp
  src/child_set_core.cpp
  src/command.cpp
  src/communication.cpp
  src/errors.cpp
  src/options.cpp
  src/pipeline.cpp
  src/pool.cpp
  src/popen.cpp
  src/sinks.cpp
  src/split.cpp
  src/start_checks.cpp
  src/stop.cpp
  src/streams.cpp)
