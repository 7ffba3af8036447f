/*
 * Smooths one share's result lines, one column tile at a time. For each tile, line sums are formed
 * once per DEM line into a ring of n + 1 slots, and each result line is then built from the slots
 * its window covers. Both passes work alike: vector kernels take the columns they can, and those
 * they flag or leave over go into exact_, which the extended-precision routine finishes. The exact
 * step must therefore come second, as it overwrites flagged values. Both passes share the same
 * scratch vectors, so an object serves one thread at a time.
 */
#include "share_smoother.h"

#include <algorithm>
#include <cmath>

#include "rounding.h"

namespace {

// The range is taken from the converted floats, since those are what the sums use: 16777217
// becomes 16777216 when rounded to nearest. cells[0] is read before the loop, so count must be at
// least 1.
ValueRange widen_exactly(const int *cells, int count, float *out) {
  ValueRange range{static_cast<float>(cells[0]), static_cast<float>(cells[0])};
  for (int c = 0; c < count; ++c) {
    out[c] = static_cast<float>(cells[c]);
    range.low = std::min(range.low, out[c]);
    range.high = std::max(range.high, out[c]);
  }
  return range;
}

}  // namespace

template <typename Cell>
ShareSmoother<Cell>::ShareSmoother(const Job &job, int lines, const WindowWeights &weights, int widest, bool vector,
                                   std::atomic<long long> *cells_done, NodataPass<Cell> *nodata)
    : job_(job),
      weights_(weights),
      n_(weights.n),
      lines_(lines),
      widest_(widest),
      vector_(Rules::vectorised && vector),
      cells_done_(cells_done),
      nodata_(nodata),
      ring_(static_cast<std::size_t>(n_ + 1) * widest),
      bound_(n_ + 1),
      cells_(widest + n_ + 1),
      cells_double_(Rules::vectorised ? widest + n_ + 1 : 0),
      sums_(widest),
      z_(widest),
      redo_(widest),
      rows_(n_ + 1),
      run_rows_(n_ + 1) {
  exact_.reserve(widest);
}

template <typename Cell>
void ShareSmoother<Cell>::smooth(const Tile &tile, int first_line, int end_line) {
  if (nodata_ != nullptr) nodata_->start_tile();
  // Each tile starts again from its first window's top line, because the ring holds the columns of
  // one tile only.
  int next = window_span(first_line, n_, lines_).first;
  for (int line = first_line; line < end_line; ++line) {
    // The slot of a new line held a line above this window, no longer needed.
    for (const int last = window_span(line, n_, lines_).last; next <= last; ++next) form_line_sums(tile, next);
    form_estimates(tile, line);
    // Relaxed order is enough because no other data is published through this counter.
    if (cells_done_ != nullptr) cells_done_->fetch_add(tile.width, std::memory_order_relaxed);
  }
}

template <typename Cell>
void ShareSmoother<Cell>::list_range(int from, int to) {
  for (int c = from; c < to; ++c) exact_.push_back(c);
}

template <typename Cell>
void ShareSmoother<Cell>::form_line_sums(const Tile &tile, int line) {
  // Stays zero for a cell type that is not vectorised; the bound derived from it matters only to
  // vector_estimates, which then does not run.
  ValueRange range{0, 0};
  const Cell *cells = job_.dem[line - job_.held_first] + tile.input_first;
  if constexpr (Rules::vectorised) {
    range = vector_ ? widen_to_float(cells, tile.input_count, cells_.data())
                    : widen_exactly(cells, tile.input_count, cells_.data());
  } else {
    std::copy(cells, cells + tile.input_count, cells_.begin());
  }
  // The returned range replaces the old one, so this must come before the bound is taken and
  // before vector_line_sums chooses a kernel by it.
  if (nodata_ != nullptr) range = nodata_->mark_line(tile, line, cells_.data(), range);
  // The largest magnitude in the range: -300 to 200 gives 300, and 50 to 200 gives 200.
  const double largest = std::max(-static_cast<double>(range.low), static_cast<double>(range.high));
  bound_[line % (n_ + 1)] = largest * weights_.largest_sum * room;
  double *out = slot(line);
  // The assignment also drops whatever the previous line left in the list.
  exact_ = tile.border_columns;
  if (vector_)
    vector_line_sums(tile, range, out);
  else
    list_range(tile.interior_from, tile.interior_to);
  exact_line_sums(tile, out);
}

