// Side-by-side measurement: each iteration runs the library's form and the
// raw system calls' form of one job, one right after the other, so that
// drift of the machine hits both alike. Reports the mean seconds of each as
// the counters "library" and "raw", and their ratio.
#ifndef SUBPROCESS_BENCH_PAIR_HPP
#define SUBPROCESS_BENCH_PAIR_HPP

#include <chrono>

#include <benchmark/benchmark.h>

template <typename Library, typename Raw>
void run_pair(benchmark::State& state, Library&& library, Raw&& raw) {
  using Clock = std::chrono::steady_clock;
  double lib_total = 0;
  double raw_total = 0;
  bool lib_first = true;
  for (auto _ : state) {
    // Alternate which goes first, so neither always runs on a warmer cache.
    double times[2];
    for (int k = 0; k < 2; ++k) {
      bool is_lib = (k == 0) == lib_first;
      auto t0 = Clock::now();
      if (is_lib) {
        library();
      } else {
        raw();
      }
      times[is_lib ? 0 : 1] = std::chrono::duration<double>(Clock::now() - t0).count();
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
}

#endif
