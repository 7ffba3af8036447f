// dorvelune._engine: the program's smoothing on numpy arrays. This layer only
// checks the arguments, lays the arrays out as the row-pointer planes of the
// engine, converts the cells as the front ends' policy says (16-bit cells
// for uint8 and uint16 DEMs, by zero extension; 32-bit cells for the other
// integers, those of uint32, int64 and uint64 DEMs only where their valid
// values fit; the result in the DEM's own type) and has the engine's
// smoother smooth a band of lines, or the whole plane, with the GIL
// released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cpus.h"
#include "dem_cells.h"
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
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(a.shape(d));
  }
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
  if (!PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr()))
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
  if (rule == WindowRule::copy)
    throw py::value_error("window size " + py::str(window).cast<std::string>() +
                          " is too small: the smoothing serves window sizes 2 to " + std::to_string(max_window_size));
  if (rule == WindowRule::too_large)
    throw py::value_error("window size " + py::str(window).cast<std::string>() +
                          " is too large: the smoothing serves window sizes 2 to " + std::to_string(max_window_size));
  if (rule == WindowRule::too_few_cells)
    throw py::value_error("window size " + std::to_string(n) + " needs at least " + std::to_string(n + 1) +
                          " lines and " + std::to_string(n + 1) + " columns, but the DEM has " + std::to_string(lines) +
                          " lines and " + std::to_string(columns) + " columns");
}

// One cell from one type to another as the program converts them: a DEM
// cell enters the engine's 32-bit cells unchanged (a 16-bit one by zero
// extension; a uint32 one was checked to fit), a result cell leaves in the
// DEM's type clamped to its range, as a 16-bit result is, never wrapped (an
// estimate lies within its window's values: nothing is clamped in fact).
template <typename Out, typename In>
Out converted(In v) {
  if constexpr (std::is_same_v<Out, In> || std::is_same_v<Out, std::int32_t> || std::is_floating_point_v<Out>) {
    return static_cast<Out>(v);
  } else if constexpr (std::is_same_v<Out, std::uint16_t>) {
    return narrow_to_16_bits(v);
  } else if constexpr (std::is_unsigned_v<Out> && sizeof(Out) >= sizeof(In)) {
    return static_cast<Out>(std::max<In>(v, 0));
  } else if constexpr (sizeof(Out) > sizeof(In)) {
    return static_cast<Out>(v);
  } else {
    return static_cast<Out>(std::clamp<In>(v, std::numeric_limits<Out>::min(), std::numeric_limits<Out>::max()));
  }
}

template <typename In, typename Out, typename Step>
void convert_line(const In *cells, Step step, int count, Out *to) {
  for (int j = 0; j < count; ++j) to[j] = converted<Out>(cells[j * step]);
}

