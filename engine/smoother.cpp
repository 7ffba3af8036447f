#include "smoother.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "cpus.h"
#include "pool.h"
#include "rounding.h"
#include "vector_kernels.h"
#include "weights.h"

// Why the fast arithmetic gives the estimator's result, bit for bit.
//
// The estimator forms each step in extended precision (64-bit significand)
// and rounds it to float (line sums M) or double (estimates z). Each step adds
// a product of two floats, which is exact in 48 bits, so a step is x = S + a * b
// with an exact real x, stored as round_f(round_64(x)) or round_d(round_64(x)).
// When x fits in 64 bits, round_64(x) = x and the step is one rounding of the
// exact x: what a float FMA (line sums) or a double FMA (estimates) gives.
//
// Grids: every DEM value is a whole number and every weight w a whole
// multiple of 2^-G(w), its finest bit. Rounding a whole multiple of 2^-G to
// any format gives a whole multiple of 2^-G (either it is exact, or the
// format's unit there is coarser, hence a multiple of 2^-G). A float of
// magnitude at least 2^e is moreover a multiple of 2^(e - 23). A multiple of
// 2^-g of magnitude at most 2^(64 - g) fits in 64 bits.
//
// Line sums in float with one rounding (proved per DEM line, see
// single_rounding_exact): step j adds p = b * w_j, a multiple of 2^-G(w_j),
// to M, a multiple of 2^-G of the earlier weights and, when the line's cells
// share one sign and none is zero, also of 2^(e - 23) for a lower bound 2^e
// of |M| (the smallest magnitude times the earlier weights). Where the larger
// grid of x and the bound of |x| (the largest magnitude times the weights so
// far) leave 64 bits, the step is exact. A step whose |p| is under an eighth
// of M's unit cannot move M to or past a float midpoint, however x rounds, so
// both the estimator and the FMA keep M: such a step is exact as well.
//
// Line sums elsewhere run in double and are checked step by step for a float
// midpoint (vector_kernels.cpp says why that check suffices); flagged columns
// are redone in extended precision.
//
// Estimates run in double FMA. With the grids G(ky) + G(kx) of the weights
// and the bound of |z| from the window lines' largest magnitudes, they are
// proved exact per result line where 64 bits suffice. Elsewhere they are
// checked: both the estimator and the FMA round each of at most 34 steps to
// within 2^-52.99 of its size (the estimator twice, to 64 then 53 bits), and
// every step is below the bound B, so they differ by less than
// 68 * 2^-52.99 * B < 2^-46.8 B. The stored value is the truncation, which
// changes only at the nonzero integers, so only an estimate within that
// distance of one can differ; those (tested with 2^-45 B, leaving room for
// the rounding of z - eps and z + eps) are redone in extended precision.
//
// Window borders, run tails and machines without the vector instructions use
// extended precision with the estimator's own rounding steps, which is exact
// by construction.

void EngineStats::add(const EngineStats &other) {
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
  static const bool available = vector_kernels_available();
  return available;
}

namespace {

// Room for the roundings of up to 34 partial sums, generous.
constexpr double room = 1 + 0x1p-12;
constexpr double epsilon_scale = 0x1p-45;

// A weight w is a whole multiple of 2^-finest_bit(w); zero constrains nothing.
int finest_bit(float w) {
  if (w == 0) return 0;
  int exponent = 0;
  const float fraction = std::frexp(w, &exponent);
  const auto mantissa = static_cast<std::uint32_t>(std::ldexp(std::fabs(fraction), 24));
  return 24 - exponent - std::countr_zero(mantissa);
}

// What the proof of one rounding a step needs to know of step j of a line
// sum at one position.
struct StepBounds {
  bool adds_nothing;  // w_j is zero
  bool first_term;    // every earlier weight is zero: M is still zero
  int finest;         // G(w_j)
  int finest_before;  // the largest G of the earlier weights
  double weight;      // w_j
  double sum_so_far;  // an upper bound of w_0 + ... + w_j, with room for the roundings
  double sum_before;  // a lower bound of w_0 + ... + w_(j-1), likewise
};

// The parameter block of one window size, computed once per run with the
// estimator's own formulas: for each relative position k / n of a cell in its
// window (k = 0 .. n), the n + 1 weights as the estimator stores them, and
// what the proofs need to know about them.
struct WindowWeights {
  explicit WindowWeights(int n);
  const float *of(int k) const { return &weight[static_cast<std::size_t>(k) * (n + 1)]; }
  const double *of_double(int k) const { return &weight_double[static_cast<std::size_t>(k) * (n + 1)]; }
  bool single_rounding_exact(int k, ValueRange cells) const;

