// How the work of a run is cut: the column tiles of the smoother, the shares
// of lines of the passes around it, the steps between which a caller may
// stop, and the memory all of it takes. Decided here once for every front end.
#pragma once

#include <vector>

// The n + 1 lines of line sums (doubles) of one thread's tile stay in its
// core's second-level cache.
constexpr int tile_buffer_bytes = 256 * 1024;
// No tile narrower than this, whatever the window.
constexpr int least_tile_columns = 64;
// A pass over lines (loading, copying, converting, counting) gives no
// thread fewer lines than this: small planes are not worth a thread a share.
constexpr int least_lines_a_share = 64;
// A pass over cells gives no thread fewer cells than this.
constexpr long long least_cells_a_share = 1 << 16;
// A smoothing stopped between steps (Ctrl-C in the Python module) runs in
// steps of this many result lines a thread: between two the caller may stop
// it, and each keeps every thread busy.
constexpr int lines_a_step_per_share = 256;
// Bytes of the buffers a band of dorvelune-geo's streaming smooth may take
// (band_cell_bytes() counts them). Six bands are in flight at most (being
// read, smoothed and written, one waiting between each, and one coming back
// to the reader), besides the reader's buffers of one band.
constexpr long long band_budget = 16LL << 20;

// A strip of neighbouring result columns: the width of the rolling buffer.
struct Tile {
  int first_column = 0;
  int width = 0;
  std::vector<int> window_first;    // per tile column: the first DEM column of its window
  std::vector<int> position;        // per tile column: its distance from that first column
  int interior_from = 0;            // tile columns [interior_from, interior_to) have unshifted
  int interior_to = 0;              // windows: they all share position n / 2
  std::vector<int> border_columns;  // the others
  int input_first = 0;              // the DEM columns that the tile's windows read
  int input_count = 0;
};

// The tile width for window size n: `asked` when above 0.
int tile_width(int n, int asked);
// The tiles of a raster of `columns` columns for window size n, `asked`
// columns wide when above 0.
std::vector<Tile> plan_tiles(int n, int columns, int asked);

// What a smoothing takes in memory, in bytes, as doubles (a product of a
// header's sizes may pass 64 bits).
//
// The smoother of a raster: its weights and its plan of every column (the
// first column of its window and its place in it, and the list of the border
// columns).
double smoother_bytes(int n, double columns);
// Each thread of a smoothing: the rolling buffer of line sums, the line's
// cells as floats and doubles (the doubles for integer cells only, a few
// kilobytes), the columns left to extended precision, and, for a job that
// may hold nodata, the nodata pass's marks and sums.
double share_bytes(int n, double columns, bool validity);
// A band job's planes for each cell: a held DEM line's cell and its
// validity, a result line's cell and its protection.
struct EngineCellBytes {
  double held;
  double result;
};
EngineCellBytes band_job_cell_bytes(bool validity);
