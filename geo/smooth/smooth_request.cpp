/*
 * Turns the options of a run into an opened, checked request, and later turns the counts of the
 * lines smoothed into refusals, a cell type and a report. The first half runs through
 * prepare_smoothing: options, DEM, rivers or mask, cell path, output type, band height, memory,
 * each step reading fields that earlier ones filled in. The second half takes the SmoothTally
 * merged from the stages: it decides the refusals that had to wait, settles a provisional output
 * type and fills the report. Bad input ends in a GeoError in both halves.
 */
#include "smooth_request.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "band_plan.h"
#include "cpus.h"
#include "common/atomic_output.h"
#include "common/warnings.h"
#include "common/dem_type.h"
#include "common/input_files.h"
#include "common/machine_limits.h"
#include "common/output_cells.h"
#include "common/site.h"
#include "output_names.h"
#include "river_bands.h"
#include "rules.h"
#include "smoother.h"
#include "smoothing_memory.h"

// Defaulted here and not in the header, because destroying the unique_ptr members needs the full
// types of RiverBands and Smoother, which the header only declares.
SmoothingRequest::SmoothingRequest() = default;
SmoothingRequest::~SmoothingRequest() = default;
SmoothingRequest::SmoothingRequest(SmoothingRequest &&) noexcept = default;

// The cast comes before the product, so that the square is computed in long double. Changes of -3
// and 1 give cells 2, sum -2, squares 10 and largest 3.
void ChangeSums::add(double change) {
  ++cells;
  sum += change;
  squares += static_cast<long double>(change) * change;
  largest = std::max(largest, std::fabs(change));
}

void ChangeSums::add(const ChangeSums &other) {
  cells += other.cells;
  sum += other.sum;
  squares += other.squares;
  largest = std::max(largest, other.largest);
}

// The extremes start at INT_MAX and INT_MIN, so merging a tally that saw no result cell leaves low
// and high as they were. A counter added to SmoothTally has to be added here too, or the counts of
// one stage are lost in the merge.
void SmoothTally::add(const SmoothTally &other) {
  cells.add(other.cells);
  river_cells += other.river_cells;
  mask_cells += other.mask_cells;
  kept += other.kept;
  nodata += other.nodata;
  renormalised += other.renormalised;
  infinite += other.infinite;
  moved_off_nodata += other.moved_off_nodata;
  change.add(other.change);
  low = std::min(low, other.low);
  high = std::max(high, other.high);
}

// atoi gives 0 for text that is no number and max lifts negatives to 0, so "abc" and "-5" count as
// unset, while "64" forces 64.
int band_lines_from_environment() {
  const char *lines = std::getenv("DORVELUNE_GEO_BAND_LINES");
  return lines == nullptr ? 0 : std::max(0, std::atoi(lines));
}

// GDAL counts bands from 1, as the option does, so the number goes through unchanged.
// GetRasterBand returns null beyond the last band, which is why check_channel must have passed
// before the first call.
GDALRasterBand &dem_channel(const SmoothingRequest &r) { return *r.dem->GetRasterBand(r.options.channel); }

int run_threads(const SmoothOptions &o) { return o.threads > 0 ? o.threads : usable_cpus(); }