  int n;
  std::vector<float> weight;
  std::vector<double> weight_double;
  std::vector<StepBounds> steps;  // as weight
  std::vector<int> finest;        // every weight of position k is a whole multiple of 2^-finest[k]
  std::vector<double> sum;        // the sum of the weights of position k, with room
  int finest_any = 0;             // the largest of finest
  double largest_sum = 0;         // the largest of sum
};

WindowWeights::WindowWeights(int n) : n(n) {
  for (int k = 0; k <= n; ++k) {
    // Cell k of the window [0, n]: the relative position the estimator finds
    // for a cell k columns (lines) after the first of its window, in any window.
    const double t = relative_position(k, 0, n);
    const double one_minus_t = complement(t);
    long double total = 0;
    int finest_k = 0;
    for (int i = 0; i <= n; ++i) {
      const float w = bernstein_weight(Comb(i, n), i, n, t, one_minus_t);
      const double before = static_cast<double>(total) / room;
      weight.push_back(w);
      weight_double.push_back(w);
      total += w;
      steps.push_back(
          StepBounds{w == 0, before == 0, finest_bit(w), finest_k, w, static_cast<double>(total) * room, before});
      finest_k = std::max(finest_k, finest_bit(w));
    }
    finest.push_back(finest_k);
    sum.push_back(static_cast<double>(total) * room);
    finest_any = std::max(finest_any, finest_k);
    largest_sum = std::max(largest_sum, sum.back());
  }
}

// Whether a float FMA a step gives the estimator's line sums at position k
// for every window of a DEM line whose converted cells lie in [low, high]
// (the argument is told at the top of this file).
bool WindowWeights::single_rounding_exact(int k, ValueRange cells) const {
  const bool one_sign = cells.low > 0 || cells.high < 0;
  const double largest = std::max(-static_cast<double>(cells.low), static_cast<double>(cells.high));
  const double smallest =
      std::min(std::fabs(static_cast<double>(cells.low)), std::fabs(static_cast<double>(cells.high)));
  if (largest == 0) return true;
  for (int j = 0; j <= n; ++j) {
    const StepBounds &step = steps[static_cast<std::size_t>(k) * (n + 1) + j];
    if (step.adds_nothing || step.first_term) continue;  // x is M, or p exact in 48 bits
    int grid_m = step.finest_before;
    if (one_sign) {
      const int magnitude_m = std::ilogb(smallest * step.sum_before);  // |M| >= 2^magnitude_m
      grid_m = std::min(grid_m, 23 - magnitude_m);
      if (largest * step.weight < std::ldexp(1.0, magnitude_m - 26)) continue;  // under an eighth of M's unit
    }
    const int grid_x = std::max(grid_m, step.finest);
    if (largest * step.sum_so_far > std::ldexp(1.0, 64 - grid_x)) return false;
  }
  return true;
}

// A strip of neighbouring result columns: the width of the rolling buffer.
struct Tile {
  int first_column = 0;
  int width = 0;
  std::vector<int> window_first;    // per tile column: the first DEM column of its window
  std::vector<int> position;        // per tile column: its distance from that first column
  int interior_from = 0;            // tile columns [interior_from, interior_to) have unshifted
  int interior_to = 0;              // windows: they all share position n / 2
  std::vector<int> border_columns;  // the others
  int input_first = 0;              // the DEM columns that the tile's windows read
  int input_count = 0;
};

Tile plan_tile(int first_column, int end_column, int n, int columns) {
  Tile tile;
  tile.first_column = first_column;
  tile.width = end_column - first_column;
  for (int c = first_column; c < end_column; ++c) {
    const Span window = window_span(c, n, columns);
    tile.window_first.push_back(window.first);
    tile.position.push_back(c - window.first);
  }
  const int h = n / 2;
  tile.interior_from = std::clamp(h - first_column, 0, tile.width);
  tile.interior_to = std::clamp(columns - n + h - first_column, tile.interior_from, tile.width);
  for (int c = 0; c < tile.width; ++c)
    if (c < tile.interior_from || c >= tile.interior_to) tile.border_columns.push_back(c);
  tile.input_first = tile.window_first.front();
  tile.input_count = tile.window_first.back() + n + 1 - tile.input_first;
  return tile;
}

// Tiles narrow enough that the n + 1 lines of line sums of one thread stay
// in its core's second-level cache, unless a width is asked for.
std::vector<Tile> plan_tiles(int n, int columns, int asked) {
  constexpr int buffer_bytes = 256 * 1024;
  const int width = asked > 0 ? asked : std::max(64, buffer_bytes / (8 * (n + 1)) / 32 * 32);
  std::vector<Tile> tiles;
  // The last tile ends at the last column, without c + width passing it.
  for (int c = 0; c < columns;) {
    const int end = columns - c > width ? c + width : columns;
    tiles.push_back(plan_tile(c, end, n, columns));
    c = end;
  }
  return tiles;
}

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

// A band job of either cell type, as the share smoother reads it.
struct JobView {
  const int *const *dem_int = nullptr;  // one of the two DEMs
  const float *const *dem_float = nullptr;
  const unsigned char *const *mask = nullptr;
  int mask_code = 0;
  int *const *result_int = nullptr;
  float *const *result_float = nullptr;
  int first_line = 0;
  int end_line = 0;
  int held_first = 0;
  const unsigned char *const *valid = nullptr;
  int nodata_int = 0;
  float nodata_float = 0;
  Rounding rounding = Rounding::truncate;

