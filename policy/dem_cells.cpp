/*
 * Turns a DEM's cell type into the facts and the wording that the front ends need. Switches over
 * CellType give a type's name, its signedness and its range, and stand_in_nodata builds on the
 * last two. The two refusal functions only compose text, so the caller decides when to refuse.
 * Nothing here keeps state, so the calls may come in any order.
 */
#include "dem_cells.h"

#include <cmath>
#include <cstdio>
#include <limits>

const char *type_name(CellType type) {
  switch (type) {
    case CellType::uint8: return "Byte";
    case CellType::int8: return "Int8";
    case CellType::uint16: return "UInt16";
    case CellType::int16: return "Int16";
    case CellType::uint32: return "UInt32";
    case CellType::int32: return "Int32";
    case CellType::uint64: return "UInt64";
    case CellType::int64: return "Int64";
    case CellType::float32: return "Float32";
    case CellType::float64: return "Float64";
  }
  return "?";
}

bool is_floating(CellType type) { return type == CellType::float32 || type == CellType::float64; }

// Only the unsigned types are listed, so both float types count as signed.
bool is_signed(CellType type) {
  switch (type) {
    case CellType::uint8:
    case CellType::uint16:
    case CellType::uint32:
    case CellType::uint64: return false;
    default: return true;
  }
}

// Int8 and Int16 get 32 too, as do the float types, so this number alone does not tell integers
// from floats.
int engine_bits(CellType type) { return type == CellType::uint8 || type == CellType::uint16 ? 16 : 32; }

bool may_exceed_engine_cells(CellType type) {
  return type == CellType::uint32 || type == CellType::uint64 || type == CellType::int64;
}

std::string beyond_engine_cells(const std::string &dem, CellType type, long long count, double low, double high) {
  char range[96];
  // A single cell, or several equal ones, reads "1 UInt32 cell with the value 3000000000" instead
  // of a range with equal ends.
  if (low == high)
    std::snprintf(range, sizeof range, "the value %.0f", low);
  else
    std::snprintf(range, sizeof range, "values from %.0f to %.0f", low, high);
  return dem + " has " + std::to_string(count) + " " + type_name(type) + (count == 1 ? " cell" : " cells") +
         " with " + range + ", beyond the 32-bit integers (-2147483648 to 2147483647) it is smoothed in";
}

std::string not_elevations(const std::string &dem, const std::string &type) {
  return dem + " holds " + type + " cells, not elevations";
}

ValueRange value_range(CellType type) {
  switch (type) {
    case CellType::uint8: return {0, 255};
    case CellType::int8: return {-128, 127};
    case CellType::uint16: return {0, 65535};
    case CellType::int16: return {-32768, 32767};
    case CellType::uint32: return {0, 4294967295.0};
    case CellType::int32: return {engine_low, engine_high};
    case CellType::uint64: return {0, 18446744073709551615.0};
    case CellType::int64: return {-9223372036854775808.0, 9223372036854775807.0};
    // For a floating type min() is the smallest positive normal number, so the low end is the
    // negated max().
    case CellType::float32: return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    case CellType::float64: return {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  }
  return {0, 0};
}

// Int16 gives -32768 and Byte gives 255.
double stand_in_nodata(CellType type) {
  const ValueRange range = value_range(type);
  return is_signed(type) ? range.low : range.high;
}

// The match is exact and case-sensitive: "Nearest" gives nullopt, which leaves the refusal to the
// caller.
std::optional<Rounding> rounding_named(std::string_view name) {
  if (name == "nearest") return Rounding::nearest;
  if (name == "truncate") return Rounding::truncate;
  return std::nullopt;
}

const char *rounding_name(Rounding rounding) { return rounding == Rounding::nearest ? "nearest" : "truncate"; }
