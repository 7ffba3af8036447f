// The DEM lines that two bands share, read once: a band's last held lines
// are kept aside, and the next band takes them from there and reads only
// the lines after them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "band_plan.h"

template <typename Cell>
class SharedLines {
 public:
  // Copies to the start of `held` (the band's held lines) the lines kept
  // that it begins with, and returns how many: 0 unless the lines kept
  // cover its first line and end within it.
  int take(const Band &band, std::size_t columns, Cell *held) const {
    if (band.held_first < first_ || band.held_first >= end_ || end_ > band.held_end) return 0;
    const auto from = cells_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(band.held_first - first_) * columns);
    std::copy(from, cells_.end(), held);
    return end_ - band.held_first;
  }

  // Keeps the last `lines` of the band's held lines (at most all of them).
  void keep(const Band &band, int lines, std::size_t columns, const Cell *held) {
    first_ = band.held_end - std::min(lines, band.held());
    end_ = band.held_end;
    const std::size_t from = static_cast<std::size_t>(first_ - band.held_first) * columns;
    cells_.assign(held + from, held + static_cast<std::size_t>(band.held()) * columns);
  }

 private:
  std::vector<Cell> cells_;
  int first_ = 0;  // the lines kept, [first_, end_)
  int end_ = 0;
};
