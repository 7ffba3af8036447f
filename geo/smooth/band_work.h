// One block of a band on its way through the stages: read, smoothed,
// converted and written. Its planes span the block's held columns; the
// result planes hold the band's result lines, the others its held lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "band_plan.h"
#include "output_band.h"

// The elevations as the engine smooths them: 32-bit integers, or a float
// DEM's float32 cells.
template <typename Cell>
struct ElevationPlanes {
  std::vector<Cell> dem;     // held lines
  std::vector<Cell> result;  // result lines
};
using IntegerPlanes = ElevationPlanes<std::int32_t>;
using FloatPlanes = ElevationPlanes<float>;

struct BandWork {
  Band band{};
  ColumnBlock block{};
  int block_index = 0;  // in the band's blocks, left to right
  std::variant<IntegerPlanes, FloatPlanes> elevations;
  std::vector<std::uint8_t> validity;    // held lines: 0 is nodata, left out of the windows (none: every cell is valid)
  std::vector<std::uint8_t> protection;  // result lines: 1 keeps the DEM value
  std::vector<std::uint8_t> holes;       // result lines: 1 is nodata, written as the nodata value (none: no cell is)
  std::vector<double> original;          // result lines of a Float64 DEM, as read: what protected cells keep
  std::vector<std::uint8_t> output_bytes;  // the block's result columns as the output's cells, in bytes
  std::vector<LineSums> sums;            // of each whole line, once its last block is converted
  bool refused = false;                  // a cell up to this block is refused: nothing more is written

  // The planes of this cell type, made the work's own if they were not.
  template <typename Cell>
  ElevationPlanes<Cell> &planes() {
    if (!std::holds_alternative<ElevationPlanes<Cell>>(elevations)) elevations.template emplace<ElevationPlanes<Cell>>();
    return std::get<ElevationPlanes<Cell>>(elevations);
  }
  template <typename Cell>
  const ElevationPlanes<Cell> &planes() const {
    return std::get<ElevationPlanes<Cell>>(elevations);
  }

  // The cells of a held or result line: the block's held columns.
  std::size_t width() const { return static_cast<std::size_t>(block.held()); }
  std::size_t held_cells() const { return static_cast<std::size_t>(band.held()) * width(); }
  std::size_t result_cells() const { return static_cast<std::size_t>(band.lines()) * width(); }
  // Where the block's own columns start within a line of its planes.
  std::size_t own_column() const { return static_cast<std::size_t>(block.first - block.held_first); }
  // Where the band's first result line starts within its held lines.
  std::size_t own_first() const { return static_cast<std::size_t>(band.first - band.held_first) * width(); }

  // The bytes its planes of cells take.
  std::size_t buffer_bytes() const {
    const std::size_t cells = std::visit(
        [](const auto &planes) { return (planes.dem.size() + planes.result.size()) * sizeof(planes.dem[0]); },
        elevations);
    return cells + validity.size() + protection.size() + holes.size() + original.size() * sizeof(double) +
           output_bytes.size();
  }
};
