#include "rank_lines.h"

#include <algorithm>

LineRange rank_lines(int lines, int ranks, int rank, int granule) {
  const int runs = (lines + granule - 1) / granule;
  const int base = runs / ranks;
  const int longer = runs % ranks;  // the first `longer` ranks take one run more
  auto start = [&](int r) { return std::min(lines, (r * base + (r < longer ? r : longer)) * granule); };
  return {start(rank), start(rank + 1)};
}
