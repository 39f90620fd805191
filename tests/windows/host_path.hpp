// A path of the build host's as Windows sees it: wine maps / to Z:.
#ifndef SUBPROCESS_TESTS_WINDOWS_HOST_PATH_HPP
#define SUBPROCESS_TESTS_WINDOWS_HOST_PATH_HPP

#include <string>

inline std::string native(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

#endif
