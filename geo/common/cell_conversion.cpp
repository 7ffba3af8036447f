/*
 * Converts elevations to integer cells block by block and counts what did not fit. convert_cells
 * keeps its own count for each call and merges it through CellTally::add, so one tally can cover a
 * raster converted in many bands. Cells that are missing or out of range are written all the same,
 * as a replacement or a limit, and only refuse_missing and refuse_outside turn their counts into
 * errors. A caller must therefore run both on the finished tally before it keeps the cells.
 */
#include "cell_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gdal_support.h"

namespace {

struct Range {
  double low;
  double high;
};

// Any width but 16 gets the signed 32-bit range; a double holds both ranges' limits exactly.
Range cell_range(int bits) {
  if (bits == 16) return {0, 65535};
  return {static_cast<double>(std::numeric_limits<std::int32_t>::min()),
          static_cast<double>(std::numeric_limits<std::int32_t>::max())};
}

std::string count_text(long long count, const char *what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

void CellTally::add(const CellTally &other) {
  // Must come before the counts are added: while outside is 0, lowest and highest are only
  // placeholders, and taking the minimum with that 0 would report a value no cell had.
  if (other.outside > 0) {
    lowest = outside == 0 ? other.lowest : std::min(lowest, other.lowest);
    highest = outside == 0 ? other.highest : std::max(highest, other.highest);
  }
  cells += other.cells;
  missing += other.missing;
  outside += other.outside;
}

template <typename T>
void convert_cells(const CellRule &rule, const double *elevations, const std::uint8_t *valid, std::size_t count,
                   T *cells, CellTally *tally) {
  const Range range = cell_range(rule.bits);
  CellTally counted;
  counted.cells = static_cast<long long>(count);
  for (std::size_t k = 0; k < count; ++k) {
    double elevation = elevations[k];
    if (valid != nullptr && valid[k] == 0) {
      ++counted.missing;
      elevation = rule.nodata_replacement.value_or(0);
    }
    double v = std::round(elevation * rule.scale);
    // NaN fails both comparisons below, so it would reach the integer cast, which is undefined for
    // it. The throw leaves the caller's tally without this block.
    if (std::isnan(v)) throw GeoError(rule.dem + " still holds nodata after filling");
    // The test is on the rounded value: at 16 bits and scale 10, 6553.54 gives 65535 and fits,
    // while 6553.6 gives 65536, is counted and becomes 65535.
    if (v < range.low || v > range.high) {
      if (counted.outside == 0) counted.lowest = counted.highest = v;
      counted.lowest = std::min(counted.lowest, v);
      counted.highest = std::max(counted.highest, v);
      ++counted.outside;
      v = std::clamp(v, range.low, range.high);
    }
    cells[k] = static_cast<T>(v);
  }
  if (tally != nullptr) tally->add(counted);
}

// The template's body is visible only here, so a further cell type needs its own instantiation.
template void convert_cells(const CellRule &, const double *, const std::uint8_t *, std::size_t, std::uint16_t *,
                            CellTally *);
template void convert_cells(const CellRule &, const double *, const std::uint8_t *, std::size_t, std::int32_t *,
                            CellTally *);

void refuse_missing(const CellRule &rule, const CellTally &tally) {
  if (tally.missing == 0) return;
  // Refused even when a replacement is set or nodata may stay.
  if (tally.missing == tally.cells) throw GeoError(rule.dem + " holds no elevation at all");
  if (!rule.nodata_replacement && !rule.nodata_stays)
    throw GeoError(rule.dem + " has " + count_text(tally.missing, "nodata cell") + "; " +
                   (rule.can_fill ? "fill them with --nodata-fill or replace them" : "replace them") +
                   " with --nodata-value V");
}

void refuse_outside(const CellRule &rule, const CellTally &tally) {
  if (tally.outside == 0 || rule.clamp) return;
  const Range range = cell_range(rule.bits);
  char detail[160];
  std::snprintf(detail, sizeof detail, " (scaled values from %.0f to %.0f) outside %.0f..%.0f", tally.lowest,
                tally.highest, range.low, range.high);
  throw GeoError(rule.dem + " has " + count_text(tally.outside, "cell") + detail + " of " +
                 std::to_string(rule.bits) + "-bit cells; use --bits 32, another --scale, or --clamp");
}

// Throws nothing, so it can be asked of a tally still being filled. A tally of nodata alone passes
// here if a replacement is set, since later cells may hold elevations.
bool refuses(const CellRule &rule, const CellTally &tally) {
  return (tally.missing > 0 && !rule.nodata_replacement && !rule.nodata_stays) || (tally.outside > 0 && !rule.clamp);
}

double cell_of(const CellRule &rule, double elevation) {
  const Range range = cell_range(rule.bits);
  return std::clamp(std::round(elevation * rule.scale), range.low, range.high);
}
