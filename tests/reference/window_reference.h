// The smoothing's window as the tests hold the engine and the front ends to
// it, written as plain loops over its definition: the window placed as the
// program places it (shifted, never shrunk, at the borders), the program's
// stored weights, and the sums of a window over its valid cells, from which
// a window with nodata is renormalised.
#pragma once

#include <algorithm>
#include <limits>
#include <vector>

#include "rounding.h"
#include "weights.h"

// The first line (or column) of a cell's window of size n along an axis of
// `size` cells.
inline int window_first(int cell, int n, int size) { return std::clamp(cell - n / 2, 0, size - 1 - n); }

// The program's stored weights of a cell k cells after its window's first.
inline std::vector<float> stored_weights(int n, int k) {
  const double t = static_cast<double>(static_cast<long double>(k) / n);
  const double one_minus_t = static_cast<double>(1.0L - t);
  std::vector<float> w;
  for (int i = 0; i <= n; ++i) w.push_back(bernstein_weight(Comb(i, n), i, n, t, one_minus_t));
  return w;
}

// The sums of a cell's window over its valid cells: along each window line,
// M = the sum of value x column weight and N = the sum of the column
// weights, each step in extended precision stored as float32, in ascending
// column order; then z = the sum of line weight x M and w = the sum of line
// weight x N, each step stored as double, in ascending line order.
struct WindowSums {
  double z = 0;
  double w = 0;
  float low = std::numeric_limits<float>::infinity();  // the range of the valid cells
  float high = -std::numeric_limits<float>::infinity();
  bool whole = true;  // no cell of the window is nodata: z is the program's estimate
};

// cell(line, column) is the elevation as the window holds it (float32),
// valid(line, column) whether it is valid, over a raster of lines x columns.
template <typename Cell, typename Valid>
WindowSums window_sums(int n, int i, int j, int lines, int columns, const Cell &cell, const Valid &valid) {
  const int y0 = window_first(i, n, lines), x0 = window_first(j, n, columns);
  const std::vector<float> u = stored_weights(n, i - y0), v = stored_weights(n, j - x0);
  WindowSums s;
  for (int ii = 0; ii <= n; ++ii) {
    float m = 0, weight = 0;
    for (int jj = 0; jj <= n; ++jj) {
      if (!valid(y0 + ii, x0 + jj)) {
        s.whole = false;
        continue;
      }
      const float b = cell(y0 + ii, x0 + jj);
      m = static_cast<float>(m + static_cast<long double>(b) * v[jj]);
      weight = static_cast<float>(weight + static_cast<long double>(v[jj]));
      s.low = std::min(s.low, b);
      s.high = std::max(s.high, b);
    }
    s.z = static_cast<double>(s.z + static_cast<long double>(u[ii]) * m);
    s.w = static_cast<double>(s.w + static_cast<long double>(u[ii]) * weight);
  }
  return s;
}

// The window renormalised over its valid cells: z / w in extended
// precision, stored as double, kept within the range of those cells.
inline double renormalised(const WindowSums &s) {
  return std::clamp(static_cast<double>(static_cast<long double>(s.z) / s.w), static_cast<double>(s.low),
                    static_cast<double>(s.high));
}