// A grid into a plane of C order, on `shares` threads of the pool; adjacent
// cells take a loop the compiler vectorises.
template <typename In, typename Out>
void convert(const Grid<In> &from, Out *to, int shares) {
  const py::ssize_t step = from.column_stride / static_cast<py::ssize_t>(sizeof(In));  // aligned, so exact
  for_line_shares(from.lines, shares, [&](int, int first, int end) {
    for (int i = first; i < end; ++i) {
      Out *line = to + static_cast<std::size_t>(i) * from.columns;
      if (from.lines_adjacent())
        convert_line(from.line(i), std::integral_constant<int, 1>{}, from.columns, line);
      else
        convert_line(from.line(i), step, from.columns, line);
    }
  });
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

// The valid cells beyond the engine's 32-bit cells: their count and range.
struct Beyond {
  long long count = 0;
  double low = 0;
  double high = 0;
};

template <typename Cell>
std::vector<const Cell *> rows_of(const Grid<Cell> &g) {
  std::vector<const Cell *> rows(g.lines);
  for (int i = 0; i < g.lines; ++i) rows[i] = g.line(i);
  return rows;
}

struct Arguments {
  long long n;
  int mask_code;
  int threads;
  bool has_nodata = false;  // cells equal to `nodata` are nodata
  double nodata = 0;
  std::uint64_t nodata_bits = 0;  // an integer nodata, modulo 2^64: exact in any integer type
  double fill = 0;  // the result of a nodata cell
  Rounding rounding = default_rounding;

  // Whether a DEM cell is nodata by the nodata value (or is NaN or infinite).
  template <typename In>
  bool is_nodata(In cell) const {
    if constexpr (std::is_floating_point_v<In>)
      return !holds_elevation(static_cast<double>(cell), has_nodata, nodata);
    else
      return has_nodata && cell == static_cast<In>(nodata_bits);
  }
};

template <typename In>
Beyond beyond_32_bits(const Grid<In> &g, const Grid<std::uint8_t> *valid, const Arguments &args) {
  const py::ssize_t step = g.column_stride / static_cast<py::ssize_t>(sizeof(In));
  Beyond beyond;
  for (int i = 0; i < g.lines; ++i)
    for (int j = 0; j < g.columns; ++j) {
      const In cell = g.line(i)[j * step];
      const auto value = static_cast<double>(cell);
      if (fits_engine_cells(value) || args.is_nodata(cell) || (valid && valid->line(i)[j * valid->column_stride] == 0))
        continue;
      beyond.low = beyond.count == 0 ? value : std::min(beyond.low, value);
      beyond.high = beyond.count == 0 ? value : std::max(beyond.high, value);
      ++beyond.count;
    }
  return beyond;
}

// The engine's cells for a DEM's: 32-bit integers, or float32 for a float DEM.
template <typename In>
using Work = std::conditional_t<std::is_floating_point_v<In>, float, std::int32_t>;

// The result lines [first_line, end_line) of a raster of `lines` lines, from
// the DEM lines held from held_first on: the whole raster is the band of
// every line, held from line 0.
struct Band {
  int lines;
  int first_line;
  int end_line;
  int held_first;
  int count() const { return end_line - first_line; }
};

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

// A valid cell whose result is the nodata value would read as nodata: it
// is moved beside it, as dorvelune-geo moves it.
template <typename In, typename Out>
void move_off_nodata(const Grid<In> &held, const std::vector<const unsigned char *> &valid_rows,
                     const Arguments &args, const Band &band, Out *out, int shares) {
  const int columns = held.columns;
  const py::ssize_t step = held.column_stride / static_cast<py::ssize_t>(sizeof(In));
  const Out nodata = std::is_floating_point_v<Out> ? static_cast<Out>(args.nodata) : static_cast<Out>(args.nodata_bits);
  if constexpr (std::is_floating_point_v<Out>) {
    if (static_cast<double>(static_cast<float>(nodata)) != static_cast<double>(nodata)) return;  // no result equals it
  }
  for_line_shares(band.count(), shares, [&](int, int first, int end) {
    for (int i = first; i < end; ++i) {
      const int dem_line = band.first_line + i - band.held_first;
      const In *own = held.line(dem_line);
      Out *line = out + static_cast<std::size_t>(i) * columns;
      for (int j = 0; j < columns; ++j) {
        if (line[j] != nodata || valid_rows[dem_line][j] == 0) continue;
        if constexpr (std::is_floating_point_v<Out>)
          line[j] = static_cast<Out>(moved_off_nodata(static_cast<float>(nodata), static_cast<float>(own[j * step])));
        else
          line[j] = static_cast<Out>(
              moved_off_nodata(args.nodata, static_cast<double>(own[j * step]), value_range(type_of<In>())));
      }
    }
  });
}

// The smoothing runs as bands of this many lines per thread: between two of
// them the caller may stop it (Ctrl-C), and each keeps every thread busy.
constexpr int lines_per_share_of_a_step = 256;

// The DEM as the engine reads it (its own lines, or 32-bit cells widened or
// gathered once), the mask likewise, the smoothing, and the result in the
// cells asked for. `go_on` is asked between two steps of the smoothing
// whether to go on. Returns false when stopped.
template <typename In, typename Out, typename GoOn>
bool smooth_into(const Grid<In> &held, const Grid<std::uint8_t> *mask, const Grid<std::uint8_t> *valid,
                 const Arguments &args, const Band &band, Out *out, const GoOn &go_on) {
  using W = Work<In>;
  const int columns = held.columns;
  const int count = band.count();
  const int shares = std::min(share_count(std::max(count, held.lines), 64), args.threads);
  // A plane to smooth has lines (n + 1 of them at least): no rows yet means
  // that they must be gathered, widened or rounded to float32.
  std::unique_ptr<W[]> gathered;
  std::vector<const W *> dem_rows;
  if constexpr (std::is_same_v<In, W>) {
    if (held.lines_adjacent()) dem_rows = rows_of(held);
  }
  if (dem_rows.empty()) {
    gathered = plane_to_fill<W>(held.lines, columns);
    convert(held, gathered.get(), shares);
    dem_rows = rows_of(dense<W>(gathered.get(), held.lines, columns));
  }

  // Validity, where cells can be nodata beyond NaN and the infinities (the
  // engine's own): the cells valid in `valid` (when given) that differ from
  // the nodata value (when given), judged on the DEM's own cells.
  std::unique_ptr<std::uint8_t[]> valid_cells;
  std::vector<const unsigned char *> valid_rows;
  if (args.has_nodata || valid != nullptr) {
    valid_cells = plane_to_fill<std::uint8_t>(held.lines, columns);
    const py::ssize_t step = held.column_stride / static_cast<py::ssize_t>(sizeof(In));
    for_line_shares(held.lines, shares, [&](int, int first, int end) {
      for (int i = first; i < end; ++i) {
        std::uint8_t *line = valid_cells.get() + static_cast<std::size_t>(i) * columns;
        const In *cells = held.line(i);
        for (int j = 0; j < columns; ++j) {
          const bool given = valid == nullptr || valid->line(i)[j * valid->column_stride] != 0;
          line[j] = given && !args.is_nodata(cells[j * step]);
        }
      }
    });
    valid_rows = rows_of(dense<std::uint8_t>(valid_cells.get(), held.lines, columns));
  }

  // Without a mask no cell is protected: every line reads one line of a
  // value that differs from the mask code.
  std::unique_ptr<std::uint8_t[]> mask_cells;
  std::vector<const unsigned char *> mask_rows(count);
  if (mask == nullptr) {
    mask_cells = plane_to_fill<std::uint8_t>(1, columns);
    std::fill_n(mask_cells.get(), columns, args.mask_code == 0 ? 1 : 0);
    std::fill(mask_rows.begin(), mask_rows.end(), mask_cells.get());
  } else if (mask->lines_adjacent()) {
    mask_rows = rows_of(*mask);
  } else {
    mask_cells = plane_to_fill<std::uint8_t>(count, columns);
    convert(*mask, mask_cells.get(), shares);
    for (int i = 0; i < count; ++i) mask_rows[i] = mask_cells.get() + static_cast<std::size_t>(i) * columns;
  }

  // A result in the engine's cells is written by the engine itself; another
  // one is converted from them.
  std::unique_ptr<W[]> wide;
  W *result = nullptr;
  if constexpr (std::is_same_v<Out, W>) {
    result = out;
  } else {
    wide = plane_to_fill<W>(count, columns);
    result = wide.get();
  }
  std::vector<W *> result_rows(count);
  for (int i = 0; i < count; ++i) result_rows[i] = result + static_cast<std::size_t>(i) * columns;

  const Smoother smoother(static_cast<int>(args.n), band.lines, columns);
  ShareOptions options;
  options.shares = args.threads;
  const int step = lines_per_share_of_a_step * args.threads;
  for (int first = 0; first < count; first += step) {
    const int end = std::min(count, first + step);
    const unsigned char *const *valid_of_job = valid_rows.empty() ? nullptr : valid_rows.data();
    Unfit unfit = Unfit::none;
    if constexpr (std::is_same_v<W, float>) {
      FloatBandJob job{dem_rows.data(), mask_rows.data() + first, args.mask_code,  result_rows.data() + first,
                       band.first_line + first, band.first_line + end, band.held_first};
      job.valid = valid_of_job;
      job.nodata = static_cast<float>(args.fill);
      unfit = smoother.smooth(job, options);
    } else {
      BandJob job{dem_rows.data(), mask_rows.data() + first, args.mask_code,  result_rows.data() + first,
                  band.first_line + first, band.first_line + end, band.held_first};
      job.valid = valid_of_job;
      // A nodata value beyond the engine's cells is put back after the conversion.
      job.nodata = fits_engine_cells(args.fill) ? static_cast<int>(args.fill) : 0;
      job.rounding = args.rounding;
      unfit = smoother.smooth(job, options);
    }
    if (unfit != Unfit::none)
      throw std::logic_error("the engine refused a job that the module accepted");
    if (end < count && !go_on()) return false;
  }

  if constexpr (!std::is_same_v<Out, W>) convert(dense<W>(result, count, columns), out, shares);
  // A nodata value beyond the engine's cells (an int64 DEM's, uint32's
  // 4294967295) is put back in the DEM's own type.
  if constexpr (std::is_integral_v<Out> && !std::is_same_v<Out, W>) {
    if (args.has_nodata && !valid_rows.empty())
      for_line_shares(count, shares, [&](int, int first, int end) {
        for (int i = first; i < end; ++i) {
          const unsigned char *line_valid = valid_rows[band.first_line + i - band.held_first];
          Out *line = out + static_cast<std::size_t>(i) * columns;
          for (int j = 0; j < columns; ++j)
            if (line_valid[j] == 0) line[j] = static_cast<Out>(args.nodata_bits);
        }
      });
  }
  if (args.has_nodata && !valid_rows.empty()) move_off_nodata(held, valid_rows, args, band, out, shares);
  // A float64 DEM is smoothed in float32, but its protected cells keep
  // their own value, to the last bit.
  if constexpr (keeps_protected_values(type_of<In>())) {
    const py::ssize_t step = held.column_stride / static_cast<py::ssize_t>(sizeof(In));
    for_line_shares(count, shares, [&](int, int first, int end) {
      for (int i = first; i < end; ++i) {
        const int dem_line = band.first_line + i - band.held_first;
        const In *cells = held.line(dem_line);
        for (int j = 0; j < columns; ++j) {
          const bool kept = mask_rows[i][j] == args.mask_code && std::isfinite(cells[j * step]) &&
                            (valid_rows.empty() || valid_rows[dem_line][j] != 0);
          if (kept) out[static_cast<std::size_t>(i) * columns + j] = cells[j * step];
        }
      }
    });
  }
  return true;
}

template <typename In, typename Out>
py::array smooth_cells(const py::array &held, const py::array *mask, const py::array *valid, const Arguments &args,
                       const Band &band) {
  const Grid<In> held_grid = grid_of<In>(held);
  Grid<std::uint8_t> mask_grid{};
  if (mask != nullptr) mask_grid = grid_of<std::uint8_t>(*mask);
  Grid<std::uint8_t> valid_grid{};
  if (valid != nullptr) valid_grid = grid_of<std::uint8_t>(*valid);
  if constexpr (std::is_same_v<In, std::uint32_t> || (std::is_integral_v<In> && sizeof(In) == 8)) {
    const Beyond beyond = beyond_32_bits(held_grid, valid ? &valid_grid : nullptr, args);
    if (beyond.count > 0)
      throw py::value_error(beyond_engine_cells("dem", type_of<In>(), beyond.count, beyond.low, beyond.high));
  }
  py::array_t<Out> out({static_cast<py::ssize_t>(band.count()), held.shape(1)});
  Out *cells = out.mutable_data();
  bool finished = false;
  {
    py::gil_scoped_release release;
    // Ctrl-C is seen between two steps, in the thread that holds the
    // interpreter's signals; the exception it sets is raised below.
    const auto go_on = [] {
      py::gil_scoped_acquire acquire;
      return PyErr_CheckSignals() == 0;
    };
    finished = smooth_into<In, Out>(held_grid, mask ? &mask_grid : nullptr, valid ? &valid_grid : nullptr, args, band,
                                    cells, go_on);
  }
  if (!finished) throw py::error_already_set();
  return out;
}

// Whatever numpy makes an array of is taken, and then checked: a list of
// Python numbers gives 64-bit cells and is refused as such.
py::array as_array(const py::object &value, const char *name) {
  py::array a = py::array::ensure(value);
  if (!a) throw py::type_error(std::string(name) + " must be a numpy array");
  return a;
}

// The cell type of a numpy DEM, as the policy names them.
CellType cells_of(const py::array &dem) {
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
bool bool_mask(const py::array &mask) { return mask.dtype().kind() == 'b'; }

void check_mask(const py::array &mask, long long lines, long long columns, const std::string &dem_shape) {
  if ((mask.dtype().kind() != 'u' || mask.dtype().itemsize() != 1) && !bool_mask(mask))
    throw py::value_error("mask must hold uint8 or bool cells, not " + dtype_text(mask));
  check_plane(mask, "mask");
  if (mask.shape(0) != lines || mask.shape(1) != columns)
    throw py::value_error("mask has shape " + shape_text(mask) + " but dem has shape " + dem_shape +
                          ": they must be the same");
}

// The arguments that say which cells are nodata and how an estimate becomes
// an integer.
struct CellRules {
  py::handle nodata;
  py::handle rounding;
};

// A real number, or a whole number for an integer DEM (a float of whole
// value too: -9999.0 is how nodata often comes); `name` for the messages.
struct CellValue {
  double value;
  std::uint64_t bits;  // an integer value modulo 2^64
};

CellValue cell_value(py::handle value, const char *name, const py::array &dem, CellType cells) {
  if (is_floating(cells)) {
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr()))
      throw py::type_error(std::string(name) + " must be a number, not " +
                           py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    return {py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(), 0};
  }
  py::object whole;
  if (PyFloat_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("floating"))) {
    const double d = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (!std::isfinite(d) || d != std::floor(d))
      throw py::value_error(std::string(name) + " " + py::str(value).cast<std::string>() +
                            " is no value of the DEM's " + dtype_text(dem) + " cells");
    whole = py::int_(py::float_(d));
  } else {
    whole_number(value, name);  // refuses what is no whole number
    whole = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  }
  // Compared as Python integers: exact for every 64-bit type.
  const py::object info = py::module_::import("numpy").attr("iinfo")(dem.dtype());
  const py::object low = info.attr("min"), high = info.attr("max");
  if (whole < low || whole > high)
    throw py::value_error(std::string(name) + " " + py::str(value).cast<std::string>() + " lies outside the DEM's " +
                          dtype_text(dem) + " cells, " + py::str(low).cast<std::string>() + " to " +
                          py::str(high).cast<std::string>());
  const py::object modulo = whole.attr("__mod__")(py::int_(1).attr("__lshift__")(64));
  return {py::float_(whole).cast<double>(), modulo.cast<std::uint64_t>()};
}

