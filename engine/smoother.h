// The fast smoothing pass: the result lines of the masked smoothing, cell for
// cell what calling InterpolePointSpline at every unprotected cell would
// store, bit for bit, computed as two separable passes.
//
// The estimate of a cell is sum over window lines ii of U[ii] * M[ii], where
// the line sum M[ii] = sum over window columns jj of B[ii][jj] * V[jj]
// depends only on the DEM line, on the cell's column and on the weights of
// its relative position. A horizontal pass forms M once per DEM line and
// column, a vertical pass accumulates the estimates from n + 1 of them.
//
// A smoother is made once per run, for one window size and one raster's
// lines and columns: it computes the weight block and plans the column tiles
// then. It smooths any band (a range of whole result lines) on the shares of
// the caller's pool that the caller asks for. No I/O, no shared state, no
// message: a job outside its domain is answered with the reason.
//
// The pieces, each in its own file: the weights and the proofs of the vector
// arithmetic (window_weights), the column tiles and the memory they take
// (schedule), what each cell type decides (cell_rules), the fast path of one
// share (share_smoother) and its nodata pass (nodata_pass); this file and
// smoother.cpp are the facade over them.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "rounding.h"
#include "window.h"

// Why a smoother smooths nothing.
enum class Unfit {
  none,
  window_size,  // n is not 1 to max_window_size
  lines,        // the raster has fewer than n + 1 lines
  columns,      // or fewer than n + 1 columns
  band,         // the band's lines are not lines of the raster
  held_lines,   // the band's held DEM lines start after its windows do
};

// One band: result lines [first_line, end_line) of the raster. Only the DEM
// lines that their windows read need be held (held_lines tells which):
// dem[i] and valid[i] are DEM line held_first + i, while protection[i] and
// result[i] are line first_line + i.
//
// Validity: without `valid` every cell is valid and every cell gets the
// program's estimate. With it, a cell whose valid byte is 0 is nodata: it
// enters no window and its result is `nodata_result`. A cell whose window
// holds only valid cells still gets the program's estimate, bit for bit; one
// whose window holds nodata gets the renormalised estimate. Protected valid
// cells keep their DEM value.
//
// The renormalised estimate: the window is placed as the program places it
// (window_span: nodata never moves it) with the program's stored weights u
// of its lines and v of its columns. Along each window line, M = the sum
// over the valid cells of cell x v[jj] and N = the sum over them of v[jj],
// each step formed in extended precision and stored as float32, columns in
// ascending order; then z = the sum of u[ii] x M and w = the sum of
// u[ii] x N, each step stored as double, lines in ascending order; the
// estimate is z / w formed in extended precision and stored as double, then
// kept within the range of the window's valid cells (the roundings of M and
// N could otherwise carry it a unit of the last place beyond). It becomes a
// cell as any estimate does (truncated or rounded, or float32 nearest).
struct BandJob {
  const int *const *dem;             // the unsmoothed DEM, [line][column]
  const unsigned char *const *protection;  // which cells keep their DEM value
  int protection_code;                     // a cell whose protection value equals it keeps its DEM value
  int *const *result;                // every cell of the band is written
  int first_line;
  int end_line;
  int held_first;
  const unsigned char *const *valid = nullptr;  // nonzero where the DEM cell is valid; null: all are
  int nodata_result = 0;                        // the value written at a nodata cell
  Rounding rounding = Rounding::truncate;
};

// The same band of a float DEM: every elevation enters the window as it is
// (a float32 value), and the result is the estimate rounded to the nearest
// float32. A NaN or infinite cell is nodata, as is a cell whose valid byte is 0.
struct FloatBandJob {
  const float *const *dem;
  const unsigned char *const *protection;
  int protection_code;
  float *const *result;
  int first_line;
  int end_line;
  int held_first;
  // Nonzero where the DEM cell is valid; null: all but NaN and infinities are.
  const unsigned char *const *valid = nullptr;
  float nodata_result = 0;  // the value written at a nodata cell
};

// How the cells were computed, for the tests and the benchmark: which line
// sums and estimates took the vector arithmetic that a proof covers, which
// were checked and which had to be redone in extended precision.
struct EngineStats {
  long long sums_single_rounding = 0;  // float FMA, proved exact
  long long sums_checked = 0;          // double, checked for a float midpoint
  long long sums_redone = 0;           // checked ones found at a midpoint, redone exactly
  long long sums_exact = 0;            // extended precision from the start (borders, tails)
  long long estimates_proved = 0;      // double FMA, proved exact
  long long estimates_checked = 0;     // double FMA, checked against the next integer
  long long estimates_redone = 0;      // checked ones too close to an integer, redone exactly
  long long estimates_exact = 0;       // extended precision from the start
  long long cells_kept = 0;            // valid cells that their protection keeps
  long long cells_nodata = 0;          // nodata cells, given the nodata result
  long long cells_renormalised = 0;    // smoothed over the valid cells of a window that holds nodata
  void add(const EngineStats &other);
};

struct SmootherOptions {
  bool extended_only = false;  // skip the vector arithmetic: extended precision everywhere
  int tile_columns = 0;        // width of the column tiles; 0: sized for the caches
};

// What one call asks of the pool, and what it reports.
class Pool;

struct ShareOptions {
  int shares = 0;  // shares of the band's lines, one thread each; 0: one per CPU the process may use
  Pool *pool = nullptr;                          // where the shares run; null: the process's default pool
  std::atomic<long long> *cells_done = nullptr;  // advanced as parts of result lines are finished
  EngineStats *stats = nullptr;                  // the counts are added to it
};

// Whether a raster of `lines` x `columns` cells can be smoothed with window size n.
Unfit unfit_for(int n, int lines, int columns);

template <typename Cell>
struct CellRules;

class Smoother {
 public:
  Smoother(int n, int lines, int columns, const SmootherOptions &options = {});
  ~Smoother();
  Smoother(Smoother &&) noexcept;
  Smoother &operator=(Smoother &&) noexcept;

  // Unfit::none where the window fits the raster; otherwise smooth() does nothing.
  Unfit unfit() const { return unfit_; }
  int window_size() const { return n_; }

  // Smooths the band; nothing is written when it is unfit. The result does
  // not depend on the number of shares, nor on how a raster is cut into bands.
  Unfit smooth(const BandJob &band, const ShareOptions &options = {}) const;
  Unfit smooth(const FloatBandJob &band, const ShareOptions &options = {}) const;

 private:
  struct Plan;
  template <typename Cell>
  Unfit smooth_cells(const typename CellRules<Cell>::Job &band, const ShareOptions &options) const;
  int n_;
  int lines_;
  bool vector_;
  Unfit unfit_;
  std::unique_ptr<const Plan> plan_;
};

// Whether this processor runs the vector arithmetic (AVX2 and FMA).
bool vector_arithmetic_available();
