#include "band_smoothing.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/output_cells.h"
#include "pool.h"
#include "rules.h"
#include "smoother.h"
#include "stage_shares.h"
#include "window.h"

namespace {

template <typename T>
std::vector<T *> rows_of(std::vector<T> &cells, int lines, std::size_t columns) {
  std::vector<T *> rows(lines);
  for (int i = 0; i < lines; ++i) rows[i] = cells.data() + i * columns;
  return rows;
}

template <typename T>
std::vector<const T *> const_rows_of(const std::vector<T> &cells, int lines, std::size_t columns) {
  std::vector<const T *> rows(lines);
  for (int i = 0; i < lines; ++i) rows[i] = cells.data() + i * columns;
  return rows;
}

// What the block's results settle for the end of the run: the cells
// written as nodata, the valid cells kept by the rivers or the mask, the
// smoothed cells moved off the nodata value, those smoothed over a window
// holding nodata, and what the smoothing changed.
// The changes of a line's cells where they are whole units below 2^21, in
// integers: the long double sums of whole numbers are exact below 2^64, so
// they are added to the line's ChangeSums at its end, as they are, and the
// sums are those of the cells added one by one.
struct WholeChanges {
  static constexpr long long below = 1LL << 21;
  long long cells = 0;
  long long sum = 0;
  unsigned long long squares = 0;
  long long largest = 0;
  void add(long long change) {
    ++cells;
    sum += change;
    squares += static_cast<unsigned long long>(change * change);
    largest = std::max(largest, change < 0 ? -change : change);
  }
  void move_to(ChangeSums &change) {
    if (cells == 0) return;
    change.cells += cells;
    change.sum += static_cast<long double>(sum);
    change.squares += static_cast<long double>(squares);
    change.largest = std::max(change.largest, static_cast<double>(largest));
    *this = {};
  }
};

struct Settled {
  long long nodata = 0;
  long long kept = 0;
  long long moved_off_nodata = 0;
  long long renormalised = 0;
  ChangeSums change;
};

// The block's own results, cell by cell, in one pass of shares of lines on
// the pool. A smoothed cell whose estimate is the nodata value would be
// read as nodata (0 on a coastal DEM whose nodata is 0): it is moved beside
// it, before its change is summed. The change is in the DEM's units:
// import's cells are scaled, and a Float64 DEM's protected values are its
// own.
template <typename Cell>
class ResultSettler {
 public:
  ResultSettler(const SmoothingRequest &r, BandWork &work)
      : r_(r),
        work_(work),
        planes_(work.planes<Cell>()),
        own_first_(work.own_first()),
        holes_(!work.holes.empty()),
        originals_(!work.original.empty()),
        range_(value_range(r.cell_type)),
        moves_(r.has_nodata && r.path != CellPath::import &&
               // a nodata value that no result can equal moves none
               (floating ? static_cast<double>(static_cast<float>(r.nodata_value)) == r.nodata_value
                         : fits_engine_cells(r.nodata_value))),
        counts_renormalised_(!work.validity.empty()),
        whole_changes_(!floating && r.rule.scale == 1 && work.block.count() < WholeChanges::below) {}

  void settle(SmoothTally &tally) {
    const int lines = work_.band.lines();
    const long long cells = static_cast<long long>(lines) * work_.block.count();
    const int shares = static_cast<int>(
        std::clamp<long long>(cells / least_cells_a_share, 1, std::min(lines, run_threads(r_.options))));
    std::vector<Settled> parts(static_cast<std::size_t>(shares));
    default_pool().for_line_shares(lines, shares, [&](int share, int first, int end) {
      Settled &part = parts[static_cast<std::size_t>(share)];
      std::vector<int> window_holes, column_holes;
      WholeChanges whole;
      for (int i = first; i < end; ++i) {
        if (counts_renormalised_) holes_in_windows(i, column_holes, window_holes);
        const std::size_t line = static_cast<std::size_t>(i) * work_.width();
        if (plain_line(line + work_.own_column(), part, whole)) {
          whole.move_to(part.change);
          continue;
        }
        for (int j = work_.block.first; j < work_.block.end; ++j) {
          const std::size_t column = static_cast<std::size_t>(j - work_.block.held_first);
          settle_cell(line + column, part, whole);
          if (counts_renormalised_) part.renormalised += renormalised(line + column, column, window_holes);
        }
        whole.move_to(part.change);
      }
    });
    for (const Settled &part : parts) {
      tally.nodata += part.nodata;
      tally.kept += part.kept;
      tally.moved_off_nodata += part.moved_off_nodata;
      tally.renormalised += part.renormalised;
      tally.change.add(part.change);
    }
  }

