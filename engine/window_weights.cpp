#include "window_weights.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "rounding.h"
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

namespace {

// A weight w is a whole multiple of 2^-finest_bit(w); zero constrains nothing.
int finest_bit(float w) {
  if (w == 0) return 0;
  int exponent = 0;
  const float fraction = std::frexp(w, &exponent);
  const auto mantissa = static_cast<std::uint32_t>(std::ldexp(std::fabs(fraction), 24));
  return 24 - exponent - std::countr_zero(mantissa);
}

}  // namespace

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
