/*
 * Checks that a window size fits a raster and that a band fits both, then spreads the band's lines
 * over a thread pool. The constructor settles the first check and builds the weights and tiles
 * once; later calls only read them. Each share works with its own smoother and counters, which are
 * merged after the pool call returns.
 */
#include "smoother.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cell_rules.h"
#include "cpus.h"
#include "nodata_pass.h"
#include "pool.h"
#include "schedule.h"
#include "share_smoother.h"
#include "vector_kernels.h"
#include "window_weights.h"

void EngineStats::add(const EngineStats &other) {
  // A counter missing from this list would be lost when the shares are merged.
  sums_single_rounding += other.sums_single_rounding;
  sums_checked += other.sums_checked;
  sums_redone += other.sums_redone;
  sums_exact += other.sums_exact;
  estimates_proved += other.estimates_proved;
  estimates_checked += other.estimates_checked;
  estimates_redone += other.estimates_redone;
  estimates_exact += other.estimates_exact;
  cells_kept += other.cells_kept;
  cells_nodata += other.cells_nodata;
  cells_renormalised += other.cells_renormalised;
}

bool vector_arithmetic_available() {
  // The static local is initialised once, even with several threads calling, so the processor is
  // probed a single time.
  static const bool available = vector_kernels_available();
  return available;
}

// The parameter block of a run: the weights of its window size and the
// column tiles of its raster.
struct Smoother::Plan {
  // widest comes from the front tile, so the plan needs at least one tile and none wider than the
  // first.
  Plan(int n, int columns, int tile_columns)
      : weights(n), tiles(plan_tiles(n, columns, tile_columns)), widest(tiles.front().width) {}
  WindowWeights weights;
  std::vector<Tile> tiles;
  int widest;
};

Unfit unfit_for(int n, int lines, int columns) {
  // Tested first, so that n + 1 below cannot overflow. A window spans n + 1 cells: n = 5 needs at
  // least 6 lines and 6 columns.
  if (n < 1 || n > max_window_size) return Unfit::window_size;
  if (n + 1 > lines) return Unfit::lines;
  if (n + 1 > columns) return Unfit::columns;
  return Unfit::none;
}

Smoother::Smoother(int n, int lines, int columns, const SmootherOptions &options)
    : n_(n),
      lines_(lines),
      vector_(!options.extended_only && vector_arithmetic_available()),
      unfit_(unfit_for(n, lines, columns)) {
  // Left null when unfit, which is why smooth_cells returns before it touches the plan.
  if (unfit_ == Unfit::none) plan_ = std::make_unique<const Plan>(n, columns, options.tile_columns);
}

// Defaulted here, where Plan is complete, as unique_ptr needs that to delete it.
Smoother::~Smoother() = default;
Smoother::Smoother(Smoother &&) noexcept = default;
Smoother &Smoother::operator=(Smoother &&) noexcept = default;

template <typename Cell>
Unfit Smoother::smooth_cells(const typename CellRules<Cell>::Job &band, const ShareOptions &options) const {
  if (unfit_ != Unfit::none) return unfit_;
  const int first = band.first_line;
  const int end = band.end_line;
  if (first < 0 || end < first || end > lines_) return Unfit::band;
  // An empty band must leave here: the clamp below would otherwise get an upper limit of 0 under
  // its lower limit of 1.
  if (first == end) return Unfit::none;
  if (band.held_first < 0 || band.held_first > held_lines(first, end, n_, lines_).first) return Unfit::held_lines;

  const int threads = options.shares > 0 ? options.shares : usable_cpus();
  // No share is left without lines: 8 threads for 3 lines give 3 shares.
  const int shares = std::clamp(threads, 1, end - first);
  // Each share writes only its own element, so no lock is needed.
  std::vector<EngineStats> share_stats(shares);
  const bool validity = CellRules<Cell>::has_validity(band);
  Pool &pool = options.pool != nullptr ? *options.pool : default_pool();
  // Every cell is computed from the DEM lines alone, by whichever proved or
  // exact path: the result does not depend on the number of shares.
  pool.for_line_shares(end - first, shares, [&](int share, int from, int to) {
    std::optional<NodataPass<Cell>> nodata;
    if (validity) nodata.emplace(band, plan_->weights, plan_->widest);
    ShareSmoother<Cell> smoother(band, lines_, plan_->weights, plan_->widest, vector_, options.cells_done,
                                 nodata ? &*nodata : nullptr);
    // A share finishes all its lines in one tile before the next; from and to count from the
    // band's first line.
    for (const Tile &tile : plan_->tiles) smoother.smooth(tile, first + from, first + to);
    share_stats[share] = smoother.stats;
  });

  if (options.stats != nullptr)
    for (const EngineStats &s : share_stats) options.stats->add(s);
  return Unfit::none;
}

Unfit Smoother::smooth(const BandJob &band, const ShareOptions &options) const {
  return smooth_cells<int>(band, options);
}

Unfit Smoother::smooth(const FloatBandJob &band, const ShareOptions &options) const {
  return smooth_cells<float>(band, options);
}
