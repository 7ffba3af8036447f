// What a plane costs the allocator, so that planes that cannot fit in memory
// are refused before they are asked for.
//
// Every line is a block of its own, of at least one cell, and every block
// carries the allocator's bookkeeping: a plane of many short lines costs far
// more than its cells, and one of lines without columns costs memory too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

// One block of `bytes`: small blocks carry a header and are rounded to 16
// bytes, 32 at least; large ones are mapped whole pages.
inline double block_bytes(double bytes) {
  constexpr double large_block = 128 * 1024;
  const double padded = bytes + (bytes >= large_block ? 4096 : 8);
  return std::max(32.0, std::ceil(padded / 16) * 16);
}

inline double plane_bytes(int lines, int columns, std::size_t cell_size) {
  const double cells = static_cast<double>(std::max(columns, 1)) * static_cast<double>(cell_size);
  const double row_pointers = static_cast<double>(std::max(lines, 1)) * static_cast<double>(sizeof(void *));
  return block_bytes(row_pointers) + static_cast<double>(std::max(lines, 0)) * block_bytes(cells);
}
