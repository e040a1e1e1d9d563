#pragma once
// Timing shared by the benchmarks: the best of several runs, in milliseconds.
#include <chrono>

namespace bench {

template <typename Fn>
double BestMs(int iterations, Fn fn) {
  double best = 1e30;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace bench
