// The window of the estimator along one axis, and the lines that the windows
// of a range of lines read.
#pragma once

// The window serves degrees 1 to 33: C(34, 17) no longer fits in 32 bits.
constexpr int max_window_size = 33;

// The window along one axis: n + 1 cells around the cell at whole position
// `cell`, shifted, never shrunk, at the borders of a plane of `size` cells.
struct Span {
  int first;
  int last;
};

inline Span window_span(int cell, int n, int size) {
  // Placed first, then shifted: no sum here goes past the plane's last
  // cell, so a plane of up to INT_MAX cells never overflows.
  int first = cell < n / 2 ? 0 : cell - n / 2;
  if (first > size - 1 - n) first = size - 1 - n;
  return {first, first + n};
}

// The DEM lines that the windows of result lines [first_line, end_line) read,
// as [first, end): what a band must hold.
struct HeldLines {
  int first;
  int end;
};

inline HeldLines held_lines(int first_line, int end_line, int n, int lines) {
  if (end_line <= first_line) return {first_line, first_line};
  return {window_span(first_line, n, lines).first, window_span(end_line - 1, n, lines).last + 1};
}
