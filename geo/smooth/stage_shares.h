// How the stages share a block's cells out on the process's pool.
#pragma once

#include <algorithm>
#include <cstddef>

#include "schedule.h"

// The cells [first, end) of share `share` of `held` cells in lines of
// `width` cells, the first of them line `first_line`, cut at the lines:
// `work(line, at, count)` for each piece. Shares of cells, not of lines, so
// that the few lines of a band of a very wide raster are shared out on
// every thread too.
template <typename Work>
void for_share_cells(int first_line, std::size_t held, std::size_t width, int share, int shares, const Work &work) {
  const std::size_t end = held * static_cast<std::size_t>(share + 1) / static_cast<std::size_t>(shares);
  for (std::size_t at = held * static_cast<std::size_t>(share) / static_cast<std::size_t>(shares); at < end;) {
    const int line = first_line + static_cast<int>(at / width);
    const std::size_t count = std::min(end, (at / width + 1) * width) - at;
    work(line, at, count);
    at += count;
  }
}
