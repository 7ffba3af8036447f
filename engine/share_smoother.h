// The fast path of one share of a band's result lines on one thread, tile
// after tile, with a rolling buffer of the n + 1 lines of line sums that the
// current result line needs: the two separable passes, in vector arithmetic
// where a proof covers it (integer cells only) and in extended precision
// elsewhere. A job that may hold nodata hands its lines to the share's
// nodata pass as well.
#pragma once

#include <atomic>
#include <vector>

#include "cell_rules.h"
#include "nodata_pass.h"
#include "schedule.h"
#include "vector_kernels.h"
#include "window.h"
#include "window_weights.h"

template <typename Cell>
class ShareSmoother {
 public:
  using Rules = CellRules<Cell>;
  using Job = typename Rules::Job;
  // `vector`: the vector arithmetic may run, where the cell type allows it.
  // `nodata`: the share's nodata pass, null where the job holds no nodata.
  ShareSmoother(const Job &job, int lines, const WindowWeights &weights, int widest, bool vector,
                std::atomic<long long> *cells_done, NodataPass<Cell> *nodata);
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
  void count_kept(const Tile &tile, int line);

  const Job &job_;
  const WindowWeights &weights_;
  const int n_;
  const int lines_;
  const int widest_;
  const bool vector_;  // never for a cell type that is not vectorised
  std::atomic<long long> *cells_done_;
  NodataPass<Cell> *nodata_;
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
};

extern template class ShareSmoother<int>;
extern template class ShareSmoother<float>;
