// The raw forms' start, shared by the benchmarks: posix_spawnp of `args`
// with the given descriptors as its standard input, output and error (-1:
// the parent's own).
#ifndef SUBPROCESS_BENCH_SPAWN_HPP
#define SUBPROCESS_BENCH_SPAWN_HPP

#include <string>
#include <vector>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

inline pid_t spawn_wired(std::vector<std::string> args, int in_fd, int out_fd, int err_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd != -1) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd != -1) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd != -1) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  pid_t pid = 0;
  posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

#endif
