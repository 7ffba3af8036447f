// What the GIS front ends (dorvelune-geo smooth and its ranks, the Python
// module) do with a DEM as it comes, decided here once: which cell types are
// smoothed and in which of the engine's cells, which cells hold no
// elevation, which values the engine's cells cannot hold, the nodata value
// of an output whose DEM declares none, how estimates become integers, and
// the words of every refusal. Each front end maps its own type names (GDAL's
// data types, numpy's dtypes) onto CellType and words nothing itself.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "rounding.h"

// The cell types a DEM may come in.
enum class CellType { uint8, int8, uint16, int16, uint32, int32, uint64, int64, float32, float64 };

// GDAL's name of the type ("Byte", "Int8", ..., "Float64").
const char *type_name(CellType type);

bool is_floating(CellType type);
bool is_signed(CellType type);

// The engine's cells an integer DEM is smoothed in: 16 bits for Byte and
// UInt16 (by zero extension), 32 signed bits for every other integer type.
// Float DEMs are smoothed in float32.
int engine_bits(CellType type);

// Whether some values of the type lie beyond the engine's 32-bit cells
// (UInt32, Int64, UInt64): such a DEM is smoothed only when its valid cells
// all fit, and refused otherwise, never saturated.
bool may_exceed_engine_cells(CellType type);
constexpr double engine_low = -2147483648.0;
constexpr double engine_high = 2147483647.0;
inline bool fits_engine_cells(double value) { return value >= engine_low && value <= engine_high; }

// The refusal of an integer DEM whose valid cells, `count` of them, hold
// values from `low` to `high` beyond the engine's cells.
std::string beyond_engine_cells(const std::string &dem, CellType type, long long count, double low, double high);

// The refusal of a DEM of complex numbers, or of a type without elevations.
std::string not_elevations(const std::string &dem, const std::string &type);

// The range of the type's values (the 64-bit ones as near as a double holds them).
struct ValueRange {
  double low;
  double high;
};
ValueRange value_range(CellType type);

// The nodata value of an integer output when only a mask of valid cells
// leaves cells out and the DEM declares none: the type's lowest for a signed
// type, its highest for an unsigned one, where elevations are rarest.
double stand_in_nodata(CellType type);

// A cell holds an elevation unless it is NaN or infinite, or equals the
// nodata value the DEM declares.
inline bool holds_elevation(double value, bool has_nodata, double nodata) {
  return std::isfinite(value) && !(has_nodata && value == nodata);
}

// A valid cell whose result equals the nodata value would read as nodata:
// it is moved to the nearest value beside it, on the side of the cell's own
// elevation (the other side at the type's limit): one unit for integers,
// the next float32 for floats.
inline double moved_off_nodata(double nodata, double own, ValueRange range) {
  const bool up = own > nodata ? nodata + 1 <= range.high : nodata - 1 < range.low;
  return up ? nodata + 1 : nodata - 1;
}
inline float moved_off_nodata(float nodata, float own) {
  return std::nextafter(nodata, own > nodata ? std::numeric_limits<float>::infinity()
                                             : -std::numeric_limits<float>::infinity());
}

// A Float64 DEM is smoothed in float32, but its protected cells keep their
// own value, to the last bit.
constexpr bool keeps_protected_values(CellType type) { return type == CellType::float64; }

// Integer estimates are rounded to the nearest integer, halves away from
// zero: truncation toward zero (the console program's rule) lowers a DEM by
// half a unit on average, and a flat area of 1000 by one unit.
constexpr Rounding default_rounding = Rounding::nearest;
std::optional<Rounding> rounding_named(std::string_view name);
const char *rounding_name(Rounding rounding);
