// The numpy side of dorvelune._engine: a 2-D array's cells read where they
// lie, through its strides, or copied once where the engine cannot read them
// in place; the planes of the module's own; the policy's names of numpy's
// cell types.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dem_cells.h"

namespace py = pybind11;

// The cells of a 2-D numpy array, read where they lie through its strides.
template <typename Cell>
struct Grid {
  const char *data;
  int lines;
  int columns;
  py::ssize_t line_stride;
  py::ssize_t column_stride;

  const Cell *line(int i) const { return reinterpret_cast<const Cell *>(data + i * line_stride); }
  // A line can be handed to the engine as it is.
  bool lines_adjacent() const { return column_stride == static_cast<py::ssize_t>(sizeof(Cell)); }
};

inline std::string shape_text(const py::array &a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(a.shape(d));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
}

inline std::string dtype_text(const py::array &a) { return py::str(a.dtype()).cast<std::string>(); }

inline bool native_order(const py::dtype &type) {
  const char order = type.byteorder();
  return order == '=' || order == '|' || order == (std::endian::native == std::endian::little ? '<' : '>');
}

// Read in place only when every cell the engine touches is a properly
// aligned value in this machine's byte order; otherwise numpy makes one copy.
template <typename Cell>
py::array readable(const py::array &a) {
  const auto aligned = [](auto v) { return static_cast<std::uintptr_t>(v) % alignof(Cell) == 0; };
  bool in_place = native_order(a.dtype()) && aligned(reinterpret_cast<std::uintptr_t>(a.data()));
  for (py::ssize_t d = 0; d < 2; ++d) in_place = in_place && (a.shape(d) < 2 || aligned(a.strides(d)));
  if (in_place) return a;
  py::array copy = py::array_t<Cell>({a.shape(0), a.shape(1)});
  py::module_::import("numpy").attr("copyto")(copy, a);
  return copy;
}

template <typename Cell>
Grid<Cell> grid_of(const py::array &a) {
  return {static_cast<const char *>(a.data()), static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), a.strides(0),
          a.strides(1)};
}

template <typename Cell>
std::vector<const Cell *> rows_of(const Grid<Cell> &g) {
  std::vector<const Cell *> rows(g.lines);
  for (int i = 0; i < g.lines; ++i) rows[i] = g.line(i);
  return rows;
}

// A plane of cells in C order, as a grid.
template <typename Cell>
Grid<Cell> dense(const Cell *cells, int lines, int columns) {
  constexpr auto cell = static_cast<py::ssize_t>(sizeof(Cell));
  return {reinterpret_cast<const char *>(cells), lines, columns, columns * cell, cell};
}

// Buffers of the module are not zero-filled first: their pages are first
// touched by the threads that fill them, on every core.
template <typename Cell>
std::unique_ptr<Cell[]> plane_to_fill(int lines, int columns) {
  return std::make_unique_for_overwrite<Cell[]>(static_cast<std::size_t>(lines) * columns);
}

// The policy's name of a numpy cell type.
template <typename In>
constexpr CellType type_of() {
  if constexpr (std::is_same_v<In, std::uint8_t>) return CellType::uint8;
  if constexpr (std::is_same_v<In, std::int8_t>) return CellType::int8;
  if constexpr (std::is_same_v<In, std::uint16_t>) return CellType::uint16;
  if constexpr (std::is_same_v<In, std::int16_t>) return CellType::int16;
  if constexpr (std::is_same_v<In, std::uint32_t>) return CellType::uint32;
  if constexpr (std::is_same_v<In, std::uint64_t>) return CellType::uint64;
  if constexpr (std::is_same_v<In, std::int64_t>) return CellType::int64;
  if constexpr (std::is_same_v<In, float>) return CellType::float32;
  if constexpr (std::is_same_v<In, double>) return CellType::float64;
  return CellType::int32;
}

// Whatever numpy makes an array of is taken, and then checked: a list of
// Python numbers gives 64-bit cells and is refused as such.
inline py::array as_array(const py::object &value, const char *name) {
  py::array a = py::array::ensure(value);
  if (!a) throw py::type_error(std::string(name) + " must be a numpy array");
  return a;
}

// The cell type of a numpy DEM, as the policy names them.
inline CellType cell_type_of(const py::array &dem) {
  const py::dtype type = dem.dtype();
  const char kind = type.kind();
  const py::ssize_t size = type.itemsize();
  if (kind == 'u' && size == 1) return CellType::uint8;
  if (kind == 'u' && size == 2) return CellType::uint16;
  if (kind == 'u' && size == 4) return CellType::uint32;
  if (kind == 'u' && size == 8) return CellType::uint64;
  if (kind == 'i' && size == 1) return CellType::int8;
  if (kind == 'i' && size == 2) return CellType::int16;
  if (kind == 'i' && size == 4) return CellType::int32;
  if (kind == 'i' && size == 8) return CellType::int64;
  if (kind == 'f' && size == 4) return CellType::float32;
  if (kind == 'f' && size == 8) return CellType::float64;
  throw py::value_error("dem must hold integer cells (int8 to int64, uint8 to uint64) or float32 or float64 cells, "
                        "not " + dtype_text(dem));
}

// A bool mask protects where it is True: its cells are the bytes 0 and 1.
inline bool bool_mask(const py::array &mask) { return mask.dtype().kind() == 'b'; }
