#include "band_plan.h"

#include <algorithm>

#include "window.h"

BandCellBytes band_cell_bytes(const BandBuffers &b) {
  const EngineCellBytes engine = band_job_cell_bytes(b.validity);
  // The reader finds the validity of every held cell, and keeps the lines
  // as doubles where it reads them so.
  const double reader = 1.0 + (b.doubles ? sizeof(double) : 0);
  const double result = (b.holes ? 1.0 : 0.0) + (b.originals ? sizeof(double) : 0) + b.output_cell + b.protection_read;
  return {engine.held + reader, engine.result + result};
}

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

int band_height(int columns, int lines, int asked, double cell_bytes) {
  if (asked > 0) return std::min(asked, std::max(1, lines));
  const auto height =
      static_cast<long long>(static_cast<double>(band_budget) / (std::max(1.0, cell_bytes) * std::max(1, columns)));
  return static_cast<int>(std::clamp<long long>(height, 1, std::max(1, lines)));
}

BlockShape block_shape(int columns, int lines, int n, int tile_lines, int asked_lines, int asked_columns,
                       double cell_bytes) {
  columns = std::max(1, columns);
  lines = std::max(1, lines);
  cell_bytes = std::max(1.0, cell_bytes);
  const int whole = band_height(columns, lines, asked_lines, cell_bytes);
  if (asked_columns > 0) return {whole, std::min(asked_columns, columns)};
  // Below this, the lines that a band's windows read again beyond its own
  // (n of them) take a quarter of its work or more.
  const int least = std::max(64, 4 * n);
  if (asked_lines > 0 || whole >= std::min(least, lines)) return {whole, columns};
  const long long step = tile_lines > 0 ? tile_lines : 256;
  const int height = static_cast<int>(std::min<long long>(lines, (least + step - 1) / step * step));
  // Blocks of whole output tiles where the tiles are the usual 256 columns.
  const long long width = static_cast<long long>(static_cast<double>(band_budget) / (cell_bytes * height)) / 256 * 256;
  return {height, static_cast<int>(std::clamp<long long>(width, 256, columns))};
}
