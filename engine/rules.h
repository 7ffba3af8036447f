// The program's rules over the engine, decided here once for every front end
// (the console program, dorvelune-geo and its ranks, the Python module): which
// window sizes are smoothed, what a window below 2 does, how 16-bit cells are
// widened and narrowed, and the literal decisions that each front end then
// words in its own way. Nothing here prints, ends the process or reads its
// environment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pool.h"
#include "window.h"

// What a window size asks of a raster.
enum class WindowRule {
  copy,           // below 2: nothing is smoothed, the result is the DEM
  smooth,         // 2 to max_window_size, and the raster holds a window
  too_large,      // above max_window_size
  too_few_cells,  // the raster has fewer than n + 1 lines or columns
};

// The window size alone, before the raster's size is known (never too_few_cells).
WindowRule window_rule(long long n);
WindowRule window_rule(long long n, long long lines, long long columns);

// The result of a window below 2: the DEM itself, lines [0, lines) copied
// on the caller's pool.
void copy_plane(const int *const *dem, int *const *result, int lines, int columns, Pool &pool = default_pool());

// A 16-bit DEM cell enters by zero extension: 0 .. 65535 stay 0 .. 65535.
inline int widen_16_bits(std::uint16_t cell) { return cell; }
void widen_line(const std::uint16_t *cells, std::size_t count, int *out);

// A result cell leaves a 16-bit raster clamped into 0 .. 65535, never
// wrapped; the cells beyond are counted, for the front end to tell.
inline bool outside_16_bits(int cell) { return cell < 0 || cell > 65535; }
inline int clamp_to_16_bits(int cell) { return std::clamp(cell, 0, 65535); }
inline std::uint16_t narrow_to_16_bits(int cell) { return static_cast<std::uint16_t>(clamp_to_16_bits(cell)); }
long long count_outside_16_bits(const int *cells, std::size_t count);