void apply_cell_rules(Arguments &args, const CellRules &rules, const py::array &dem, CellType cells) {
  if (!rules.nodata.is_none()) {
    args.has_nodata = true;
    const CellValue nodata = cell_value(rules.nodata, "nodata", dem, cells);
    args.nodata = nodata.value;
    args.nodata_bits = nodata.bits;
  }
  // Nodata cells take the nodata value; without one (a masked array's masked
  // cells, NaN), NaN in a float DEM and 0 in an integer one.
  if (args.has_nodata)
    args.fill = args.nodata;
  else
    args.fill = is_floating(cells) ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  const std::string text = py::isinstance<py::str>(rules.rounding) ? rules.rounding.cast<std::string>() : "";
  if (const std::optional<Rounding> rounding = rounding_named(text))
    args.rounding = *rounding;
  else
    throw py::value_error("rounding must be \"truncate\" or \"nearest\", not " +
                          py::repr(rules.rounding).cast<std::string>());
}

// Every argument but the arrays, checked against a raster of `lines` x
// `columns` cells.
Arguments arguments_of(py::handle window, py::handle mask_code, py::handle threads, long long lines,
                       long long columns) {
  Arguments args{};
  // No mask value lies outside 0..255: such a code protects no cell.
  const long long code = whole_number(mask_code, "mask_code");
  args.mask_code = code < 0 || code > 255 ? -1 : static_cast<int>(code);
  const long long count = whole_number(threads, "threads");
  if (count < 0)
    throw py::value_error("threads must be 0 (every core) or a number of threads, not " +
                          py::str(threads).cast<std::string>());
  // More threads than the process may run on would only wait for each other.
  const long long cores = usable_cpus();
  args.threads = static_cast<int>(count == 0 ? cores : std::min(count, cores));
  args.n = whole_number(window, "window");
  refuse_window(window_rule(args.n, lines, columns), args.n, window, static_cast<int>(lines),
                static_cast<int>(columns));
  return args;
}

