// Work over the lines of a plane, cut into bands, one thread per band.
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

#include "cpus.h"

// As many bands as the process may use CPUs, but none of fewer than
// `least` lines: small planes are not worth a thread per band.
inline int band_count(int lines, int least) { return std::clamp(lines / std::max(1, least), 1, usable_cpus()); }

// Calls work(band, first_line, end_line) for each of `bands` bands of
// [0, lines), the first band on the calling thread.
template <typename Work>
void for_line_bands(int lines, int bands, const Work &work) {
  auto run = [&](int band) {
    work(band, static_cast<int>(static_cast<long long>(lines) * band / bands),
         static_cast<int>(static_cast<long long>(lines) * (band + 1) / bands));
  };
  std::vector<std::thread> pool;
  for (int band = 1; band < bands; ++band) pool.emplace_back(run, band);
  run(0);
  for (std::thread &t : pool) t.join();
}
