/*
 * Sorts window sizes into copy, smooth or refuse, and does the plain cell work around the
 * smoothing: copying whole lines across the pool's shares, and widening or range-checking 16-bit
 * cells.
 */
#include "rules.h"

#include <cstring>

#include "pool.h"
#include "schedule.h"

WindowRule window_rule(long long n) {
  if (n < 2) return WindowRule::copy;
  if (n > max_window_size) return WindowRule::too_large;
  return WindowRule::smooth;
}

WindowRule window_rule(long long n, long long lines, long long columns) {
  const WindowRule rule = window_rule(n);
  // Settled before the raster's size counts: n = 1 copies even a single cell.
  if (rule != WindowRule::smooth) return rule;
  // With n = 4, 5 lines pass and 4 are too few.
  return n + 1 > lines || n + 1 > columns ? WindowRule::too_few_cells : WindowRule::smooth;
}

// On every core, as the loading and the saving around it.
void copy_plane(const int *const *dem, int *const *result, int lines, int columns, Pool &pool) {
  pool.for_line_shares(lines, share_count(lines, least_lines_a_share), [&](int, int first, int end) {
    // Line by line, since the line pointers need not be contiguous.
    for (int i = first; i < end; ++i) std::memcpy(result[i], dem[i], static_cast<std::size_t>(columns) * sizeof(int));
  });
}

void widen_line(const std::uint16_t *cells, std::size_t count, int *out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = widen_16_bits(cells[j]);
}

long long count_outside_16_bits(const int *cells, std::size_t count) {
  long long outside = 0;
  // Each true adds 1: -1, 0, 65535, 65536 give 2.
  for (std::size_t j = 0; j < count; ++j) outside += outside_16_bits(cells[j]);
  return outside;
}
