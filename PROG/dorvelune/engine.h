// The fast smoothing pass: the result plane of the masked smoothing, cell
// for cell what calling InterpolePointSpline at every unprotected cell would
// store, bit for bit, computed as two separable passes on every core.
//
// The estimate of a cell is sum over window lines ii of U[ii] * M[ii], where
// the line sum M[ii] = sum over window columns jj of B[ii][jj] * V[jj]
// depends only on the DEM line, on the cell's column and on the weights of
// its relative position. A horizontal pass forms M once per DEM line and
// column, a vertical pass accumulates the estimates from n + 1 of them.
//
// No I/O and no shared state: everything comes in through the job.
#pragma once

#include <atomic>

struct SmoothingJob {
  const int *const *dem;             // the unsmoothed DEM plane, [line][column]
  const unsigned char *const *mask;  // the mask plane
  int mask_code;                     // a cell whose mask value equals it keeps its DEM value
  int lines;
  int columns;
  int n;               // window size: 1 <= n <= 33, n + 1 <= lines and n + 1 <= columns
  int *const *result;  // every cell is written

  // A band of the raster: only the result lines [first_line, end_line) are
  // computed, and only the DEM lines that their windows read need be held.
  // `lines` stays the raster's total, so windows shift at its true top and
  // bottom borders. Then dem[i] is DEM line held_first + i, while mask[i]
  // and result[i] are line first_line + i. The defaults are the whole plane.
  int first_line = 0;
  int end_line = -1;  // -1: up to `lines`
  int held_first = 0;
};

// The DEM lines that the windows of result lines [first_line, end_line) read,
// as [first, end): what a band job must hold.
struct HeldLines {
  int first;
  int end;
};
HeldLines held_lines(int first_line, int end_line, int n, int lines);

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
  void add(const EngineStats &other);
};

struct EngineOptions {
  int threads = 0;             // bands of lines, one thread each; 0: one per CPU the process may use
  bool extended_only = false;  // skip the vector arithmetic: extended precision everywhere
  int tile_columns = 0;        // width of the column strips; 0: sized for the caches
  std::atomic<long long> *cells_done = nullptr;  // advanced as parts of result lines are finished
  EngineStats *stats = nullptr;
};

// False, and nothing written, when the job is outside the estimator's domain.
bool smooth_plane(const SmoothingJob &job, const EngineOptions &options = {});

// Whether this processor runs the vector arithmetic (AVX2 and FMA).
bool vector_arithmetic_available();