namespace {

std::string size_text(int lines, int columns) {
  return std::to_string(lines) + " lines x " + std::to_string(columns) + " columns";
}

void check_options(const SmoothOptions &o) {
  if (window_rule(o.n) != WindowRule::smooth)
    throw GeoError("the window size -n is 2 to " + std::to_string(max_window_size) + ", not " + std::to_string(o.n));
  if (o.bits != 16 && o.bits != 32) throw GeoError("--bits is 16 or 32");
  // The finite test is needed beside the sign test: NaN <= 0 is false, so NaN would pass the
  // second one alone.
  if (!std::isfinite(o.scale) || o.scale <= 0) throw GeoError("--scale must be a positive number");
  if (!o.rivers.empty() && !o.mask.empty()) throw GeoError("--rivers and --mask exclude each other");
  if (!std::isfinite(o.buffer) || o.buffer < 0) throw GeoError("--buffer is a distance of 0 or more metres");
  if (o.threads < 0) throw GeoError("--threads is 0 (every core) or more");
  if (o.nodata_replacement && !std::isfinite(*o.nodata_replacement)) throw GeoError("--nodata-value must be a number");
  for (const std::string &option : o.creation) {
    // front() is reached only when an equals sign was found, so the option is not empty there.
    // "=LZW" is refused for its missing name; "NAME=" passes this test.
    if (option.find('=') == std::string::npos || option.front() == '=')
      throw GeoError("--co takes NAME=VALUE, not " + option);
    if (const std::optional<std::string> refusal = refuse_creation_option(option, o.out)) throw GeoError(*refusal);
  }
}

// A mask raster is taken only on exactly the DEM's grid.
void check_mask_grid(GDALDataset &dem, GDALDataset &mask, const SmoothOptions &o) {
  if (mask.GetRasterXSize() != dem.GetRasterXSize() || mask.GetRasterYSize() != dem.GetRasterYSize())
    throw GeoError(o.mask + " has " + size_text(mask.GetRasterYSize(), mask.GetRasterXSize()) + ", " + o.dem + " " +
                   size_text(dem.GetRasterYSize(), dem.GetRasterXSize()) + ": the mask must lie on the DEM's grid");
  double a[6], b[6];
  // The result is not tested, since open_dem has already refused a DEM without a geotransform.
  dem.GetGeoTransform(a);
  if (mask.GetGeoTransform(b) != CE_None) throw GeoError(o.mask + " has no geotransform, so it lies on no grid");
  // A millionth of the larger cell side, in the grid's own units: cells of 30 by 30 allow 0.00003.
  // The same bound holds for the origin, the cell sizes and the rotation terms, which absorbs
  // rounding in stored coordinates but not a shift of half a cell.
  const double tolerance = 1e-6 * std::max(std::fabs(a[1]), std::fabs(a[5]));
  for (int k = 0; k < 6; ++k)
    if (std::fabs(a[k] - b[k]) > tolerance) throw GeoError(o.mask + " lies on another grid than " + o.dem);
  const OGRSpatialReference *dem_srs = dem.GetSpatialRef();
  const OGRSpatialReference *mask_srs = mask.GetSpatialRef();
  // Two known systems must agree; when either raster declares none, the geotransform alone
  // decides.
  if (dem_srs != nullptr && mask_srs != nullptr && !dem_srs->IsSame(mask_srs))
    throw GeoError(o.mask + " is in another coordinate system than " + o.dem);
}

void add_files(std::vector<std::string> &inputs, const std::vector<std::string> &files) {
  inputs.insert(inputs.end(), files.begin(), files.end());
}

// The cells of import; smooth offers no --nodata-fill for a refusal to suggest.
CellRule import_rule(const SmoothOptions &o) {
  CellRule rule = cell_rule_of(o);
  rule.can_fill = false;
  return rule;
}

// -b names one of the DEM's channels; without it the first is smoothed, and
// the others are worth a word, since they may hold the elevations.
void check_channel(GDALDataset &dem, const SmoothOptions &o) {
  const int count = dem.GetRasterCount();
  if (o.channel < 1 || o.channel > count)
    throw GeoError("-b " + std::to_string(o.channel) + ": " + o.dem + " has " + std::to_string(count) +
                   (count == 1 ? " band" : " bands"));
  if (count > 1 && !o.channel_chosen)
    warn(o.dem + " has " + std::to_string(count) + " bands; the first is the DEM (-b chooses another)");
}

// Fills the fields that the later steps of prepare_smoothing read: size, types, nodata, scale and
// the list of inputs. The channel is checked before dem_channel dereferences its band.
void open_dem(SmoothingRequest &r) {
  const SmoothOptions &o = r.options;
  r.dem = open_raster_decoding(o.dem, run_threads(o));
  r.lines = r.dem->GetRasterYSize();
  r.columns = r.dem->GetRasterXSize();
  double geotransform[6];
  if (r.dem->GetGeoTransform(geotransform) != CE_None) throw GeoError(o.dem + " has no geotransform");
  // check_options judged the window size alone; this test needs the DEM's size. A window of size 5
  // asks for 6 lines and 6 columns.
  if (window_rule(o.n, r.lines, r.columns) == WindowRule::too_few_cells)
    throw GeoError("a window of size " + std::to_string(o.n) + " needs " + std::to_string(o.n + 1) +
                   " lines and columns, and " + o.dem + " has " + size_text(r.lines, r.columns));
  check_channel(*r.dem, o);
  GDALRasterBand &elevations = dem_channel(r);
  r.reference_type = elevations.GetRasterDataType();
  r.cell_type = cell_type_of(elevations, o.dem);
  const std::optional<double> nodata = declared_nodata(elevations);
  r.has_nodata = nodata.has_value();
  // The 0 is a mere filler when no nodata is declared, so has_nodata must be tested before this
  // value is used.
  r.nodata_value = nodata.value_or(0);
  int has_scale = FALSE;
  const double scale = elevations.GetScale(&has_scale);
  // A declared scale of 0 would turn each reported change into 0, so it counts as 1. The sign is
  // dropped, -0.1 becoming 0.1, so that the largest absolute change cannot turn negative.
  r.declared_scale = has_scale != FALSE && scale != 0 ? std::fabs(scale) : 1;
  r.inputs = files_of(*r.dem);
}

void open_rivers(SmoothingRequest &r) {
  const SmoothOptions &o = r.options;
  MaskOptions rivers;
  rivers.dem = o.dem;
  rivers.rivers = o.rivers;
  rivers.layer = o.layer;
  rivers.buffer = o.buffer;
  rivers.all_touched = o.all_touched;
  r.rivers = std::make_unique<RiverBands>(*r.dem, rivers);
  add_files(r.inputs, r.rivers->files());
  // An early refusal, before any line is read. Features may cross the grid and still burn no cell,
  // so refuse_by_tally looks again at the cells counted.
  if (!r.rivers->cross_the_grid()) throw no_feature_crosses(o.rivers, o.dem);
}

void open_mask(SmoothingRequest &r) {
  r.mask = open_raster_decoding(r.options.mask, run_threads(r.options));
  check_mask_grid(*r.dem, *r.mask, r.options);
  add_files(r.inputs, files_of(*r.mask));
}

// The cells of a DEM smoothed as it is, as the policy chooses them for its
// type: 16-bit cells for Byte and UInt16, 32-bit cells for the other
// integers (those of UInt32, Int64 and UInt64 that fit them), float32 for
// floats.
void choose_cell_path(SmoothingRequest &r) {
  // For import the path keeps its default and the rule stays as import_rule made it.
  if (r.options.import_cells) return;
  r.path = is_floating(r.cell_type) ? CellPath::floating : CellPath::integer;
  r.rule.bits = engine_bits(r.cell_type);
  r.rule.scale = 1;
  r.rule.nodata_stays = true;
  r.rule.clamp = false;  // the DEM's own cells are never saturated
  r.signed_bytes = r.path == CellPath::integer && r.cell_type == CellType::int8;
  // Cells that only GDAL's mask band leaves out need a nodata value in an
  // integer output.
  const bool masked = (dem_channel(r).GetMaskFlags() & GMF_ALL_VALID) == 0;
  if (r.path == CellPath::integer && !r.has_nodata && masked) {
    r.has_nodata = true;
    r.nodata_value = stand_in_nodata(r.cell_type);
  }
}

// Export's cell type: the DEM's own, which holds every result unless a
// replacement for nodata does not fit it (or it fits no 32-bit integer):
// then it depends on the result's extremes, known after a first pass.
void choose_output_type(SmoothingRequest &r) {
  const SmoothOptions &o = r.options;
  // Asked with extremes of 0, which shows the type before any result is known. An Int32 answer for
  // a DEM of another type is provisional, and settle_output_type asks again with the real
  // extremes.
  r.output_type = output_type(r.reference_type, o.scale, 0, 0);
  r.needs_extremes = r.output_type == GDT_Int32 && r.reference_type != GDT_Int32;
  if (o.nodata_replacement && r.output_type == r.reference_type) {
    // The replacement is converted by the rule and then taken as both lowest and highest cell. If
    // that alone changes the type, a first pass has to find the true extremes.
    const double cell = cell_of(r.rule, *o.nodata_replacement);
    r.needs_extremes = output_type(r.reference_type, o.scale, cell, cell) != r.reference_type;
  }
}

}  // namespace