// The unshifted windows of a line: one rounding where the proof holds for
// this line's values, checked double arithmetic elsewhere.
template <typename Cell>
void ShareSmoother<Cell>::vector_line_sums(const Tile &tile, ValueRange cells, double *out) {
  const int from = tile.interior_from;
  const int count = tile.interior_to - from;
  if (count <= 0) return;
  const int h = n_ / 2;
  // Interior columns share the weights of position h and their windows move one cell per column,
  // so one offset serves them all: column from + 3 starts at offset + 3.
  const int offset = tile.window_first[from] - tile.input_first;
  int done = 0;
  if (weights_.single_rounding_exact(h, cells)) {
    done = sums_single_rounding(cells_.data() + offset, weights_.of(h), n_, count, out + from);
    stats.sums_single_rounding += done;
  } else {
    // Windows of n + 1 cells, each one cell further on, cover count + n cells: 10 columns with n =
    // 4 read 14.
    float_to_double(cells_.data() + offset, count + n_, cells_double_.data());
    const CheckedRun run =
        sums_checked(cells_double_.data(), weights_.of_double(h), n_, count, out + from, redo_.data());
    done = run.done;
    stats.sums_checked += done;
    stats.sums_redone += run.redo_count;
    // The kernel numbers columns from zero, so from is added back to get tile columns.
    for (int r = 0; r < run.redo_count; ++r) exact_.push_back(from + redo_[r]);
  }
  // The kernels stop at whole vectors. Of 30 columns the single-rounding one does 24 and the
  // checked one 28; the rest are listed here.
  list_range(from + done, tile.interior_to);
}

// The estimator's line sums in extended precision, rounded to float after
// every step, for the listed tile columns side by side.
template <typename Cell>
void ShareSmoother<Cell>::exact_line_sums(const Tile &tile, double *out) {
  float *m = sums_.data();
  const int count = static_cast<int>(exact_.size());
  for (int e = 0; e < count; ++e) m[e] = 0;
  // Window columns form the outer loop so that all listed sums advance together. Each sum still
  // takes its terms in ascending jj, which matters because every step rounds.
  for (int jj = 0; jj <= n_; ++jj)
    for (int e = 0; e < count; ++e) {
      const int c = exact_[e];
      m[e] =
          add_to_float(m[e], cells_[tile.window_first[c] - tile.input_first + jj], weights_.of(tile.position[c])[jj]);
    }
  // The sums are float values held as doubles, so the cast back to float in exact_estimates loses
  // nothing.
  for (int e = 0; e < count; ++e) out[exact_[e]] = m[e];
  stats.sums_exact += count;
}

template <typename Cell>
void ShareSmoother<Cell>::form_estimates(const Tile &tile, int line) {
  const Span window = window_span(line, n_, lines_);
  const int ky = line - window.first;
  double largest = 0;
  for (int ii = 0; ii <= n_; ++ii) {
    rows_[ii] = slot(window.first + ii);
    largest = std::max(largest, bound_[(window.first + ii) % (n_ + 1)]);
  }
  const double bound = largest * weights_.sum[ky] * room;
  exact_.clear();
  if (vector_) {
    // Border columns differ in window position, so they are tested against finest_any; the
    // interior has a single position and can use its own figure. Each range may leave a tail for
    // the exact pass.
    vector_estimates(tile, line, ky, bound, 0, tile.interior_from, weights_.finest_any);
    vector_estimates(tile, line, ky, bound, tile.interior_from, tile.interior_to, weights_.finest[n_ / 2]);
    vector_estimates(tile, line, ky, bound, tile.interior_to, tile.width, weights_.finest_any);
  } else {
    list_range(0, tile.width);
  }
  exact_estimates(tile, line, ky);
  count_kept(tile, line);
  // Runs last, once the line has been written in full and count_kept has counted by protection
  // alone.
  if (nodata_ != nullptr && nodata_->holds_nodata(window))
    nodata_->finish_line(tile, line, window, ky, rows_.data(), stats);
}