  bool is_float() const { return dem_float != nullptr; }
  // Whether a cell can be nodata at all: a valid plane, or NaN or an
  // infinity in a float DEM.
  bool has_validity() const { return valid != nullptr || is_float(); }
  float cell(int line, int column) const {
    return is_float() ? dem_float[line - held_first][column] : static_cast<float>(dem_int[line - held_first][column]);
  }
  bool valid_at(int line, int column) const {
    if (valid != nullptr && valid[line - held_first][column] == 0) return false;
    return !is_float() || std::isfinite(dem_float[line - held_first][column]);
  }
};

// What both kinds of band job hold alike.
template <typename Job>
static JobView common_view(const Job &job) {
  JobView view;
  view.mask = job.mask;
  view.mask_code = job.mask_code;
  view.first_line = job.first_line;
  view.end_line = job.end_line;
  view.held_first = job.held_first;
  view.valid = job.valid;
  return view;
}

static JobView view_of(const BandJob &job) {
  JobView view = common_view(job);
  view.dem_int = job.dem;
  view.result_int = job.result;
  view.nodata_int = job.nodata;
  view.rounding = job.rounding;
  return view;
}

static JobView view_of(const FloatBandJob &job) {
  JobView view = common_view(job);
  view.dem_float = job.dem;
  view.result_float = job.result;
  view.nodata_float = job.nodata;
  return view;
}

namespace {

// to[c] |= from[c] for count bytes, eight at a time.
void or_bytes(const unsigned char *from, unsigned char *to, int count) {
  int c = 0;
  for (; c + 8 <= count; c += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from + c, 8);
    std::memcpy(&b, to + c, 8);
    b |= a;
    std::memcpy(to + c, &b, 8);
  }
  for (; c < count; ++c) to[c] |= from[c];
}

// One share of a band's result lines on one thread, tile after tile, with a
// rolling buffer of the n + 1 lines of line sums that the current result
// line needs.
class ShareSmoother {
 public:
  ShareSmoother(const JobView &job, int n, int lines, const WindowWeights &weights, int widest, bool vector,
                std::atomic<long long> *cells_done);
  void smooth(const Tile &tile, int first_line, int end_line);
  EngineStats stats;

