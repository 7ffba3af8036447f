// The arguments of dorvelune._engine checked once, in the words of the
// program's refusals, for the whole raster and for a band of its lines alike.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "dem_cells.h"
#include "rounding.h"

namespace py = pybind11;

// The result lines [first_line, end_line) of a raster of `lines` lines, from
// the DEM lines held from held_first on: the whole raster is the band of
// every line, held from line 0.
struct ResultLines {
  int lines;
  int first_line;
  int end_line;
  int held_first;
  int count() const { return end_line - first_line; }
};

struct Arguments {
  long long n;
  int mask_code;
  int threads;
  bool has_nodata = false;  // cells equal to `nodata_value` are nodata
  double nodata_value = 0;
  std::uint64_t nodata_bits = 0;  // an integer nodata, modulo 2^64: exact in any integer type
  double nodata_result = 0;  // the value written at a nodata cell
  Rounding rounding = default_rounding;

  // Whether a DEM cell is nodata by the nodata value (or is NaN or infinite).
  template <typename In>
  bool is_nodata(In cell) const {
    if constexpr (std::is_floating_point_v<In>)
      return !holds_elevation(static_cast<double>(cell), has_nodata, nodata_value);
    else
      return has_nodata && cell == static_cast<In>(nodata_bits);
  }
};

// The arguments that say which cells are nodata and how an estimate becomes
// an integer.
struct CellArguments {
  py::handle nodata;
  py::handle rounding;
};

// Where a band's lines lie in its raster, as the caller gives them.
struct BandArguments {
  py::handle lines;
  py::handle first_line;
  py::handle end_line;
  py::handle held_first;
};

// The checked DEM, mask, validity and arguments of a band.
struct Checked {
  py::array dem;
  CellType cell_type;
  bool masked = false;
  py::array mask;
  bool validated = false;  // valid cells given, of the DEM's shape
  py::array valid;
  Arguments args;
  ResultLines band{};
};

// The DEM, mask and arguments checked, in this order: the DEM's cells and
// shape, then for the whole raster (`band` null) the mask and the other
// arguments, for a band its lines, the other arguments, the DEM lines that
// its windows read and its mask.
Checked checked(const py::object &dem, py::handle window, const py::object &mask, py::handle mask_code,
                const CellArguments &rules, py::handle threads, const BandArguments *band = nullptr);
// The cells given as valid, a bool array of the DEM's shape, or none.
void check_valid(Checked &c, const py::object &valid);

// A whole-number argument as a 64-bit value, saturated.
long long whole_number(py::handle value, const char *name);
// The DEM lines [first, end) that the windows of result lines [first_line,
// end_line) of a raster of `lines` lines read, with window size n.
py::tuple held_lines_of(py::handle first_line, py::handle end_line, py::handle window, py::handle lines);