// The checked DEM, mask, validity and arguments of a band.
struct Checked {
  py::array dem;
  CellType cells;
  bool masked = false;
  py::array mask;
  bool validated = false;  // valid cells given, of the DEM's shape
  py::array valid;
  Arguments args;
};

void check_valid(Checked &c, const py::object &valid) {
  if (valid.is_none()) return;
  c.valid = as_array(valid, "valid");
  if (!bool_mask(c.valid) || c.valid.ndim() != 2 || c.valid.shape(0) != c.dem.shape(0) ||
      c.valid.shape(1) != c.dem.shape(1))
    throw py::value_error("valid must be a bool array of the DEM's shape");
  c.validated = true;
}

Checked checked(const py::object &dem_object, py::handle window, const py::object &mask_argument,
                py::handle mask_code, const CellRules &rules, py::handle threads) {
  Checked c;
  c.dem = as_array(dem_object, "dem");
  c.cells = cells_of(c.dem);
  check_plane(c.dem, "dem");
  c.masked = !mask_argument.is_none();
  if (c.masked) {
    c.mask = as_array(mask_argument, "mask");
    check_mask(c.mask, c.dem.shape(0), c.dem.shape(1), shape_text(c.dem));
  }
  c.args = arguments_of(window, mask_code, threads, c.dem.shape(0), c.dem.shape(1));
  apply_cell_rules(c.args, rules, c.dem, c.cells);
  if (c.masked && bool_mask(c.mask)) c.args.mask_code = 1;
  return c;
}

