#include "band_plan.h"

#include <algorithm>

#include "window.h"

// A band holds its DEM lines (4 bytes a cell), its mask and nodata cells
// (1 byte each), its result (4 bytes) and the result in the output's type
// (2 bytes for most DEMs).
constexpr long long bytes_per_cell = 12;

std::vector<Band> plan_bands(int first, int end, int height, int n, int lines) {
  std::vector<Band> bands;
  // The last band ends at `end`, without line + height passing it.
  for (int line = first; line < end;) {
    const int band_end = end - line > height ? line + height : end;
    const HeldLines held = held_lines(line, band_end, n, lines);
    bands.push_back({line, band_end, held.first, held.end});
    line = band_end;
  }
  return bands;
}

std::vector<ColumnBlock> plan_column_blocks(int width, int n, int columns) {
  std::vector<ColumnBlock> blocks;
  for (const Band &band : plan_bands(0, columns, std::max(1, width), n, columns))
    blocks.push_back({band.first, band.end, band.held_first, band.held_end});
  return blocks;
}

int band_height(int columns, int lines, int asked) {
  if (asked > 0) return std::min(asked, std::max(1, lines));
  const long long height = band_budget / (bytes_per_cell * std::max(1, columns));
  return static_cast<int>(std::clamp<long long>(height, 1, std::max(1, lines)));
}

BlockShape block_shape(int columns, int lines, int n, int tile_lines, int asked_lines, int asked_columns) {
  columns = std::max(1, columns);
  lines = std::max(1, lines);
  const int whole = band_height(columns, lines, asked_lines);
  if (asked_columns > 0) return {whole, std::min(asked_columns, columns)};
  // Below this, the lines that a band's windows read again beyond its own
  // (n of them) take a quarter of its work or more.
  const int least = std::max(64, 4 * n);
  if (asked_lines > 0 || whole >= std::min(least, lines)) return {whole, columns};
  const long long step = tile_lines > 0 ? tile_lines : 256;
  const int height = static_cast<int>(std::min<long long>(lines, (least + step - 1) / step * step));
  // Blocks of whole output tiles where the tiles are the usual 256 columns.
  const long long width = band_budget / (bytes_per_cell * height) / 256 * 256;
  return {height, static_cast<int>(std::clamp<long long>(width, 256, columns))};
}