// The order matters: the options and the output are checked before anything is opened, and GDAL's
// thread setting is made before the inputs are. The inputs must all be listed before
// refuse_overwrite compares the output with them.
SmoothingRequest prepare_smoothing(const SmoothOptions &o) {
  check_options(o);
  // Under an address-space limit GDAL's pool is not used at all (see
  // address_space_limited): the inputs are decoded on the reading thread.
  if (address_space_limited()) CPLSetConfigOption("GDAL_NUM_THREADS", "1");
  check_output(o.out);
  SmoothingRequest r;
  r.options = o;
  r.rule = import_rule(o);
  open_dem(r);
  if (!o.rivers.empty())
    open_rivers(r);
  else if (!o.mask.empty())
    open_mask(r);
  refuse_overwrite({o.out}, r.inputs);
  if (const std::optional<std::string> refusal = refuse_output_name(o.out)) throw GeoError(*refusal);
  choose_cell_path(r);
  choose_output_type(r);
  // A height in the options wins over the environment, and 0 leaves the choice to band_height. The
  // bytes per cell come from the request, so this follows the choice of path and types.
  r.band_height = band_height(r.columns, r.lines, o.band_lines > 0 ? o.band_lines : band_lines_from_environment(),
                              band_cell_bytes(band_buffers(r)).total());
  refuse_beyond_memory(r);
  // Made once the memory check has passed, and kept in the request for all bands.
  r.smoother = std::make_unique<Smoother>(o.n, r.lines, r.columns);
  r.lossy = lossy_option(o.creation).value_or("");
  refuse_failures_reading(r.failures, o.mask.empty() ? o.dem : o.dem + " and " + o.mask);
  return r;
}

