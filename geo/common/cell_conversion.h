// Elevations into the program's cells, as import makes them: nodata cells
// replaced by a given elevation, values scaled and rounded to the nearest
// integer (half away from zero), and values beyond the cell width clamped;
// with the counts that decide import's refusals. `import` converts a whole
// raster at once, `smooth` a band of lines at a time: the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct CellRule {
  std::string dem;                     // named in the refusals
  int bits = 16;                       // 16: 0..65535, 32: the signed 32-bit range
  double scale = 1;
  std::optional<double> nodata_replacement;  // stands in for nodata cells, in the DEM's units
  bool clamp = false;                  // cells beyond the width take its nearest limit
  bool can_fill = true;                // whether the refusal may suggest --nodata-fill
  bool nodata_stays = false;           // nodata cells stay nodata: they are counted, not refused
};

// The rule of any options that carry import's settings under import's
// names (import's own, smooth's).
template <typename Options>
CellRule cell_rule_of(const Options &options) {
  CellRule rule;
  rule.dem = options.dem;
  rule.bits = options.bits;
  rule.scale = options.scale;
  rule.nodata_replacement = options.nodata_replacement;
  rule.clamp = options.clamp;
  return rule;
}

// What the refusals need to know of every cell converted.
struct CellTally {
  long long cells = 0;
  long long missing = 0;  // nodata cells
  long long outside = 0;  // scaled values beyond the cell width
  double lowest = 0;      // the smallest and largest of those
  double highest = 0;
  void add(const CellTally &other);
};

// Converts `count` elevations; valid[k] == 0 marks a nodata cell (valid may
// be null: every cell holds an elevation). Counts into `tally` unless it is
// null. Nodata cells without a replacement become 0: the tally refuses them.
template <typename T>
void convert_cells(const CellRule &rule, const double *elevations, const std::uint8_t *valid, std::size_t count,
                   T *cells, CellTally *tally);

// import's refusals, once every cell has been counted.
void refuse_missing(const CellRule &rule, const CellTally &tally);  // no elevation at all, or nodata unreplaced
void refuse_outside(const CellRule &rule, const CellTally &tally);  // beyond the cell width without --clamp

// Whether the tally holds a cell that will be refused.
bool refuses(const CellRule &rule, const CellTally &tally);

// The cell one elevation gives, clamped whatever the rule says.
double cell_of(const CellRule &rule, double elevation);
