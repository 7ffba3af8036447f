/*
 * Turns the Python arguments of a smoothing into a Checked value, throwing a Python exception at
 * the first one that does not fit. The DEM comes first, because its cell type decides how nodata
 * is read and its shape bounds the window and the mask. Whole numbers go through one saturating
 * conversion, so a huge value fails the range checks that follow instead of wrapping into range. A
 * band is judged twice: its window against the whole raster, its arrays against the lines they
 * hold or produce.
 */
#include "smooth_arguments.h"

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "cpus.h"
#include "numpy_planes.h"
#include "rules.h"

// A whole-number argument as a 64-bit value, saturated: 10**30 is simply
// above every limit.
long long whole_number(py::handle value, const char *name) {
  // A Python bool is an int and has an index, so without the second test True would pass as 1.
  if (!PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr()))
    throw py::type_error(std::string(name) + " must be a whole number, not " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // On overflow the call returns -1 and sets no exception, so the flag has to be read before the
  // error test.
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  // -1 is also an ordinary value; only a pending exception makes it a failure.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

namespace {

int line_number(py::handle value, const char *name) {
  const long long v = whole_number(value, name);
  if (v < 0 || v > INT_MAX) throw py::value_error(std::string(name) + " must be a line number");
  return static_cast<int>(v);
}

}  // namespace

py::tuple held_lines_of(py::handle first_line, py::handle end_line, py::handle window, py::handle lines) {
  const int first = line_number(first_line, "first_line");
  const int end = line_number(end_line, "end_line");
  const int all = line_number(lines, "lines");
  const long long n = whole_number(window, "window");
  // An empty band, first equal to end, passes.
  if (first > end || end > all) throw py::value_error("the band's lines are not lines of the raster");
  // The column count given here is just enough for the largest window, so only the window size and
  // the raster's lines decide. A window that cannot be served yields the band's own lines, not an
  // exception; checked() has already refused such a window by the time it asks.
  if (window_rule(n, all, 1 + max_window_size) != WindowRule::smooth) return py::make_tuple(first, end);
  const HeldLines held = held_lines(first, end, static_cast<int>(n), all);
  return py::make_tuple(held.first, held.end);
}

namespace {

void check_plane(const py::array &a, const char *name) {
  if (a.ndim() != 2)
    throw py::value_error(std::string(name) + " must be a 2-D array of lines and columns, not a " +
                          std::to_string(a.ndim()) + "-D one of shape " + shape_text(a));
  // Lines and columns are later narrowed to int, which keeps their value only after this test.
  for (py::ssize_t d = 0; d < 2; ++d)
    if (a.shape(d) > INT_MAX)
      throw py::value_error(std::string(name) + " has " + std::to_string(a.shape(d)) + (d ? " columns" : " lines") +
                            ": the smoothing serves at most " + std::to_string(INT_MAX) + " lines and columns");
}

// The program's refusals of a window size, in its words.
void refuse_window(WindowRule rule, long long n, py::handle window, int lines, int columns) {
  // The message prints the Python object, not n, which may be saturated: 10**30 appears as it was
  // given.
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

void check_mask(const py::array &mask, long long lines, long long columns, const std::string &dem_shape) {
  if ((mask.dtype().kind() != 'u' || mask.dtype().itemsize() != 1) && !bool_mask(mask))
    throw py::value_error("mask must hold uint8 or bool cells, not " + dtype_text(mask));
  check_plane(mask, "mask");
  if (mask.shape(0) != lines || mask.shape(1) != columns)
    throw py::value_error("mask has shape " + shape_text(mask) + " but dem has shape " + dem_shape +
                          ": they must be the same");
}

// A real number, or a whole number for an integer DEM (a float of whole
// value too: -9999.0 is how nodata often comes); `name` for the messages.
struct CellValue {
  double value;
  // Kept beside the double because a double cannot hold every 64-bit integer: 2^63 - 1 becomes
  // 2^63.
  std::uint64_t bits;  // an integer value modulo 2^64
};

CellValue cell_value(py::handle value, const char *name, const py::array &dem, CellType cell_type) {
  if (is_floating(cell_type)) {
    // Python's number test also accepts bool and complex, so both are refused separately.
    if (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr()))
      throw py::type_error(std::string(name) + " must be a number, not " +
                           py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    // The bits stay 0: floating cells are compared by value.
    return {py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(), 0};
  }
  py::object whole;
  // numpy's float32 scalar is not a Python float, hence the second test.
  if (PyFloat_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("floating"))) {
    const double d = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    // Infinity equals its own floor, so finiteness needs a test of its own.
    if (!std::isfinite(d) || d != std::floor(d))
      throw py::value_error(std::string(name) + " " + py::str(value).cast<std::string>() +
                            " is no value of the DEM's " + dtype_text(dem) + " cells");
    whole = py::int_(py::float_(d));
  } else {
    // The result is dropped because it saturates: a uint64 nodata above 2^63 - 1 would be changed.
    // The Python integer taken next keeps every digit.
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
  // Python's remainder is never negative for a positive divisor: -9999 becomes 2^64 - 9999, which
  // Arguments::is_nodata casts back to -9999 in an int16 DEM.
  const py::object modulo = whole.attr("__mod__")(py::int_(1).attr("__lshift__")(64));
  return {py::float_(whole).cast<double>(), modulo.cast<std::uint64_t>()};
}

void apply_cell_rules(Arguments &args, const CellArguments &rules, const py::array &dem, CellType cell_type) {
  if (!rules.nodata.is_none()) {
    args.has_nodata = true;
    const CellValue nodata = cell_value(rules.nodata, "nodata", dem, cell_type);
    args.nodata_value = nodata.value;
    args.nodata_bits = nodata.bits;
  }
  // Nodata cells take the nodata value; without one (a masked array's masked
  // cells, NaN), NaN in a float DEM and 0 in an integer one.
  if (args.has_nodata)
    args.nodata_result = args.nodata_value;
  else
    args.nodata_result = is_floating(cell_type) ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  // Anything but a str is not cast, since pybind11 would throw its own error in place of the
  // message below.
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
  // With 8 usable cores, 0 gives 8, 3 stays 3 and 100 gives 8; the result is bounded before it is
  // narrowed.
  args.threads = static_cast<int>(count == 0 ? cores : std::min(count, cores));
  args.n = whole_number(window, "window");
  refuse_window(window_rule(args.n, lines, columns), args.n, window, static_cast<int>(lines),
                static_cast<int>(columns));
  return args;
}

}  // namespace

void check_valid(Checked &c, const py::object &valid) {
  if (valid.is_none()) return;
  c.valid = as_array(valid, "valid");
  // The dimension count is tested before the shape, since asking an array for an axis it lacks
  // throws. The shape is that of the DEM lines held, not of the band's result lines as for the
  // mask.
  if (!bool_mask(c.valid) || c.valid.ndim() != 2 || c.valid.shape(0) != c.dem.shape(0) ||
      c.valid.shape(1) != c.dem.shape(1))
    throw py::value_error("valid must be a bool array of the DEM's shape");
  c.validated = true;
}

namespace {

void check_mask_argument(Checked &c, const py::object &mask_argument, long long columns) {
  c.masked = !mask_argument.is_none();
  if (!c.masked) return;
  c.mask = as_array(mask_argument, "mask");
  check_mask(c.mask, c.band.count(), columns,
             "(" + std::to_string(c.band.count()) + ", " + std::to_string(columns) + ")");
}

// A band's DEM holds at least the lines that its windows read.
void check_held_lines(const Checked &c, const BandArguments &band, py::handle window) {
  const py::tuple needed = held_lines_of(band.first_line, band.end_line, window, band.lines);
  // Summed in 64 bits, as held_first alone may be close to INT_MAX.
  const long long held_end = c.band.held_first + c.dem.shape(0);
  if (c.band.held_first > needed[0].cast<int>() || held_end < needed[1].cast<int>())
    throw py::value_error("dem holds lines " + std::to_string(c.band.held_first) + " to " + std::to_string(held_end) +
                          " but the band's windows read lines " + std::to_string(needed[0].cast<int>()) + " to " +
                          std::to_string(needed[1].cast<int>()));
}

}  // namespace

Checked checked(const py::object &dem, py::handle window, const py::object &mask, py::handle mask_code,
                const CellArguments &rules, py::handle threads, const BandArguments *band) {
  Checked c;
  c.dem = as_array(dem, "dem");
  c.cell_type = cell_type_of(c.dem);
  check_plane(c.dem, "dem");
  const int lines = static_cast<int>(c.dem.shape(0));
  const long long columns = c.dem.shape(1);
  if (band == nullptr) {
    c.band = ResultLines{lines, 0, lines, 0};
    check_mask_argument(c, mask, columns);
  } else {
    // Braces evaluate from left to right, so the first bad line number in this order is the one
    // reported.
    c.band = ResultLines{line_number(band->lines, "lines"), line_number(band->first_line, "first_line"),
                  line_number(band->end_line, "end_line"), line_number(band->held_first, "held_first")};
  }
  // The window is judged against the raster's lines, not the fewer lines a band may hold.
  c.args = arguments_of(window, mask_code, threads, c.band.lines, columns);
  apply_cell_rules(c.args, rules, c.dem, c.cell_type);
  if (band != nullptr) {
    // Comes before the mask because it also establishes that first_line does not exceed end_line,
    // without which the band's count could be negative.
    check_held_lines(c, *band, window);
    check_mask_argument(c, mask, columns);
  }
  // True is stored as byte 1, so a bool mask overrides the caller's mask_code, which must still be
  // a whole number.
  if (c.masked && bool_mask(c.mask)) c.args.mask_code = 1;
  return c;
}