template <typename In>
py::array smooth_band_of(const Checked &c, const Band &band) {
  return smooth_cells<In, In>(readable<In>(c.dem), c.masked ? &c.mask : nullptr, c.validated ? &c.valid : nullptr,
                              c.args, band);
}

py::array smooth_checked(const Checked &c, const Band &band) {
  switch (c.cells) {
    case CellType::uint8: return smooth_band_of<std::uint8_t>(c, band);
    case CellType::int8: return smooth_band_of<std::int8_t>(c, band);
    case CellType::uint16: return smooth_band_of<std::uint16_t>(c, band);
    case CellType::int16: return smooth_band_of<std::int16_t>(c, band);
    case CellType::uint32: return smooth_band_of<std::uint32_t>(c, band);
    case CellType::int32: return smooth_band_of<std::int32_t>(c, band);
    case CellType::uint64: return smooth_band_of<std::uint64_t>(c, band);
    case CellType::int64: return smooth_band_of<std::int64_t>(c, band);
    case CellType::float32: return smooth_band_of<float>(c, band);
    case CellType::float64: return smooth_band_of<double>(c, band);
  }
  throw std::logic_error("a cell type without a smoothing");
}

// Whether no cell of the mask equals the code; most masks answer at their
// first lines.
bool protects_no_cell(const Grid<std::uint8_t> &mask, int code) {
  if (code < 0) return true;
  for (int i = 0; i < mask.lines; ++i) {
    const std::uint8_t *line = mask.line(i);
    if (mask.lines_adjacent()) {
      if (std::memchr(line, code, mask.columns) != nullptr) return false;
    } else {
      for (int j = 0; j < mask.columns; ++j)
        if (line[j * mask.column_stride] == code) return false;
    }
  }
  return true;
}

