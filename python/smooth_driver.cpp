#include "smooth_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "dem_cells.h"
#include "numpy_planes.h"
#include "pool.h"
#include "rules.h"
#include "schedule.h"
#include "smoother.h"

namespace {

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
  default_pool().for_line_shares(from.lines, shares, [&](int, int first, int end) {
    for (int i = first; i < end; ++i) {
      Out *line = to + static_cast<std::size_t>(i) * from.columns;
      if (from.lines_adjacent())
        convert_line(from.line(i), std::integral_constant<int, 1>{}, from.columns, line);
      else
        convert_line(from.line(i), step, from.columns, line);
    }
  });
}

// The valid cells beyond the engine's 32-bit cells: their count and range.
struct Beyond {
  long long count = 0;
  double low = 0;
  double high = 0;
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

// A valid cell whose result is the nodata value would read as nodata: it
// is moved beside it, as dorvelune-geo moves it.
template <typename In, typename Out>
void move_off_nodata(const Grid<In> &held, const std::vector<const unsigned char *> &valid_rows,
                     const Arguments &args, const ResultLines &band, Out *out, int shares) {
  const int columns = held.columns;
  const py::ssize_t step = held.column_stride / static_cast<py::ssize_t>(sizeof(In));
  const Out nodata =
      std::is_floating_point_v<Out> ? static_cast<Out>(args.nodata_value) : static_cast<Out>(args.nodata_bits);
  if constexpr (std::is_floating_point_v<Out>) {
    if (static_cast<double>(static_cast<float>(nodata)) != static_cast<double>(nodata)) return;  // no result equals it
  }
  default_pool().for_line_shares(band.count(), shares, [&](int, int first, int end) {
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
              moved_off_nodata(args.nodata_value, static_cast<double>(own[j * step]), value_range(type_of<In>())));
      }
    }
  });
}

// The DEM as the engine reads it (its own lines, or 32-bit cells widened or
// gathered once), the mask likewise, the smoothing, and the result in the
// cells asked for. `go_on` is asked between two steps of the smoothing
// whether to go on. Returns false when stopped.
template <typename In, typename Out, typename GoOn>
bool smooth_into(const Grid<In> &held, const Grid<std::uint8_t> *mask, const Grid<std::uint8_t> *valid,
                 const Arguments &args, const ResultLines &band, Out *out, const GoOn &go_on) {
  using W = Work<In>;
  const int columns = held.columns;
  const int count = band.count();
  const int shares = std::min(share_count(std::max(count, held.lines), least_lines_a_share), args.threads);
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
    default_pool().for_line_shares(held.lines, shares, [&](int, int first, int end) {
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
  const int step = lines_a_step_per_share * args.threads;
  for (int first = 0; first < count; first += step) {
    const int end = std::min(count, first + step);
    const unsigned char *const *valid_of_job = valid_rows.empty() ? nullptr : valid_rows.data();
    Unfit unfit = Unfit::none;
    if constexpr (std::is_same_v<W, float>) {
      FloatBandJob job{dem_rows.data(), mask_rows.data() + first, args.mask_code,  result_rows.data() + first,
                       band.first_line + first, band.first_line + end, band.held_first};
      job.valid = valid_of_job;
      job.nodata_result = static_cast<float>(args.nodata_result);
      unfit = smoother.smooth(job, options);
    } else {
      BandJob job{dem_rows.data(), mask_rows.data() + first, args.mask_code,  result_rows.data() + first,
                  band.first_line + first, band.first_line + end, band.held_first};
      job.valid = valid_of_job;
      // A nodata value beyond the engine's cells is put back after the conversion.
      job.nodata_result = fits_engine_cells(args.nodata_result) ? static_cast<int>(args.nodata_result) : 0;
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
      default_pool().for_line_shares(count, shares, [&](int, int first, int end) {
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
    default_pool().for_line_shares(count, shares, [&](int, int first, int end) {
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
                       const ResultLines &band) {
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

template <typename In>
py::array smooth_dem_of(const Checked &c) {
  return smooth_cells<In, In>(readable<In>(c.dem), c.masked ? &c.mask : nullptr, c.validated ? &c.valid : nullptr,
                              c.args, c.band);
}

}  // namespace

py::array smooth_checked(const Checked &c) {
  switch (c.cell_type) {
    case CellType::uint8: return smooth_dem_of<std::uint8_t>(c);
    case CellType::int8: return smooth_dem_of<std::int8_t>(c);
    case CellType::uint16: return smooth_dem_of<std::uint16_t>(c);
    case CellType::int16: return smooth_dem_of<std::int16_t>(c);
    case CellType::uint32: return smooth_dem_of<std::uint32_t>(c);
    case CellType::int32: return smooth_dem_of<std::int32_t>(c);
    case CellType::uint64: return smooth_dem_of<std::uint64_t>(c);
    case CellType::int64: return smooth_dem_of<std::int64_t>(c);
    case CellType::float32: return smooth_dem_of<float>(c);
    case CellType::float64: return smooth_dem_of<double>(c);
  }
  throw std::logic_error("a cell type without a smoothing");
}
