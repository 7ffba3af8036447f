#include "rank_lines.h"

#include <algorithm>

LineRange rank_lines(int lines, int ranks, int rank, int granule) {
  // In 64 bits: the lines rounded up to whole runs may pass INT_MAX.
  const long long runs = (static_cast<long long>(lines) + granule - 1) / granule;
  const long long base = runs / ranks;
  const long long longer = runs % ranks;  // the first `longer` ranks take one run more
  auto start = [&](int r) {
    return static_cast<int>(std::min<long long>(lines, (r * base + std::min<long long>(r, longer)) * granule));
  };
  return {start(rank), start(rank + 1)};
}
