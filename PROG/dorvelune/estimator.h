// The Bernstein window estimator: the smoothed value of one cell of the DEM
// plane, the value at that cell of the degree-n tensor-product Bezier surface
// whose control net is the (n + 1) x (n + 1) window of the DEM around it.
#pragma once

// The window serves degrees 1 to 33: C(34, 17) no longer fits in 32 bits.
constexpr int max_window_size = 33;

long double Fact(int n);
int Comb(int p, int n);
double InterpolePointSpline(double x, double y, int n);

// The window along one axis: n + 1 cells around the cell at whole position
// `cell`, shifted, never shrunk, at the borders of a plane of `size` cells.
struct Span {
  int first;
  int last;
};

inline Span window_span(int cell, int n, int size) {
  Span span{cell - n / 2, cell - n / 2 + n};
  if (span.first < 0) span = {0, n};
  if (span.last >= size) span = {size - 1 - n, size - 1};
  return span;
}
