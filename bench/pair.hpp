// Side-by-side measurement: each iteration runs the library's form and the
// raw system calls' form of one job, one right after the other, so that
// drift of the machine hits both alike. Reports the mean seconds of each as
// the counters "library" and "raw", and their ratio; and the CPU seconds the
// parent (every thread of it, none of its children) spent on each, as
// "library_cpu" and "raw_cpu".
#ifndef SUBPROCESS_BENCH_PAIR_HPP
#define SUBPROCESS_BENCH_PAIR_HPP

#include <chrono>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

// The CPU seconds this process has spent so far, user and system.
inline double parent_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

template <typename Library, typename Raw>
void run_pair(benchmark::State& state, Library&& library, Raw&& raw) {
  using Clock = std::chrono::steady_clock;
  double lib_total = 0;
  double raw_total = 0;
  double cpu[2] = {0, 0};
  bool lib_first = true;
  for (auto _ : state) {
    // Alternate which goes first, so neither always runs on a warmer cache.
    double times[2];
    for (int k = 0; k < 2; ++k) {
      bool is_lib = (k == 0) == lib_first;
      double c0 = parent_cpu_seconds();
      auto t0 = Clock::now();
      if (is_lib) {
        library();
      } else {
        raw();
      }
      times[is_lib ? 0 : 1] = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu[is_lib ? 0 : 1] += parent_cpu_seconds() - c0;
    }
    lib_first = !lib_first;
    lib_total += times[0];
    raw_total += times[1];
    state.SetIterationTime(times[0] + times[1]);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["library"] = lib_total / n;
  state.counters["raw"] = raw_total / n;
  state.counters["ratio"] = raw_total > 0 ? lib_total / raw_total : 0;
  state.counters["library_cpu"] = cpu[0] / n;
  state.counters["raw_cpu"] = cpu[1] / n;
}

#endif