 private:
  double *slot(int line) { return &ring_[static_cast<std::size_t>(line % (n_ + 1)) * widest_]; }
  void form_line_sums(const Tile &tile, int line);
  void vector_line_sums(const Tile &tile, ValueRange cells, double *out);
  void exact_line_sums(const Tile &tile, double *out);
  void form_estimates(const Tile &tile, int line);
  void vector_estimates(const Tile &tile, int line, int ky, double bound, int from, int to, int finest_columns);
  void exact_estimates(const Tile &tile, int line, int ky);
  void list_range(int from, int to);
  ValueRange mark_nodata_windows(const Tile &tile, int line, ValueRange range);
  ValueRange stand_in_for_nodata(int count);
  void finish_nodata(const Tile &tile, int line, Span window, int ky);
  void count_kept(const Tile &tile, int line);

  const JobView &job_;
  const WindowWeights &weights_;
  const int n_;
  const int lines_;
  const int widest_;
  const bool vector_;
  std::atomic<long long> *cells_done_;
  std::vector<double> ring_;
  std::vector<double> bound_;  // per slot: a bound of the magnitude of its line sums
  std::vector<float> cells_;   // the DEM line that the tile reads, as floats
  std::vector<double> cells_double_;
  std::vector<int> exact_;   // the tile columns left to extended precision
  std::vector<float> sums_;  // their line sums in progress, side by side
  std::vector<double> z_;    // their estimates in progress, side by side
  std::vector<int> redo_;
  std::vector<const double *> rows_;
  std::vector<const double *> run_rows_;
  std::vector<unsigned char> line_has_nodata_;  // per slot: a nodata cell in the tile's input
  std::vector<unsigned char> nodata_near_;      // per slot and tile column: a nodata cell in its window's columns
  std::vector<unsigned char> window_nodata_;    // per tile column of the result line: a nodata cell in its window
  std::vector<int> invalid_before_;             // nodata cells of the line before each input column
  std::vector<unsigned char> line_valid_;       // the current line's input columns: valid
  // Per slot and tile column whose window's columns hold nodata on that
  // line, found when a renormalised estimate first needs them (range_line_
  // says for which DEM line; tiles start afresh): the line sums over the
  // valid cells, M of the values and N of the weights (a line without
  // nodata there has the program's M and the whole N).
  std::vector<float> valid_sums_;
  std::vector<float> valid_weights_;
  std::vector<int> range_line_;
  std::vector<float> whole_weights_;  // per position k: N over a whole window line
  double renormalised(const Tile &tile, int c, Span window, int ky);
  void line_window(const Tile &tile, int c, int line, std::size_t at);
  double within_window(double estimate, int c, const Tile &tile, Span window) const;
};

ShareSmoother::ShareSmoother(const JobView &job, int n, int lines, const WindowWeights &weights, int widest,
                             bool vector, std::atomic<long long> *cells_done)
    : job_(job),
      weights_(weights),
      n_(n),
      lines_(lines),
      widest_(widest),
      vector_(vector),
      cells_done_(cells_done),
      ring_(static_cast<std::size_t>(n_ + 1) * widest),
      bound_(n_ + 1),
      cells_(widest + n_ + 1),
      cells_double_(widest + n_ + 1),
      sums_(widest),
      z_(widest),
      redo_(widest),
      rows_(n_ + 1),
      run_rows_(n_ + 1),
      line_has_nodata_(n_ + 1),
      nodata_near_(static_cast<std::size_t>(n_ + 1) * widest),
      window_nodata_(widest),
      invalid_before_(widest + n_ + 2),
      line_valid_(widest + n_ + 1),
      valid_sums_(static_cast<std::size_t>(n_ + 1) * widest),
      valid_weights_(static_cast<std::size_t>(n_ + 1) * widest),
      range_line_(static_cast<std::size_t>(n_ + 1) * widest, -1) {
  exact_.reserve(widest);
  for (int k = 0; k <= n_; ++k) {
    float sum = 0;
    for (int jj = 0; jj <= n_; ++jj) sum = add_to_float(sum, 1.0f, weights_.of(k)[jj]);
    whole_weights_.push_back(sum);
  }
}

void ShareSmoother::smooth(const Tile &tile, int first_line, int end_line) {
  std::fill(range_line_.begin(), range_line_.end(), -1);
  int next = window_span(first_line, n_, lines_).first;
  for (int line = first_line; line < end_line; ++line) {
    // The slot of a new line held a line above this window, no longer needed.
    for (const int last = window_span(line, n_, lines_).last; next <= last; ++next) form_line_sums(tile, next);
    form_estimates(tile, line);
    if (cells_done_ != nullptr) cells_done_->fetch_add(tile.width, std::memory_order_relaxed);
  }
}

void ShareSmoother::list_range(int from, int to) {
  for (int c = from; c < to; ++c) exact_.push_back(c);
}

void ShareSmoother::form_line_sums(const Tile &tile, int line) {
  ValueRange range{0, 0};
  if (job_.is_float()) {
    const float *cells = job_.dem_float[line - job_.held_first] + tile.input_first;
    std::copy(cells, cells + tile.input_count, cells_.begin());
  } else {
    const int *cells = job_.dem_int[line - job_.held_first] + tile.input_first;
    range = vector_ ? widen_to_float(cells, tile.input_count, cells_.data())
                    : widen_exactly(cells, tile.input_count, cells_.data());
  }
  if (job_.has_validity()) range = mark_nodata_windows(tile, line, range);
  const double largest = std::max(-static_cast<double>(range.low), static_cast<double>(range.high));
  bound_[line % (n_ + 1)] = largest * weights_.largest_sum * room;
  double *out = slot(line);
  exact_ = tile.border_columns;
  if (vector_)
    vector_line_sums(tile, range, out);
  else
    list_range(tile.interior_from, tile.interior_to);
  exact_line_sums(tile, out);
}

// Which tile columns have a nodata cell among the columns of their window
// on this DEM line, from the count of nodata cells before each input column,
// and the line sums of those columns over their valid cells. The nodata
// cells then take the value of a valid neighbour in the line's floats: the
// line sums that hold them are never used, and a nodata value far from the
// elevations would cost the line its proved arithmetic. Returns the range
// of the line's floats.
ValueRange ShareSmoother::mark_nodata_windows(const Tile &tile, int line, ValueRange range) {
  const int held = line - job_.held_first;
  unsigned char *valid = line_valid_.data();
  const int inputs = tile.input_count;
  if (job_.valid != nullptr) {
    const unsigned char *given = job_.valid[held] + tile.input_first;
    for (int c = 0; c < inputs; ++c) valid[c] = given[c] != 0;
  } else {
    std::fill(valid, valid + inputs, 1);
  }
  if (job_.is_float()) {
    const float *cells = job_.dem_float[held] + tile.input_first;
    for (int c = 0; c < inputs; ++c) valid[c] = valid[c] && std::isfinite(cells[c]);
  }
  int count = 0;
  for (int c = 0; c < inputs; ++c) {
    invalid_before_[c] = count;
    count += 1 - valid[c];
  }
  invalid_before_[tile.input_count] = count;
  const int s = line % (n_ + 1);
  line_has_nodata_[s] = count > 0;
  if (count == 0) return range;
  unsigned char *near = &nodata_near_[static_cast<std::size_t>(s) * widest_];
  for (int c = 0; c < tile.width; ++c) {
    const int first = tile.window_first[c] - tile.input_first;
    near[c] = invalid_before_[first + n_ + 1] > invalid_before_[first];
  }
  return stand_in_for_nodata(tile.input_count);
}

ValueRange ShareSmoother::stand_in_for_nodata(int count) {
  const unsigned char *valid = line_valid_.data();
  const auto first_valid = std::find(valid, valid + count, 1);
  float previous = first_valid == valid + count ? 0.0f : cells_[first_valid - valid];
  ValueRange range{previous, previous};
  for (int c = 0; c < count; ++c) {
    if (valid[c] == 0) cells_[c] = previous;
    previous = cells_[c];
    range.low = std::min(range.low, previous);
    range.high = std::max(range.high, previous);
  }
  return range;
}

// The line sums over the valid cells of one window line at tile column c,
// where its columns hold nodata, found when a renormalised estimate first
// needs them: M of the values and N of the weights, along the line in
// ascending column order.
void ShareSmoother::line_window(const Tile &tile, int c, int line, std::size_t at) {
  const float *v = weights_.of(tile.position[c]);
  const int column = tile.window_first[c];
  float m = 0, w = 0;
  for (int jj = 0; jj <= n_; ++jj) {
    if (!job_.valid_at(line, column + jj)) continue;
    m = add_to_float(m, job_.cell(line, column + jj), v[jj]);
    w = add_to_float(w, 1.0f, v[jj]);
  }
  valid_sums_[at] = m;
  valid_weights_[at] = w;
  range_line_[at] = line;
}

// The estimate kept within the range of the window's valid cells. It lies
// in that range as soon as one valid cell is no greater and one no smaller,
// which the first cells of the window mostly show; only otherwise is the
// whole range needed.
double ShareSmoother::within_window(double estimate, int c, const Tile &tile, Span window) const {
  bool below = false, above = false;
  float low = std::numeric_limits<float>::infinity();
  float high = -low;
  const int column = tile.window_first[c];
  for (int line = window.first; line <= window.last; ++line)
    for (int j = column; j <= column + n_; ++j) {
      if (!job_.valid_at(line, j)) continue;
      const float b = job_.cell(line, j);
      below = below || b <= estimate;
      above = above || b >= estimate;
      if (below && above) return estimate;
      low = std::min(low, b);
      high = std::max(high, b);
    }
  return std::clamp(estimate, static_cast<double>(low), static_cast<double>(high));
}

// The renormalised estimate of tile column c of a result line: z and w over
// the window lines in ascending order, z / w in extended precision, kept
// within the range of the window's valid cells.
double ShareSmoother::renormalised(const Tile &tile, int c, Span window, int ky) {
  const float *u = weights_.of(ky);
  double z = 0, w = 0;
  for (int ii = 0; ii <= n_; ++ii) {
    const int line = window.first + ii;
    const int s = line % (n_ + 1);
    const std::size_t at = static_cast<std::size_t>(s) * widest_ + c;
    const bool near = line_has_nodata_[s] != 0 && nodata_near_[at] != 0;
    if (near && range_line_[at] != line) line_window(tile, c, line, at);
    z = add_to_double(z, u[ii], near ? valid_sums_[at] : static_cast<float>(slot(line)[c]));
    w = add_to_double(w, u[ii], near ? valid_weights_[at] : whole_weights_[tile.position[c]]);
  }
  const double estimate = static_cast<double>(static_cast<long double>(z) / static_cast<long double>(w));
  return within_window(estimate, c, tile, window);
}

// The unshifted windows of a line: one rounding where the proof holds for
// this line's values, checked double arithmetic elsewhere.
void ShareSmoother::vector_line_sums(const Tile &tile, ValueRange cells, double *out) {
  const int from = tile.interior_from;
  const int count = tile.interior_to - from;
  if (count <= 0) return;
  const int h = n_ / 2;
  const int offset = tile.window_first[from] - tile.input_first;
  int done = 0;
  if (weights_.single_rounding_exact(h, cells)) {
    done = sums_single_rounding(cells_.data() + offset, weights_.of(h), n_, count, out + from);
    stats.sums_single_rounding += done;
  } else {
    float_to_double(cells_.data() + offset, count + n_, cells_double_.data());
    const CheckedRun run =
        sums_checked(cells_double_.data(), weights_.of_double(h), n_, count, out + from, redo_.data());
    done = run.done;
    stats.sums_checked += done;
    stats.sums_redone += run.redo_count;
    for (int r = 0; r < run.redo_count; ++r) exact_.push_back(from + redo_[r]);
  }
  list_range(from + done, tile.interior_to);
}

// The estimator's line sums in extended precision, rounded to float after
// every step, for the listed tile columns side by side.
void ShareSmoother::exact_line_sums(const Tile &tile, double *out) {
  float *m = sums_.data();
  const int count = static_cast<int>(exact_.size());
  for (int e = 0; e < count; ++e) m[e] = 0;
  for (int jj = 0; jj <= n_; ++jj)
    for (int e = 0; e < count; ++e) {
      const int c = exact_[e];
      m[e] =
          add_to_float(m[e], cells_[tile.window_first[c] - tile.input_first + jj], weights_.of(tile.position[c])[jj]);
    }
  for (int e = 0; e < count; ++e) out[exact_[e]] = m[e];
  stats.sums_exact += count;
}

void ShareSmoother::form_estimates(const Tile &tile, int line) {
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
    vector_estimates(tile, line, ky, bound, 0, tile.interior_from, weights_.finest_any);
    vector_estimates(tile, line, ky, bound, tile.interior_from, tile.interior_to, weights_.finest[n_ / 2]);
    vector_estimates(tile, line, ky, bound, tile.interior_to, tile.width, weights_.finest_any);
  } else {
    list_range(0, tile.width);
  }
  exact_estimates(tile, line, ky);
  count_kept(tile, line);
  if (job_.has_validity()) finish_nodata(tile, line, window, ky);
}

