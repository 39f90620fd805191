# A cross build has no GoogleTest for its target: it builds one from the
# sources Debian's googletest package installs (or those named here).
set(SUBPROCESS_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build the tests against")
if(NOT SUBPROCESS_GTEST_SOURCE_DIR AND CMAKE_CROSSCOMPILING AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(SUBPROCESS_GTEST_SOURCE_DIR /usr/src/googletest)
endif()
if(SUBPROCESS_GTEST_SOURCE_DIR)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SUBPROCESS_GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)  # GoogleTest 1.11 and later make them
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  set(GTest_FOUND TRUE)
else()
  find_package(GTest)
endif()
