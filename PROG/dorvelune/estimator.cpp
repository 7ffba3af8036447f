/*
 * Computes the smoothed value at one point as a weighted sum over a window of the DEM plane. The
 * window is copied into B, each of its lines is summed over the columns into M, and M is then
 * summed over the lines. The plane itab and its sizes nb_lig and nb_col are shared state and must
 * be set before the call.
 */
#include "estimator.h"

#include <cmath>

#include "../LIB/MATRICES.h"
#include "console.h"
#include "rounding.h"
#include "state.h"

double InterpolePointSpline(double x, double y, int n) {
  float **U = fmatrice(n + 1, 1);
  float **B = fmatrice(n + 1, n + 1);
  float **V = fmatrice(1, n + 1);
  float **M = fmatrice(1, n + 1);
  if (U == nullptr || B == nullptr || V == nullptr || M == nullptr)
    refuse("not enough memory for the estimator's work matrices (window size %d)", n);

  double xi = 0;
  double yi = 0;
  std::modf(x, &xi);
  std::modf(y, &yi);
  // Neither span may exceed n + 1 cells, the size of B in each direction.
  const Span columns = window_span(static_cast<int>(xi), n, nb_col);
  const Span lines = window_span(static_cast<int>(yi), n, nb_lig);

  const double xfrac = relative_position(x, columns.first, columns.last);
  const double yfrac = relative_position(y, lines.first, lines.last);
  const double ixfrac = complement(xfrac);
  const double iyfrac = complement(yfrac);

  for (int i = 0; i <= n; ++i) {
    const int Combi = Comb(i, n);
    U[0][i] = bernstein_weight(Combi, i, n, yfrac, iyfrac);
    V[i][0] = bernstein_weight(Combi, i, n, xfrac, ixfrac);
  }

  for (int i = lines.first; i <= lines.last; ++i)
    for (int j = columns.first; j <= columns.last; ++j)
      B[i - lines.first][j - columns.first] = static_cast<float>(itab[i][j]);

  // M starts at zero because fmatrice clears its blocks. Partial sums are stored as float, so
  // changing the order of the terms can change the result.
  for (int ii = 0; ii <= n; ++ii)
    for (int jj = 0; jj <= n; ++jj) M[ii][0] = add_to_float(M[ii][0], B[ii][jj], V[jj][0]);

  double z = 0;
  for (int ii = 0; ii <= n; ++ii) z = add_to_double(z, U[0][ii], M[ii][0]);

  frfmatrice(U, 1);
  frfmatrice(B, n + 1);
  frfmatrice(V, n + 1);
  frfmatrice(M, n + 1);
  return z;
}
