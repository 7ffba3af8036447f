// dorvelune._engine: the program's smoothing on numpy arrays. This layer only
// checks the arguments, lays the arrays out as the row-pointer planes of the
// engine, converts the cells by the program's rules (16-bit DEM cells by
// zero extension, a 16-bit result clamped and counted) and has the engine's
// smoother smooth the whole plane as one band, with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cpus.h"
#include "pool.h"
#include "rules.h"
#include "smoother.h"

namespace py = pybind11;

namespace {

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

std::string shape_text(const py::array &a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) text += (d ? ", " : "") + std::to_string(a.shape(d));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtype_text(const py::array &a) { return py::str(a.dtype()).cast<std::string>(); }

bool native_order(const py::dtype &type) {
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

// A whole-number argument as a 64-bit value, saturated: 10**30 is simply
// above every limit.
long long whole_number(py::handle value, const char *name) {
  if (!PyIndex_Check(value.ptr()))
    throw py::type_error(std::string(name) + " must be a whole number, not " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

void check_plane(const py::array &a, const char *name) {
  if (a.ndim() != 2)
    throw py::value_error(std::string(name) + " must be a 2-D array of lines and columns, not a " +
                          std::to_string(a.ndim()) + "-D one of shape " + shape_text(a));
  for (py::ssize_t d = 0; d < 2; ++d)
    if (a.shape(d) > INT_MAX)
      throw py::value_error(std::string(name) + " has " + std::to_string(a.shape(d)) + (d ? " columns" : " lines") +
                            ": the smoothing serves at most " + std::to_string(INT_MAX) + " lines and columns");
}

// The program's refusals of a window size, in its words.
void refuse_window(WindowRule rule, long long n, py::handle window, int lines, int columns) {
  if (rule == WindowRule::too_large)
    throw py::value_error("window size " + py::str(window).cast<std::string>() +
                          " is too large: the smoothing serves window sizes 2 to " + std::to_string(max_window_size));
  if (rule == WindowRule::too_few_cells)
    throw py::value_error("window size " + std::to_string(n) + " needs at least " + std::to_string(n + 1) +
                          " lines and " + std::to_string(n + 1) + " columns, but the DEM has " + std::to_string(lines) +
                          " lines and " + std::to_string(columns) + " columns");
}

// One line of cells from one type to another as the program converts them:
// a 16-bit DEM cell enters by zero extension, a result cell leaves as 16 bits
// clamped to 0..65535. Returns the count of clamped cells.
template <typename In, typename Out, typename Step>
long long convert_line(const In *cells, Step step, int count, Out *to) {
  long long clamped = 0;
  for (int j = 0; j < count; ++j) {
    const In v = cells[j * step];
    if constexpr (std::is_same_v<Out, std::uint16_t> && std::is_same_v<In, std::int32_t>) {
      clamped += outside_16_bits(v);
      to[j] = narrow_to_16_bits(v);
    } else {
      to[j] = static_cast<Out>(v);
    }
  }
  return clamped;
}

// A grid into a plane of C order, on `shares` threads of the pool; adjacent
// cells take a loop the compiler vectorises. Returns the count of clamped
// cells.
template <typename In, typename Out>
long long convert(const Grid<In> &from, Out *to, int shares) {
  const py::ssize_t step = from.column_stride / static_cast<py::ssize_t>(sizeof(In));  // aligned, so exact
  std::vector<long long> clamped(shares, 0);
  for_line_shares(from.lines, shares, [&](int share, int first, int end) {
    for (int i = first; i < end; ++i) {
      Out *line = to + static_cast<std::size_t>(i) * from.columns;
      clamped[share] += from.lines_adjacent()
                           ? convert_line(from.line(i), std::integral_constant<int, 1>{}, from.columns, line)
                           : convert_line(from.line(i), step, from.columns, line);
    }
  });
  long long total = 0;
  for (long long c : clamped) total += c;
  return total;
}

template <typename Cell>
std::vector<const Cell *> rows_of(const Grid<Cell> &g) {
  std::vector<const Cell *> rows(g.lines);
  for (int i = 0; i < g.lines; ++i) rows[i] = g.line(i);
  return rows;
}

struct Arguments {
  long long n;
  int mask_code;
  int bits;
  int threads;
};

// A plane of 32-bit cells in C order, as a grid.
Grid<std::int32_t> dense(const std::int32_t *cells, int lines, int columns) {
  constexpr auto cell = static_cast<py::ssize_t>(sizeof(std::int32_t));
  return {reinterpret_cast<const char *>(cells), lines, columns, columns * cell, cell};
}

// Buffers of the module are not zero-filled first: their pages are first
// touched by the threads that fill them, on every core.
template <typename Cell>
std::unique_ptr<Cell[]> plane_to_fill(int lines, int columns) {
  return std::make_unique_for_overwrite<Cell[]>(static_cast<std::size_t>(lines) * columns);
}

// The DEM as the engine reads it (its own lines, or 32-bit cells widened or
// gathered once), the mask likewise, the smoothing, and the result in the
// cells asked for. Returns the count of clamped cells.
template <typename In, typename Out>
long long smooth_into(const Grid<In> &dem, const Grid<std::uint8_t> *mask, const Arguments &args, Out *out) {
  const int lines = dem.lines;
  const int columns = dem.columns;
  const int shares = std::min(share_count(lines, 64), args.threads);
  // A window below 2 smooths nothing: the result is the DEM, converted.
  if (window_rule(args.n) == WindowRule::copy) return convert(dem, out, shares);

  // A plane to smooth has lines (n + 1 of them at least): no rows yet means
  // that they must be gathered or widened.
  std::unique_ptr<std::int32_t[]> gathered;
  std::vector<const int *> dem_rows;
  if constexpr (std::is_same_v<In, std::int32_t>) {
    if (dem.lines_adjacent()) dem_rows = rows_of(dem);
  }
  if (dem_rows.empty()) {
    gathered = plane_to_fill<std::int32_t>(lines, columns);
    convert(dem, gathered.get(), shares);
    dem_rows = rows_of(dense(gathered.get(), lines, columns));
  }

  // Without a mask no cell is protected: every line reads one line of a
  // value that differs from the mask code.
  std::unique_ptr<std::uint8_t[]> mask_cells;
  std::vector<const unsigned char *> mask_rows(lines);
  if (mask == nullptr) {
    mask_cells = plane_to_fill<std::uint8_t>(1, columns);
    std::fill_n(mask_cells.get(), columns, args.mask_code == 0 ? 1 : 0);
    std::fill(mask_rows.begin(), mask_rows.end(), mask_cells.get());
  } else if (mask->lines_adjacent()) {
    mask_rows = rows_of(*mask);
  } else {
    mask_cells = plane_to_fill<std::uint8_t>(lines, columns);
    convert(*mask, mask_cells.get(), shares);
    for (int i = 0; i < lines; ++i) mask_rows[i] = mask_cells.get() + static_cast<std::size_t>(i) * columns;
  }

  // A 32-bit result is written by the engine itself; a 16-bit one is the
  // 32-bit result narrowed.
  std::unique_ptr<std::int32_t[]> wide;
  int *result = nullptr;
  if constexpr (std::is_same_v<Out, std::int32_t>) {
    result = out;
  } else {
    wide = plane_to_fill<std::int32_t>(lines, columns);
    result = wide.get();
  }
  std::vector<int *> result_rows(lines);
  for (int i = 0; i < lines; ++i) result_rows[i] = result + static_cast<std::size_t>(i) * columns;

  const Smoother smoother(static_cast<int>(args.n), lines, columns);
  const BandJob plane{dem_rows.data(), mask_rows.data(), args.mask_code, result_rows.data(), 0, lines, 0};
  ShareOptions options;
  options.shares = args.threads;
  if (smoother.smooth(plane, options) != Unfit::none)
    throw std::logic_error("the engine refused a job that the module accepted");

  if constexpr (std::is_same_v<Out, std::int32_t>) {
    return 0;
  } else {
    return convert(dense(result, lines, columns), out, shares);
  }
}

template <typename In, typename Out>
py::array smooth_cells(const py::array &dem, const py::array *mask, const Arguments &args) {
  const Grid<In> dem_grid = grid_of<In>(dem);
  Grid<std::uint8_t> mask_grid{};
  if (mask != nullptr) mask_grid = grid_of<std::uint8_t>(*mask);
  py::array_t<Out> out({dem.shape(0), dem.shape(1)});
  Out *cells = out.mutable_data();
  long long clamped = 0;
  {
    py::gil_scoped_release release;
    clamped = smooth_into<In, Out>(dem_grid, mask ? &mask_grid : nullptr, args, cells);
  }
  if (clamped > 0 &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 2,
                       "%lld cells of the result lie outside 0..65535 and were clamped to fit 16-bit cells",
                       clamped) < 0)
    throw py::error_already_set();
  return out;
}

// Whatever numpy makes an array of is taken, and then checked: a list of
// Python numbers gives 64-bit cells and is refused as such.
py::array as_array(const py::object &value, const char *name) {
  py::array a = py::array::ensure(value);
  if (!a) throw py::type_error(std::string(name) + " must be a numpy array");
  return a;
}

py::array smooth(const py::object &dem_object, py::handle window, const py::object &mask_argument, py::handle mask_code,
                 py::handle bits, py::handle threads) {
  const py::array dem_argument = as_array(dem_object, "dem");
  const py::dtype type = dem_argument.dtype();
  const bool cells16 = type.kind() == 'u' && type.itemsize() == 2;
  const bool cells32 = type.kind() == 'i' && type.itemsize() == 4;
  if (!cells16 && !cells32)
    throw py::value_error("dem must hold uint16 or int32 cells (the program's 16-bit and 32-bit DEMs), not " +
                          dtype_text(dem_argument));
  check_plane(dem_argument, "dem");
  const py::array dem = cells16 ? readable<std::uint16_t>(dem_argument) : readable<std::int32_t>(dem_argument);
  const int lines = static_cast<int>(dem.shape(0));
  const int columns = static_cast<int>(dem.shape(1));

  const bool masked = !mask_argument.is_none();
  py::array mask;
  if (masked) {
    mask = as_array(mask_argument, "mask");
    if (mask.dtype().kind() != 'u' || mask.dtype().itemsize() != 1)
      throw py::value_error("mask must hold uint8 cells, not " + dtype_text(mask));
    check_plane(mask, "mask");
    if (mask.shape(0) != lines || mask.shape(1) != columns)
      throw py::value_error("mask has shape " + shape_text(mask) + " but dem has shape " + shape_text(dem) +
                            ": they must be the same");
  }

  Arguments args{};
  // No mask value lies outside 0..255: such a code protects no cell.
  const long long code = whole_number(mask_code, "mask_code");
  args.mask_code = code < 0 || code > 255 ? -1 : static_cast<int>(code);
  const long long width = whole_number(bits, "bits");
  if (width != 16 && width != 32)
    throw py::value_error("bits must be 16 or 32 (the result's cells), not " + py::str(bits).cast<std::string>());
  args.bits = static_cast<int>(width);
  const long long count = whole_number(threads, "threads");
  if (count < 0)
    throw py::value_error("threads must be 0 (every core) or a number of threads, not " +
                          py::str(threads).cast<std::string>());
  // More threads than the process may run on would only wait for each other.
  const long long cores = usable_cpus();
  args.threads = static_cast<int>(count == 0 ? cores : std::min(count, cores));
  args.n = whole_number(window, "window");
  refuse_window(window_rule(args.n, lines, columns), args.n, window, lines, columns);

  const py::array *mask_used = masked ? &mask : nullptr;
  if (cells16)
    return args.bits == 32 ? smooth_cells<std::uint16_t, std::int32_t>(dem, mask_used, args)
                           : smooth_cells<std::uint16_t, std::uint16_t>(dem, mask_used, args);
  return args.bits == 32 ? smooth_cells<std::int32_t, std::int32_t>(dem, mask_used, args)
                         : smooth_cells<std::int32_t, std::uint16_t>(dem, mask_used, args);
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The dorvelune smoothing engine; dorvelune.smooth is its interface.";
  m.def("smooth", &smooth, "The cells of dorvelune.smooth, whose docstring says what they are.", py::arg("dem"),
        py::arg("window"), py::arg("mask"), py::arg("mask_code"), py::arg("bits"), py::arg("threads"));
  m.attr("__version__") = DORVELUNE_VERSION;
}