 private:
  static constexpr bool floating = std::is_same_v<Cell, float>;

  // The own cells of a line from `k` on where no cell is nodata and no
  // result can be the nodata value, in one pass the compiler vectorises:
  // false, nothing counted, where a change is not a whole number below
  // 2^21 (settle_cell then takes the line).
  bool plain_line(std::size_t k, Settled &part, WholeChanges &whole) const {
    if constexpr (floating) {
      return false;
    } else {
      if (holes_ || moves_ || !whole_changes_) return false;
      const std::int32_t *result = planes_.result.data() + k;
      const std::int32_t *own = planes_.dem.data() + own_first_ + k;
      const std::uint8_t *protection = work_.protection.data() + k;
      const int count = work_.block.count();
      long long kept = 0, sum = 0, largest = 0;
      unsigned long long squares = 0;
      for (int j = 0; j < count; ++j) {
        const long long kept_cell = protection[j] != 0 ? 1 : 0;
        const long long change = kept_cell != 0 ? 0 : static_cast<long long>(result[j]) - own[j];
        kept += kept_cell;
        sum += change;
        squares += static_cast<unsigned long long>(change * change);
        largest = std::max(largest, change < 0 ? -change : change);
      }
      if (largest >= WholeChanges::below) return false;
      part.kept += kept;
      whole.cells += count - kept;
      whole.sum += sum;
      whole.squares += squares;
      whole.largest = std::max(whole.largest, largest);
      return true;
    }
  }

  void settle_cell(std::size_t k, Settled &part, WholeChanges &whole) {
    if (holes_ && work_.holes[k] != 0) {
      ++part.nodata;
      return;
    }
    if (work_.protection[k] != 0) {
      ++part.kept;
      return;
    }
    Cell &result = planes_.result[k];
    const Cell own = planes_.dem[own_first_ + k];
    if constexpr (floating) {
      if (moves_ && result == static_cast<float>(r_.nodata_value)) {
        result = moved_off_nodata(static_cast<float>(r_.nodata_value), own);
        ++part.moved_off_nodata;
      }
      part.change.add(static_cast<double>(result) - (originals_ ? work_.original[k] : static_cast<double>(own)));
    } else {
      if (moves_ && result == static_cast<std::int32_t>(r_.nodata_value)) {
        result = static_cast<std::int32_t>(moved_off_nodata(r_.nodata_value, own, range_));
        ++part.moved_off_nodata;
      }
      const long long change = static_cast<long long>(result) - own;
      if (whole_changes_ && change < WholeChanges::below && change > -WholeChanges::below)
        whole.add(change);
      else
        part.change.add((static_cast<double>(result) - own) / r_.rule.scale);
    }
  }

  // The running count of nodata cells over the held columns [0, c) of the
  // window lines of result line i, in window_holes[c].
  void holes_in_windows(int i, std::vector<int> &column_holes, std::vector<int> &window_holes) const {
    const std::size_t width = work_.width();
    window_holes.assign(width + 1, 0);
    column_holes.assign(width, 0);
    const Span lines = window_span(work_.band.first + i, r_.options.n, r_.lines);
    for (int line = lines.first; line <= lines.last; ++line) {
      const std::uint8_t *valid = work_.validity.data() + static_cast<std::size_t>(line - work_.band.held_first) * width;
      for (std::size_t c = 0; c < width; ++c) column_holes[c] += valid[c] == 0 ? 1 : 0;
    }
    for (std::size_t c = 0; c < width; ++c) window_holes[c + 1] = window_holes[c] + column_holes[c];
  }

  // Whether the valid, unprotected cell at held column `column` was
  // smoothed over the valid cells of a window holding nodata, as the
  // engine counts it.
  int renormalised(std::size_t k, std::size_t column, const std::vector<int> &window_holes) const {
    if (work_.protection[k] != 0 || work_.validity[own_first_ + k] == 0) return 0;
    const Span columns = window_span(work_.block.held_first + static_cast<int>(column), r_.options.n, r_.columns);
    const std::size_t from = static_cast<std::size_t>(columns.first - work_.block.held_first);
    const std::size_t to = static_cast<std::size_t>(columns.last - work_.block.held_first) + 1;
    return window_holes[to] - window_holes[from] > 0 ? 1 : 0;
  }