template <typename Cell>
void ShareSmoother<Cell>::count_kept(const Tile &tile, int line) {
  const unsigned char *protection = job_.protection[line - job_.first_line] + tile.first_column;
  long long kept = 0;
  for (int c = 0; c < tile.width; ++c) kept += protection[c] == job_.protection_code ? 1 : 0;
  stats.cells_kept += kept;
}

// Estimates of the tile columns [from, to) of a result line, whose columns
// have weights no finer than 2^-finest_columns. Integer cells only: the
// kernel is not even made for a cell type that is never vectorised.
template <typename Cell>
void ShareSmoother<Cell>::vector_estimates(const Tile &tile, int line, int ky, double bound, int from, int to,
                                           int finest_columns) {
  if constexpr (Rules::vectorised) {
    if (to <= from) return;
    // Partial sums are whole multiples of 2^-(finest[ky] + finest_columns). Up to this limit they
    // fit a 64-bit significand, so the extended sum is exact and a single rounding to double
    // matches it. With exponents 30 and 20 the limit is 2^14 = 16384.
    const bool proved = bound <= std::ldexp(1.0, 64 - weights_.finest[ky] - finest_columns);
    // The kernel counts from zero, so every pointer it gets is moved to the range's first column;
    // the DEM line is indexed from held_first, protection and result from first_line.
    for (int ii = 0; ii <= n_; ++ii) run_rows_[ii] = rows_[ii] + from;
    const int c0 = tile.first_column + from;
    const EstimateRun run{.rows = run_rows_.data(),
                          .u = weights_.of_double(ky),
                          .n = n_,
                          .checked = !proved,
                          .epsilon = bound * epsilon_scale,
                          .dem = job_.dem[line - job_.held_first] + c0,
                          .protection = job_.protection[line - job_.first_line] + c0,
                          .protection_code = job_.protection_code,
                          .result = job_.result[line - job_.first_line] + c0,
                          .rounding = job_.rounding};
    const CheckedRun done = estimates(run, to - from, redo_.data());
    (proved ? stats.estimates_proved : stats.estimates_checked) += done.done;
    stats.estimates_redone += done.redo_count;
    for (int r = 0; r < done.redo_count; ++r) exact_.push_back(from + redo_[r]);
    list_range(from + done.done, to);
  }
}

// The estimator's estimates in extended precision, rounded to double after
// every step, for the listed tile columns side by side; then truncated (or
// rounded), or the DEM value where the protection keeps the cell. A float DEM's
// estimate is rounded to the nearest float.
template <typename Cell>
void ShareSmoother<Cell>::exact_estimates(const Tile &tile, int line, int ky) {
  const float *u = weights_.of(ky);
  double *z = z_.data();
  const int count = static_cast<int>(exact_.size());
  for (int e = 0; e < count; ++e) z[e] = 0;
  for (int ii = 0; ii <= n_; ++ii)
    for (int e = 0; e < count; ++e) z[e] = add_to_double(z[e], u[ii], static_cast<float>(rows_[ii][exact_[e]]));
  const unsigned char *protection = job_.protection[line - job_.first_line] + tile.first_column;
  const Cell *dem = job_.dem[line - job_.held_first] + tile.first_column;
  Cell *result = job_.result[line - job_.first_line] + tile.first_column;
  for (int e = 0; e < count; ++e) {
    const int c = exact_[e];
    // A protected cell's estimate is formed with the others but dropped here.
    result[c] = protection[c] == job_.protection_code ? dem[c] : Rules::estimate(z[e], job_);
  }
  stats.estimates_exact += count;
}

// The member definitions are visible only here, so another cell type needs its own instantiation
// here and an extern declaration in the header.
template class ShareSmoother<int>;
template class ShareSmoother<float>;