void ShareSmoother::count_kept(const Tile &tile, int line) {
  const unsigned char *mask = job_.mask[line - job_.first_line] + tile.first_column;
  long long kept = 0;
  for (int c = 0; c < tile.width; ++c) kept += mask[c] == job_.mask_code ? 1 : 0;
  stats.cells_kept += kept;
}

// The cells of a result line whose window holds nodata, written over the
// estimates made as if it held none: nodata cells get the nodata result,
// protected ones keep their value, the others the renormalised estimate.
void ShareSmoother::finish_nodata(const Tile &tile, int line, Span window, int ky) {
  bool any = false;
  for (int ii = 0; ii <= n_; ++ii) any = any || line_has_nodata_[(window.first + ii) % (n_ + 1)] != 0;
  if (!any) return;
  std::fill(window_nodata_.begin(), window_nodata_.begin() + tile.width, 0);
  for (int ii = 0; ii <= n_; ++ii) {
    const int s = (window.first + ii) % (n_ + 1);
    if (line_has_nodata_[s] == 0) continue;
    or_bytes(&nodata_near_[static_cast<std::size_t>(s) * widest_], window_nodata_.data(), tile.width);
  }
  const unsigned char *mask = job_.mask[line - job_.first_line] + tile.first_column;
  for (int c = 0; c < tile.width; ++c) {
    if (window_nodata_[c] == 0) continue;
    const int column = tile.first_column + c;
    const int r = line - job_.first_line;
    if (!job_.valid_at(line, column)) {
      if (mask[c] == job_.mask_code) --stats.cells_kept;
      ++stats.cells_nodata;
      if (job_.is_float())
        job_.result_float[r][column] = job_.nodata_float;
      else
        job_.result_int[r][column] = job_.nodata_int;
      continue;
    }
    if (mask[c] == job_.mask_code) continue;
    ++stats.cells_renormalised;
    const double z = renormalised(tile, c, window, ky);
    if (job_.is_float())
      job_.result_float[r][column] = static_cast<float>(z);
    else
      job_.result_int[r][column] = integer_estimate(z, job_.rounding);
  }
}

