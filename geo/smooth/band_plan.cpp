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

int band_height(int columns, int lines, int asked) {
  if (asked > 0) return std::min(asked, std::max(1, lines));
  const long long height = band_budget / (bytes_per_cell * std::max(1, columns));
  return static_cast<int>(std::clamp<long long>(height, 1, std::max(1, lines)));
}
