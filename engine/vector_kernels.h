// The vector arithmetic of the smoothing engine: AVX2 and FMA kernels for the
// two separable passes, used only where the processor has them.
//
// Each kernel works on whole blocks of neighbouring columns, as many as fit
// in `count`, and returns how many columns it did; the engine finishes the
// rest in extended precision. Why each kernel gives the estimator's result
// is told beside its code, and in window_weights.cpp and share_smoother.cpp,
// where the engine decides which kernel a line may use.
#pragma once

#include "rounding.h"

bool vector_kernels_available();

// A DEM line segment converted to float as the estimator copies its window
// (nearest value), with the lowest and the highest converted value.
struct ValueRange {
  float low;
  float high;
};
ValueRange widen_to_float(const int *cells, int count, float *out);
void float_to_double(const float *in, int count, double *out);

// Line sums of neighbouring columns that share one window position: column
// c of the run sums b[c + jj] * w[jj] for jj = 0 .. n, stored as doubles.
//
// In float with one rounding a step (FMA): exact only where the engine has
// proved that no partial sum needs more than 64 significant bits.
int sums_single_rounding(const float *b, const float *w, int n, int count, double *out);

// In double, every step checked: a column whose double partial sum lands on
// a float midpoint may differ from the estimator and is listed in `redo`.
struct CheckedRun {
  int done;
  int redo_count;
};
CheckedRun sums_checked(const double *b, const double *w, int n, int count, double *out, int *redo);

// The estimates of neighbouring cells of one result line, each the sum over
// ii = 0 .. n of u[ii] * rows[ii][c] in double with one rounding a step, then
// truncated (or rounded to nearest), or the DEM value where the protection
// keeps the cell.
struct EstimateRun {
  const double *const *rows;  // the n + 1 line sum rows of the window, at the run's first column
  const double *u;            // the weights of the window lines, as doubles
  int n;
  bool checked;    // false where the engine has proved every step exact
  double epsilon;  // where checked: a bound of the distance to the estimator's value
  const int *dem;
  const unsigned char *protection;
  int protection_code;
  int *result;
  Rounding rounding = Rounding::truncate;
};
// Returns the number of cells done; a checked cell whose estimate lies
// within epsilon of an integer (of a half integer when rounded to nearest)
// is listed in `redo` (unprotected cells only).
CheckedRun estimates(const EstimateRun &run, int count, int *redo);
