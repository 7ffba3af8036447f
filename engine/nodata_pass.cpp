#include "nodata_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "rounding.h"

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

}  // namespace

template <typename Cell>
NodataPass<Cell>::NodataPass(const Job &job, const WindowWeights &weights, int widest)
    : job_(job),
      weights_(weights),
      n_(weights.n),
      widest_(widest),
      line_has_nodata_(n_ + 1),
      nodata_near_(static_cast<std::size_t>(n_ + 1) * widest),
      window_nodata_(widest),
      invalid_before_(widest + n_ + 2),
      line_valid_(widest + n_ + 1),
      valid_sums_(static_cast<std::size_t>(n_ + 1) * widest),
      valid_weights_(static_cast<std::size_t>(n_ + 1) * widest),
      range_line_(static_cast<std::size_t>(n_ + 1) * widest, -1) {
  for (int k = 0; k <= n_; ++k) {
    float sum = 0;
    for (int jj = 0; jj <= n_; ++jj) sum = add_to_float(sum, 1.0f, weights_.of(k)[jj]);
    whole_weights_.push_back(sum);
  }
}

template <typename Cell>
void NodataPass<Cell>::start_tile() {
  std::fill(range_line_.begin(), range_line_.end(), -1);
}

// Which tile columns have a nodata cell among the columns of their window
// on this DEM line, from the count of nodata cells before each input column.
template <typename Cell>
ValueRange NodataPass<Cell>::mark_line(const Tile &tile, int line, float *cells, ValueRange range) {
  const int held = line - job_.held_first;
  unsigned char *valid = line_valid_.data();
  const int inputs = tile.input_count;
  if (job_.valid != nullptr) {
    const unsigned char *given = job_.valid[held] + tile.input_first;
    for (int c = 0; c < inputs; ++c) valid[c] = given[c] != 0;
  } else {
    std::fill(valid, valid + inputs, 1);
  }
  if constexpr (std::is_floating_point_v<Cell>) {
    const Cell *dem = job_.dem[held] + tile.input_first;
    for (int c = 0; c < inputs; ++c) valid[c] = valid[c] && std::isfinite(dem[c]);
  }
  int count = 0;
  for (int c = 0; c < inputs; ++c) {
    invalid_before_[c] = count;
    count += 1 - valid[c];
  }
  invalid_before_[tile.input_count] = count;
  const int s = slot_of(line);
  line_has_nodata_[s] = count > 0;
  if (count == 0) return range;
  unsigned char *near = &nodata_near_[static_cast<std::size_t>(s) * widest_];
  for (int c = 0; c < tile.width; ++c) {
    const int first = tile.window_first[c] - tile.input_first;
    near[c] = invalid_before_[first + n_ + 1] > invalid_before_[first];
  }
  return stand_in_for_nodata(tile.input_count, cells);
}

template <typename Cell>
ValueRange NodataPass<Cell>::stand_in_for_nodata(int count, float *cells) const {
  const unsigned char *valid = line_valid_.data();
  const auto first_valid = std::find(valid, valid + count, 1);
  float previous = first_valid == valid + count ? 0.0f : cells[first_valid - valid];
  ValueRange range{previous, previous};
  for (int c = 0; c < count; ++c) {
    if (valid[c] == 0) cells[c] = previous;
    previous = cells[c];
    range.low = std::min(range.low, previous);
    range.high = std::max(range.high, previous);
  }
  return range;
}

// The line sums over the valid cells of one window line at tile column c,
// where its columns hold nodata, found when a renormalised estimate first
// needs them: M of the values and N of the weights, along the line in
// ascending column order.
template <typename Cell>
void NodataPass<Cell>::line_window(const Tile &tile, int c, int line, std::size_t at) {
  const float *v = weights_.of(tile.position[c]);
  const int column = tile.window_first[c];
  float m = 0, w = 0;
  for (int jj = 0; jj <= n_; ++jj) {
    if (!valid_at(line, column + jj)) continue;
    m = add_to_float(m, cell(line, column + jj), v[jj]);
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
template <typename Cell>
double NodataPass<Cell>::within_window(double estimate, int c, const Tile &tile, Span window) const {
  bool below = false, above = false;
  float low = std::numeric_limits<float>::infinity();
  float high = -low;
  const int column = tile.window_first[c];
  for (int line = window.first; line <= window.last; ++line)
    for (int j = column; j <= column + n_; ++j) {
      if (!valid_at(line, j)) continue;
      const float b = cell(line, j);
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
template <typename Cell>
double NodataPass<Cell>::renormalised(const Tile &tile, int c, Span window, int ky, const double *const *rows) {
  const float *u = weights_.of(ky);
  double z = 0, w = 0;
  for (int ii = 0; ii <= n_; ++ii) {
    const int line = window.first + ii;
    const int s = slot_of(line);
    const std::size_t at = static_cast<std::size_t>(s) * widest_ + c;
    const bool near = line_has_nodata_[s] != 0 && nodata_near_[at] != 0;
    if (near && range_line_[at] != line) line_window(tile, c, line, at);
    z = add_to_double(z, u[ii], near ? valid_sums_[at] : static_cast<float>(rows[ii][c]));
    w = add_to_double(w, u[ii], near ? valid_weights_[at] : whole_weights_[tile.position[c]]);
  }
  const double estimate = static_cast<double>(static_cast<long double>(z) / static_cast<long double>(w));
  return within_window(estimate, c, tile, window);
}

template <typename Cell>
bool NodataPass<Cell>::holds_nodata(Span window) const {
  for (int line = window.first; line <= window.last; ++line)
    if (line_has_nodata_[slot_of(line)] != 0) return true;
  return false;
}

template <typename Cell>
void NodataPass<Cell>::finish_line(const Tile &tile, int line, Span window, int ky, const double *const *rows,
                                   EngineStats &stats) {
  std::fill(window_nodata_.begin(), window_nodata_.begin() + tile.width, 0);
  for (int ii = 0; ii <= n_; ++ii) {
    const int s = slot_of(window.first + ii);
    if (line_has_nodata_[s] == 0) continue;
    or_bytes(&nodata_near_[static_cast<std::size_t>(s) * widest_], window_nodata_.data(), tile.width);
  }
  const int r = line - job_.first_line;
  const unsigned char *protection = job_.protection[r] + tile.first_column;
  Cell *result = job_.result[r];
  for (int c = 0; c < tile.width; ++c) {
    if (window_nodata_[c] == 0) continue;
    const int column = tile.first_column + c;
    if (!valid_at(line, column)) {
      if (protection[c] == job_.protection_code) --stats.cells_kept;
      ++stats.cells_nodata;
      result[column] = job_.nodata_result;
      continue;
    }
    if (protection[c] == job_.protection_code) continue;
    ++stats.cells_renormalised;
    result[column] = CellRules<Cell>::estimate(renormalised(tile, c, window, ky, rows), job_);
  }
}

template class NodataPass<int>;
template class NodataPass<float>;
