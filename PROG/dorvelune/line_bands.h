// Work over the lines of a plane, cut into bands, one thread per band.
#pragma once

#include <algorithm>
#include <functional>

#include "cpus.h"

// As many bands as the process may use CPUs, but none of fewer than
// `least` lines: small planes are not worth a thread per band.
inline int band_count(int lines, int least) { return std::clamp(lines / std::max(1, least), 1, usable_cpus()); }

// Calls work(band) for each band from 0 to bands - 1 at once, each on a
// thread of its own, band 0 on the calling thread; returns when all are
// done. The other threads are kept from one call to the next (a child that
// is forked and not executed has none of them, and must run no pass).
// `work` must not throw.
void run_bands(int bands, const std::function<void(int)> &work);

// Calls work(band, first_line, end_line) for each of `bands` bands of
// [0, lines), the first band on the calling thread.
template <typename Work>
void for_line_bands(int lines, int bands, const Work &work) {
  run_bands(bands, [&](int band) {
    work(band, static_cast<int>(static_cast<long long>(lines) * band / bands),
         static_cast<int>(static_cast<long long>(lines) * (band + 1) / bands));
  });
}