// Expects the tally of the whole raster: with part of the lines, rivers or mask cells lying
// elsewhere would count as 0 and a good input would be refused.
void refuse_by_tally(const SmoothingRequest &r, const SmoothTally &tally) {
  if (r.path == CellPath::integer && tally.cells.outside > 0)
    throw GeoError(beyond_engine_cells(r.options.dem, r.cell_type, tally.cells.outside, tally.cells.lowest,
                                       tally.cells.highest) +
                   "; nothing was written");
  refuse_missing(r.rule, tally.cells);
  refuse_outside(r.rule, tally.cells);
  if (r.rivers && tally.river_cells == 0) throw no_feature_crosses(r.options.rivers, r.options.dem);
  if (r.mask && tally.mask_cells == 0)
    throw GeoError("no cell of " + r.options.mask + " equals the mask code " + std::to_string(r.options.mask_code) +
                   "; nothing was written");
}

// Needs the tally of a full pass, and must run before an output is created from the request, whose
// cell type it changes.
void settle_output_type(SmoothingRequest &r, const SmoothTally &tally) {
  r.output_type = output_type(r.reference_type, r.options.scale, tally.low, tally.high);
  warn_wider_cells(r.reference_type, r.output_type, tally.low, tally.high, r.options.dem);
  r.needs_extremes = false;
}

// The change comes by value, so the caller's tally stays in stored units. With a scale of 0.1, a
// sum of -2 becomes -0.2, squares of 10 become 0.1 and a largest of 3 becomes 0.3; the squares
// take the scale twice.
ChangeSums change_in_elevations(const SmoothingRequest &r, ChangeSums change) {
  change.sum *= r.declared_scale;
  change.squares *= static_cast<long double>(r.declared_scale) * r.declared_scale;
  change.largest *= r.declared_scale;
  return change;
}

SmoothReport smooth_report(const SmoothingRequest &r, const SmoothTally &tally) {
  SmoothReport report;
  report.type = r.output_type;
  report.lines = r.lines;
  report.columns = r.columns;
  report.nodata = tally.cells.missing;
  report.clamped = tally.cells.outside;
  report.river_cells = tally.river_cells;
  report.replaced = r.path == CellPath::import;
  report.kept = tally.kept;
  report.nodata_cells = tally.nodata;
  report.renormalised = tally.renormalised;
  report.infinite = tally.infinite;
  report.moved_off_nodata = tally.moved_off_nodata;
  report.nodata_value = r.nodata_value;
  report.change = change_in_elevations(r, tally.change);
  report.lossy = r.lossy;
  // What remains after the cells kept and those written as nodata: 100 cells with 20 kept and 5
  // nodata leave 75.
  report.smoothed = tally.cells.cells - tally.kept - tally.nodata;
  return report;
}