// Estimates of the tile columns [from, to) of a result line, whose columns
// have weights no finer than 2^-finest_columns.
void ShareSmoother::vector_estimates(const Tile &tile, int line, int ky, double bound, int from, int to,
                                    int finest_columns) {
  if (to <= from) return;
  const bool proved = bound <= std::ldexp(1.0, 64 - weights_.finest[ky] - finest_columns);
  for (int ii = 0; ii <= n_; ++ii) run_rows_[ii] = rows_[ii] + from;
  const int c0 = tile.first_column + from;
  const EstimateRun run{.rows = run_rows_.data(),
                        .u = weights_.of_double(ky),
                        .n = n_,
                        .checked = !proved,
                        .epsilon = bound * epsilon_scale,
                        .dem = job_.dem_int[line - job_.held_first] + c0,
                        .mask = job_.mask[line - job_.first_line] + c0,
                        .mask_code = job_.mask_code,
                        .result = job_.result_int[line - job_.first_line] + c0,
                        .rounding = job_.rounding};
  const CheckedRun done = estimates(run, to - from, redo_.data());
  (proved ? stats.estimates_proved : stats.estimates_checked) += done.done;
  stats.estimates_redone += done.redo_count;
  for (int r = 0; r < done.redo_count; ++r) exact_.push_back(from + redo_[r]);
  list_range(from + done.done, to);
}

