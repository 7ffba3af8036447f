// The nodata pass of a share: the cells of the result lines whose window
// holds nodata, rewritten over the fast path's estimates (which were made as
// if it held none). Nodata cells get the job's nodata result, protected ones
// keep their value, the others the window renormalised over its valid cells
// (the arithmetic is stated beside BandJob in smoother.h).
//
// It runs beside the fast path, line by line: it marks each DEM line's nodata
// as the fast path reads the line, giving the nodata cells a valid
// neighbour's value there, and rewrites a result line, once its estimates are
// made, only where its window holds nodata. Where a window line holds none,
// it takes that line's sums from the fast path's rolling buffer; where it
// does, it forms the valid cells' sums once per DEM line and column, when a
// renormalised estimate first needs them.
#pragma once

#include <cstddef>
#include <vector>

#include "cell_rules.h"
#include "schedule.h"
#include "vector_kernels.h"
#include "window.h"
#include "window_weights.h"

template <typename Cell>
class NodataPass {
 public:
  using Job = typename CellRules<Cell>::Job;
  NodataPass(const Job &job, const WindowWeights &weights, int widest);

  // A new tile: no valid cells' sums are known yet.
  void start_tile();
  // Marks the nodata of DEM line `line` in the tile's input columns and
  // which tile columns' windows hold some, and gives each nodata cell of
  // `cells` (the line as floats) a valid neighbour's value: the line sums
  // that hold it are never used, and a nodata value far from the elevations
  // would cost the line its proved arithmetic. Returns the range of the
  // line's floats (`range` where the line holds no nodata).
  ValueRange mark_line(const Tile &tile, int line, float *cells, ValueRange range);
  // Whether a line of the window, as marked, holds nodata in the tile.
  bool holds_nodata(Span window) const;
  // Rewrites the cells of result line `line`, whose window is `window` (one
  // that holds nodata) at position ky, where their window holds nodata;
  // rows[ii] are the fast path's line sums of window line ii.
  void finish_line(const Tile &tile, int line, Span window, int ky, const double *const *rows, EngineStats &stats);

 private:
  int slot_of(int line) const { return line % (n_ + 1); }
  float cell(int line, int column) const { return static_cast<float>(job_.dem[line - job_.held_first][column]); }
  bool valid_at(int line, int column) const { return CellRules<Cell>::valid_at(job_, line - job_.held_first, column); }
  ValueRange stand_in_for_nodata(int count, float *cells) const;
  void line_window(const Tile &tile, int c, int line, std::size_t at);
  double renormalised(const Tile &tile, int c, Span window, int ky, const double *const *rows);
  double within_window(double estimate, int c, const Tile &tile, Span window) const;

  const Job &job_;
  const WindowWeights &weights_;
  const int n_;
  const int widest_;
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
};

extern template class NodataPass<int>;
extern template class NodataPass<float>;
