#include "schedule.h"

#include <algorithm>

#include "window.h"
#include "window_weights.h"

namespace {

Tile plan_tile(int first_column, int end_column, int n, int columns) {
  Tile tile;
  tile.first_column = first_column;
  tile.width = end_column - first_column;
  for (int c = first_column; c < end_column; ++c) {
    const Span window = window_span(c, n, columns);
    tile.window_first.push_back(window.first);
    tile.position.push_back(c - window.first);
  }
  const int h = n / 2;
  tile.interior_from = std::clamp(h - first_column, 0, tile.width);
  tile.interior_to = std::clamp(columns - n + h - first_column, tile.interior_from, tile.width);
  for (int c = 0; c < tile.width; ++c)
    if (c < tile.interior_from || c >= tile.interior_to) tile.border_columns.push_back(c);
  tile.input_first = tile.window_first.front();
  tile.input_count = tile.window_first.back() + n + 1 - tile.input_first;
  return tile;
}

}  // namespace

int tile_width(int n, int asked) {
  if (asked > 0) return asked;
  return std::max(least_tile_columns, tile_buffer_bytes / (static_cast<int>(sizeof(double)) * (n + 1)) / 32 * 32);
}

std::vector<Tile> plan_tiles(int n, int columns, int asked) {
  const int width = tile_width(n, asked);
  std::vector<Tile> tiles;
  // The last tile ends at the last column, without c + width passing it.
  for (int c = 0; c < columns;) {
    const int end = columns - c > width ? c + width : columns;
    tiles.push_back(plan_tile(c, end, n, columns));
    c = end;
  }
  return tiles;
}

double smoother_bytes(int n, double columns) {
  const double positions = static_cast<double>(n + 1) * (n + 1);
  const double weights = positions * (sizeof(float) + sizeof(double) + sizeof(StepBounds)) + 3.0 * (n + 1) * 8;
  // Two ints for every column, and the border columns (n at the most) listed.
  return weights + columns * 2 * sizeof(int) + n * sizeof(int);
}

double share_bytes(int n, double columns, bool validity) {
  const double width = std::min(columns, static_cast<double>(tile_width(n, 0)));
  const double slots = n + 1;
  const double input = width + slots;  // the DEM columns a tile's windows read
  // The rolling buffer and the bounds of its slots; the line as floats and
  // doubles; the columns left to extended precision, their sums (float),
  // their estimates (double) and those to redo; the window's rows twice.
  double bytes = slots * width * sizeof(double) + slots * sizeof(double) + input * (sizeof(float) + sizeof(double)) +
                 width * (sizeof(int) + sizeof(float) + sizeof(double) + sizeof(int)) + 2 * slots * sizeof(void *);
  if (validity) {
    // Per slot: whether the line holds nodata, and per column whether its
    // window does, the valid cells' sums of values and weights and their
    // line; per column of the result line whether its window holds nodata;
    // the input's counts and validity; the whole weights of each position.
    bytes += slots + slots * width * (1 + sizeof(float) + sizeof(float) + sizeof(int)) + width +
             (input + 1) * sizeof(int) + input + slots * sizeof(float);
  }
  return bytes;
}

EngineCellBytes band_job_cell_bytes(bool validity) {
  // A DEM cell is 32 bits (an int or a float), as is a result cell.
  return {4.0 + (validity ? 1 : 0), 4.0 + 1};
}