// The estimator's estimates in extended precision, rounded to double after
// every step, for the listed tile columns side by side; then truncated (or
// rounded), or the DEM value where the mask protects the cell. A float DEM's
// estimate is rounded to the nearest float.
void ShareSmoother::exact_estimates(const Tile &tile, int line, int ky) {
  const float *u = weights_.of(ky);
  double *z = z_.data();
  const int count = static_cast<int>(exact_.size());
  for (int e = 0; e < count; ++e) z[e] = 0;
  for (int ii = 0; ii <= n_; ++ii)
    for (int e = 0; e < count; ++e) z[e] = add_to_double(z[e], u[ii], static_cast<float>(rows_[ii][exact_[e]]));
  const unsigned char *mask = job_.mask[line - job_.first_line] + tile.first_column;
  if (job_.is_float()) {
    const float *dem = job_.dem_float[line - job_.held_first] + tile.first_column;
    float *result = job_.result_float[line - job_.first_line] + tile.first_column;
    for (int e = 0; e < count; ++e) {
      const int c = exact_[e];
      result[c] = mask[c] == job_.mask_code ? dem[c] : static_cast<float>(z[e]);
    }
  } else {
    const int *dem = job_.dem_int[line - job_.held_first] + tile.first_column;
    int *result = job_.result_int[line - job_.first_line] + tile.first_column;
    for (int e = 0; e < count; ++e) {
      const int c = exact_[e];
      result[c] = mask[c] == job_.mask_code ? dem[c] : integer_estimate(z[e], job_.rounding);
    }
  }
  stats.estimates_exact += count;
}

}  // namespace