  const SmoothingRequest &r_;
  BandWork &work_;
  ElevationPlanes<Cell> &planes_;
  const std::size_t own_first_;
  const bool holes_;
  const bool originals_;  // a Float64 DEM's own values
  const ValueRange range_;
  const bool moves_;  // a result can equal the nodata value
  const bool counts_renormalised_;
  const bool whole_changes_;  // an integer change is a whole number of the DEM's units
};

// The engine's job over a block's planes, for either cell type.
template <typename Cell>
Unfit smooth_planes(const Smoother &smoother, const SmoothingRequest &r, BandWork &work, const ShareOptions &options) {
  const Band &band = work.band;
  const std::size_t width = work.width();
  ElevationPlanes<Cell> &planes = work.planes<Cell>();
  const std::vector<const unsigned char *> protection = const_rows_of(work.protection, band.lines(), width);
  std::vector<const unsigned char *> validity;
  if (!work.validity.empty()) validity = const_rows_of(work.validity, band.held(), width);
  const unsigned char *const *validity_rows = validity.empty() ? nullptr : validity.data();
  const std::vector<const Cell *> dem = const_rows_of(planes.dem, band.held(), width);
  planes.result.resize(work.result_cells());
  const std::vector<Cell *> result = rows_of(planes.result, band.lines(), width);
  if constexpr (std::is_same_v<Cell, float>) {
    const FloatBandJob job{dem.data(),     protection.data(), 1, result.data(), band.first, band.end,
                           band.held_first, validity_rows};
    return smoother.smooth(job, options);
  } else {
    const BandJob job{dem.data(),      protection.data(), 1,         result.data(),      band.first, band.end,
                      band.held_first, validity_rows,     0, r.options.rounding};
    return smoother.smooth(job, options);
  }
}

}  // namespace

BandSmoothing::BandSmoothing(const SmoothingRequest &request) : r_(request) {}
BandSmoothing::~BandSmoothing() = default;

const Smoother &BandSmoothing::smoother_for(int columns) {
  if (columns == r_.columns) return *r_.smoother;
  std::unique_ptr<Smoother> &smoother = narrower_[columns];
  if (!smoother) smoother = std::make_unique<Smoother>(r_.options.n, r_.lines, columns);
  return *smoother;
}

void BandSmoothing::smooth(BandWork &work, SmoothTally &tally) {
  ShareOptions options;
  options.shares = r_.options.threads;
  const Smoother &smoother = smoother_for(work.block.held());
  const bool floating = r_.path == CellPath::floating;
  const Unfit unfit = floating ? smooth_planes<float>(smoother, r_, work, options)
                               : smooth_planes<std::int32_t>(smoother, r_, work, options);
  if (unfit != Unfit::none)
    throw GeoError("the window does not fit the band of lines " + std::to_string(work.band.first));
  // The cells smoothed next to nodata are counted by the settling, over the
  // block's own cells: the engine's count also holds the columns around
  // them, and it changes with the cut of the lines (beyond the cells
  // smoothed, on a raster narrower than its window's tiles).
  if (floating) {
    ResultSettler<float>(r_, work).settle(tally);
    return;
  }
  ResultSettler<std::int32_t>(r_, work).settle(tally);
  // The program keeps a 16-bit result in 0..65535, clamping what lies
  // beyond. An estimate never leaves the range of its window's cells, so
  // this only holds the rule, as the program's saving does.
  std::vector<std::int32_t> &result = work.planes<std::int32_t>().result;
  const std::size_t width = work.width();
  for (int i = 0; i < work.band.lines(); ++i) {
    const auto first = result.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * width +
                                                                     work.own_column());
    const auto end = first + work.block.count();
    if (r_.rule.bits == 16)
      for (auto cell = first; cell != end; ++cell) *cell = clamp_to_16_bits(*cell);
    const auto [low, high] = std::minmax_element(first, end);
    tally.low = std::min(tally.low, *low);
    tally.high = std::max(tally.high, *high);
  }
}
