// The request of smooth: its options, the DEM and the rivers or mask opened
// and checked, and what the lines smoothed decide once every line is seen.
#pragma once

#include <gdal.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cell_conversion.h"
#include "common/gdal_support.h"
#include "dem_cells.h"

class RiverBands;
class Smoother;

// What smooth writes: a tiled GeoTIFF, or a Cloud Optimized GeoTIFF.
enum class OutputFormat { gtiff, cog };

struct SmoothOptions {
  std::string dem;
  int channel = 1;          // -b: the DEM's channel that holds the elevations, from 1
  bool channel_chosen = false;  // -b given: the other channels are not worth a warning
  std::string out;
  int n = 0;                // window size, 2 to 33
  std::string rivers;       // river cells are protected...
  std::string layer;
  double buffer = 0;
  bool all_touched = false;
  std::string mask;         // ...or the cells of this raster that equal mask_code
  int mask_code = 1;
  // With --bits, --scale or --nodata-value, the cells of import, as the
  // four steps make them; otherwise the DEM's own: float elevations as
  // float, integers in cells as wide as their type, nodata left out.
  bool import_cells = false;
  int bits = 16;            // the cells of import
  double scale = 1;
  std::optional<double> nodata_replacement;
  Rounding rounding = default_rounding;  // of an integer DEM's estimates
  bool clamp = false;
  OutputFormat format = OutputFormat::gtiff;
  std::vector<std::string> creation;  // NAME=VALUE, over the defaults
  int threads = 0;          // 0: every core
  int band_lines = 0;       // 0: chosen from the columns
  bool quiet = false;       // -q: nothing printed on success
};

// What the smoothing changed over the smoothed cells: result - DEM, in the
// DEM's stored units.
struct ChangeSums {
  long long cells = 0;
  long double sum = 0;
  long double squares = 0;
  double largest = 0;  // of the absolute changes
  void add(double change);
  void add(const ChangeSums &other);
};

// What the lines smoothed gave: the counts that decide the refusals which
// need every line, and the extremes of the result cells (before nodata).
struct SmoothTally {
  CellTally cells;
  long long river_cells = 0;
  long long mask_cells = 0;     // cells of --mask equal to C
  long long kept = 0;           // valid cells kept by the rivers or the mask
  long long nodata = 0;         // cells written as nodata
  long long renormalised = 0;   // smoothed over the valid cells of a window holding nodata
  long long infinite = 0;       // nodata cells of a float DEM that held an infinity
  long long moved_off_nodata = 0;  // smoothed cells whose estimate was the nodata value
  ChangeSums change;
  int low = INT_MAX;
  int high = INT_MIN;
  void add(const SmoothTally &other);
};

// How the DEM's cells are smoothed.
enum class CellPath {
  import,    // as import converts them, nodata replaced (--bits, --scale, --nodata-value)
  integer,   // an integer DEM as it is, nodata left out of the windows
  floating,  // a float DEM as float32, nodata and NaN left out of the windows
};

struct SmoothingRequest {
  SmoothOptions options;
  CellPath path = CellPath::import;
  CellRule rule;
  Dataset dem;
  Dataset mask;
  std::unique_ptr<RiverBands> rivers;
  std::unique_ptr<Smoother> smoother;  // made once, for every band of every pass
  int lines = 0;
  int columns = 0;
  int band_height = 0;
  // The blocks that smooth streams the raster in, once planned: bands of
  // block_lines lines cut into blocks of block_columns (0: whole lines of
  // band_height).
  int block_lines = 0;
  int block_columns = 0;
  GDALDataType reference_type = GDT_Unknown;
  CellType cell_type = CellType::uint8;  // the DEM's, signed bytes told apart
  bool has_nodata = false;
  double nodata_value = 0;    // declared, or the stand-in of an integer DEM that declares none
  double declared_scale = 1;  // the DEM's elevation of one stored unit (its scale)
  GDALDataType output_type = GDT_Unknown;
  bool signed_bytes = false;    // the output's Byte cells hold signed bytes, as the DEM's do
  bool needs_extremes = false;  // the output type depends on the result's extremes
  std::string lossy;            // the creation option of a lossy codec: no statistics are written
  std::vector<std::string> inputs;  // every file read
  FailureWatch failures;            // GDAL's, once the request is ready

  SmoothingRequest();
  ~SmoothingRequest();
  SmoothingRequest(SmoothingRequest &&) noexcept;
};

// The DEM's channel that holds the elevations (-b).
GDALRasterBand &dem_channel(const SmoothingRequest &request);

// The threads of a run: --threads, or one on each CPU the process may use.
int run_threads(const SmoothOptions &options);

// Opens and checks the DEM, the rivers or mask and the options; refuses bad
// input with a GeoError before anything is written.
SmoothingRequest prepare_smoothing(const SmoothOptions &options);

// The refusals that need every line: nodata and out-of-range cells as
// import refuses them, and rivers that burn no cell as mask refuses them.
void refuse_by_tally(const SmoothingRequest &request, const SmoothTally &tally);

// The output's cell type once the result's extremes are known, for a
// request that needs them (as export decides it).
void settle_output_type(SmoothingRequest &request, const SmoothTally &tally);

struct SmoothReport {
  GDALDataType type = GDT_Unknown;
  int lines = 0;
  int columns = 0;
  long long nodata = 0;   // nodata cells replaced
  long long clamped = 0;
  long long river_cells = 0;
  long long smoothed = 0;
  long long kept = 0;
  long long nodata_cells = 0;  // written as nodata
  long long renormalised = 0;
  long long infinite = 0;      // of the nodata cells
  long long moved_off_nodata = 0;
  double nodata_value = 0;
  ChangeSums change;           // in the DEM's elevation units
  std::string lossy;           // no statistics written, because of this option
  bool replaced = false;       // nodata cells took the --nodata-value
};

// The change in the DEM's elevation units: its stored values times its scale.
ChangeSums change_in_elevations(const SmoothingRequest &request, ChangeSums change);

// What smooth reports of the lines smoothed.
SmoothReport smooth_report(const SmoothingRequest &request, const SmoothTally &tally);

// The band height that tests may force, from DORVELUNE_GEO_BAND_LINES
// (0 when unset): for tests only, to cut windows at every line.
int band_lines_from_environment();
