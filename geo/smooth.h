// smooth: a GeoTIFF DEM and its rivers (or a mask raster) to a smoothed
// GeoTIFF in one command, for DEMs of any size. The cells are those of the
// four-step path (import, mask, the program, export --like DEM) with the
// same options: the DEM is converted as import converts it, the rivers are
// burnt as mask burns them, the program's own engine smooths, and the
// result gets export's cell type, nodata and georeferencing. The DEM is read
// in bands of lines, each with the lines its windows need, so that memory
// depends on the columns, never on the lines; reading, smoothing and
// writing overlap.
//
// The pieces: a request opens and checks everything; smooth_lines smooths a
// range of result lines and hands each band, in order, to a sink; smooth_dem
// is the whole command, a GeoTIFF written whole or not at all.
#pragma once

#include <gdal.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cell_conversion.h"
#include "gdal_support.h"

class RiverBands;

struct SmoothOptions {
  std::string dem;
  std::string out;
  int n = 0;                // window size, 2 to 33
  std::string rivers;       // river cells are protected...
  std::string layer;
  double buffer = 0;
  bool all_touched = false;
  std::string mask;         // ...or the cells of this raster that equal mask_code
  int mask_code = 1;
  int bits = 16;            // the cells of import
  double scale = 1;
  std::optional<double> nodata_value;
  bool clamp = false;
  std::vector<std::string> creation;  // NAME=VALUE, over the defaults
  int threads = 0;          // 0: every core
  int band_lines = 0;       // 0: chosen from the columns
};

// Cells of one band of the result in the output's type, line after line.
struct OutputBand {
  int first_line;
  int lines;
  int columns;
  GDALDataType type;
  const void *cells;
};
using BandSink = std::function<void(const OutputBand &)>;

// What the lines smoothed gave: the counts that decide the refusals which
// need every line, and the extremes of the result cells (before nodata).
struct SmoothTally {
  CellTally cells;
  long long river_cells = 0;
  int low = INT_MAX;
  int high = INT_MIN;
  void add(const SmoothTally &other);
};

struct SmoothingRequest {
  SmoothOptions options;
  CellRule rule;
  Dataset dem;
  Dataset mask;
  std::unique_ptr<RiverBands> rivers;
  int lines = 0;
  int columns = 0;
  int band_height = 0;
  GDALDataType reference_type = GDT_Unknown;
  bool has_nodata = false;
  double nodata = 0;
  GDALDataType output_type = GDT_Unknown;
  bool needs_extremes = false;  // the output type depends on the result's extremes
  std::vector<std::string> inputs;  // every file read

  SmoothingRequest();
  ~SmoothingRequest();
  SmoothingRequest(SmoothingRequest &&) noexcept;
};

// Opens and checks the DEM, the rivers or mask and the options; refuses bad
// input with a GeoError before anything is written.
SmoothingRequest prepare_smoothing(const SmoothOptions &options);

// Smooths result lines [first, end) and hands each band, in order, to
// `sink` (on a thread of its own). Progress goes from 0 to 1 as bands are
// handed over; a progress function that returns FALSE cancels the run (a
// GeoError). Bands stop reaching the sink once a cell is refused; the lines
// are still counted, for refuse().
SmoothTally smooth_lines(SmoothingRequest &request, int first, int end, const BandSink &sink,
                         GDALProgressFunc progress, void *progress_arg);

// The refusals that need every line: nodata and out-of-range cells as
// import refuses them, and rivers that burn no cell as mask refuses them.
void refuse(const SmoothingRequest &request, const SmoothTally &tally);

// The output's cell type once the result's extremes are known, for a
// request that needs them (as export decides it).
void settle_output_type(SmoothingRequest &request, const SmoothTally &tally);

// The creation options of the output: export's, compressed on every core
// (or --threads), then the request's NAME=VALUE over them.
std::vector<std::string> output_options(const SmoothingRequest &request);

struct SmoothReport {
  GDALDataType type = GDT_Unknown;
  int lines = 0;
  int columns = 0;
  long long nodata = 0;   // nodata cells replaced
  long long clamped = 0;
  long long river_cells = 0;
};

// What smooth reports of the lines smoothed.
SmoothReport smooth_report(const SmoothingRequest &request, const SmoothTally &tally);

// GDAL as smooth uses it: a block cache of a few lines of tiles, and
// decoding on every core (or --threads), unless the user set them.
void tune_gdal(const SmoothingRequest &request);

// OUT.tif as smooth writes it: created under a temporary name beside it,
// with the request's cell type, georeferencing and nodata; each band
// written where its lines belong, in any order, each line of tiles
// compressed as soon as its lines are all written; complete and renamed by
// commit(), removed when never committed.
class SmoothOutput {
 public:
  explicit SmoothOutput(const SmoothingRequest &request);
  ~SmoothOutput();
  SmoothOutput(const SmoothOutput &) = delete;
  SmoothOutput &operator=(const SmoothOutput &) = delete;
  void write(const OutputBand &band);
  void commit();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The whole command: OUT.tif written under a temporary name beside it and
// renamed once complete.
SmoothReport smooth_dem(const SmoothOptions &options, GDALProgressFunc progress, void *progress_arg = nullptr);

// The band height that tests may force, from DORVELUNE_GEO_BAND_LINES
// (0 when unset): for tests only, to cut windows at every line.
int band_lines_from_environment();
