// Work over the lines of a plane, cut into bands, one thread per band.
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

// As many bands as the hardware has threads, but none of fewer than
// `least` lines: small planes are not worth a thread per band.
inline int band_count(int lines, int least) {
  const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return std::clamp(lines / std::max(1, least), 1, threads);
}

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
