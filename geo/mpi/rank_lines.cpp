#include "rank_lines.h"

LineRange rank_lines(int lines, int ranks, int rank) {
  const int base = lines / ranks;
  const int longer = lines % ranks;  // the first `longer` ranks take one line more
  auto start = [&](int r) { return r * base + (r < longer ? r : longer); };
  return {start(rank), start(rank + 1)};
}