// The parameter block of a run: the weights of its window size and the
// column tiles of its raster.
struct Smoother::Plan {
  Plan(int n, int columns, int tile_columns)
      : weights(n), tiles(plan_tiles(n, columns, tile_columns)), widest(tiles.front().width) {}
  WindowWeights weights;
  std::vector<Tile> tiles;
  int widest;
};

Unfit unfit_for(int n, int lines, int columns) {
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
  if (unfit_ == Unfit::none) plan_ = std::make_unique<const Plan>(n, columns, options.tile_columns);
}

Smoother::~Smoother() = default;
Smoother::Smoother(Smoother &&) noexcept = default;
Smoother &Smoother::operator=(Smoother &&) noexcept = default;

Unfit Smoother::smooth(const BandJob &band, const ShareOptions &options) const {
  return smooth_view(view_of(band), vector_, options);
}

// A float DEM's values are not whole numbers, on which the proofs of the
// vector arithmetic rest: its bands run in extended precision throughout.
Unfit Smoother::smooth(const FloatBandJob &band, const ShareOptions &options) const {
  return smooth_view(view_of(band), false, options);
}

Unfit Smoother::smooth_view(const JobView &band, bool vector, const ShareOptions &options) const {
  if (unfit_ != Unfit::none) return unfit_;
  const int first = band.first_line;
  const int end = band.end_line;
  if (first < 0 || end < first || end > lines_) return Unfit::band;
  if (first == end) return Unfit::none;
  if (band.held_first < 0 || band.held_first > held_lines(first, end, n_, lines_).first) return Unfit::held_lines;

  const int threads = options.shares > 0 ? options.shares : usable_cpus();
  const int shares = std::clamp(threads, 1, end - first);
  std::vector<EngineStats> share_stats(shares);
  // Every cell is computed from the DEM lines alone, by whichever proved or
  // exact path: the result does not depend on the number of shares.
  for_line_shares(end - first, shares, [&](int share, int from, int to) {
    ShareSmoother smoother(band, n_, lines_, plan_->weights, plan_->widest, vector, options.cells_done);
    for (const Tile &tile : plan_->tiles) smoother.smooth(tile, first + from, first + to);
    share_stats[share] = smoother.stats;
  });

  if (options.stats != nullptr)
    for (const EngineStats &s : share_stats) options.stats->add(s);
  return Unfit::none;
}