// The values a mask holds, as "0, 2 and 3" (or "False" for a bool mask).
std::string values_held(const Grid<std::uint8_t> &mask, bool as_bool) {
  std::vector<bool> held(256, false);
  for (int i = 0; i < mask.lines; ++i)
    for (int j = 0; j < mask.columns; ++j) held[mask.line(i)[j * mask.column_stride]] = true;
  std::vector<std::string> names;
  for (int v = 0; v < 256; ++v)
    if (held[v]) names.push_back(as_bool ? (v ? "True" : "False") : std::to_string(v));
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

// A mask given that protects no cell is likely a mistake (a code that
// names no river, a mask of 0 and 255): the call warns, naming its values.
void warn_of_a_mask_that_protects_nothing(const Checked &c, py::handle mask_code) {
  if (!c.masked || c.mask.size() == 0) return;
  const Grid<std::uint8_t> mask = grid_of<std::uint8_t>(c.mask);
  if (!protects_no_cell(mask, c.args.mask_code)) return;
  const std::string message =
      bool_mask(c.mask) ? "mask protects no cell: it holds " + values_held(mask, true) + " only"
                        : "mask protects no cell: no cell holds mask_code " + py::str(mask_code).cast<std::string>() +
                              "; it holds " + values_held(mask, false);
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
}

py::array smooth(const py::object &dem, py::handle window, const py::object &mask, py::handle mask_code,
                 py::handle nodata, py::handle rounding, py::handle threads, const py::object &valid) {
  Checked c = checked(dem, window, mask, mask_code, CellRules{nodata, rounding}, threads);
  check_valid(c, valid);
  warn_of_a_mask_that_protects_nothing(c, mask_code);
  const int lines = static_cast<int>(c.dem.shape(0));
  return smooth_checked(c, Band{lines, 0, lines, 0});
}

void check(const py::object &dem, py::handle window, const py::object &mask, py::handle mask_code,
           py::handle nodata, py::handle rounding, py::handle threads) {
  checked(dem, window, mask, mask_code, CellRules{nodata, rounding}, threads);
}

int line_number(py::handle value, const char *name) {
  const long long v = whole_number(value, name);
  if (v < 0 || v > INT_MAX) throw py::value_error(std::string(name) + " must be a line number");
  return static_cast<int>(v);
}

// The DEM lines [first, end) that the windows of result lines [first_line,
// end_line) of a raster of `lines` lines read, with window size n.
py::tuple held_lines_of(py::handle first_line, py::handle end_line, py::handle window, py::handle lines) {
  const int first = line_number(first_line, "first_line");
  const int end = line_number(end_line, "end_line");
  const int all = line_number(lines, "lines");
  const long long n = whole_number(window, "window");
  if (first > end || end > all) throw py::value_error("the band's lines are not lines of the raster");
  if (window_rule(n, all, 1 + max_window_size) != WindowRule::smooth) return py::make_tuple(first, end);
  const HeldLines held = held_lines(first, end, static_cast<int>(n), all);
  return py::make_tuple(held.first, held.end);
}

// One band of a raster of `lines` lines: `held` holds DEM lines from
// held_first on, at least those that the windows of result lines
// [first_line, end_line) read; `mask` holds the band's own lines. The
// arguments are checked as for the whole raster.
py::array smooth_band(const py::object &held_object, py::handle window, const py::object &mask_argument,
                      py::handle mask_code, py::handle nodata, py::handle rounding, py::handle threads,
                      py::handle lines, py::handle first_line, py::handle end_line, py::handle held_first) {
  const py::array held = as_array(held_object, "dem");
  Checked c;
  c.cells = cells_of(held);
  check_plane(held, "dem");
  const Band band{line_number(lines, "lines"), line_number(first_line, "first_line"),
                  line_number(end_line, "end_line"), line_number(held_first, "held_first")};
  const long long columns = held.shape(1);
  c.args = arguments_of(window, mask_code, threads, band.lines, columns);
  apply_cell_rules(c.args, CellRules{nodata, rounding}, held, c.cells);
  const py::tuple needed = held_lines_of(first_line, end_line, window, lines);
  if (band.held_first > needed[0].cast<int>() || band.held_first + held.shape(0) < needed[1].cast<int>())
    throw py::value_error("dem holds lines " + std::to_string(band.held_first) + " to " +
                          std::to_string(band.held_first + held.shape(0)) + " but the band's windows read lines " +
                          std::to_string(needed[0].cast<int>()) + " to " + std::to_string(needed[1].cast<int>()));
  c.masked = !mask_argument.is_none();
  if (c.masked) {
    c.mask = as_array(mask_argument, "mask");
    check_mask(c.mask, band.count(), columns,
               "(" + std::to_string(band.count()) + ", " + std::to_string(columns) + ")");
  }
  if (c.masked && bool_mask(c.mask)) c.args.mask_code = 1;
  c.dem = held;
  return smooth_checked(c, band);
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  m.doc() = "The dorvelune smoothing engine; dorvelune.smooth is its interface.";
  m.def("smooth", &smooth, "The cells of dorvelune.smooth, whose docstring says what they are.", py::arg("dem"),
        py::arg("window"), py::arg("mask"), py::arg("mask_code"), py::arg("nodata"), py::arg("rounding"),
        py::arg("threads"), py::arg("valid") = py::none());
  m.def("check", &check, "The refusals of smooth, without smoothing: the arrays' cells, shapes and the arguments.",
        py::arg("dem"), py::arg("window"), py::arg("mask"), py::arg("mask_code"), py::arg("nodata"),
        py::arg("rounding"), py::arg("threads"));
  m.def("held_lines", &held_lines_of, "The DEM lines [first, end) that the windows of a band of result lines read.",
        py::arg("first_line"), py::arg("end_line"), py::arg("window"), py::arg("lines"));
  m.def("smooth_band", &smooth_band, "The result lines [first_line, end_line) of a raster of `lines` lines, from "
        "the DEM lines held from held_first on.", py::arg("dem"), py::arg("window"), py::arg("mask"),
        py::arg("mask_code"), py::arg("nodata"), py::arg("rounding"), py::arg("threads"), py::arg("lines"),
        py::arg("first_line"), py::arg("end_line"), py::arg("held_first"));
  m.attr("__version__") = DORVELUNE_VERSION;
}
