/*
 * Draws two rasters of one grid as a three-panel PNG: a hillshade of each, then their difference
 * in colour with a legend. write_raster_preview refuses bad names and mismatched grids before it
 * reads any cells, then reduces each raster to a Panel at the layout's resolution. From read_panel
 * on, NaN is the only mark of a missing cell, so the subtraction and the clearing need no nodata
 * value. All panels share one canvas, and each must be drawn before its empty cells are cleared.
 * The picture is complete in memory before it is handed to write_whole.
 */
#include "raster_preview.h"

#include <cpl_string.h>
#include <gdal_utils.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "common/atomic_output.h"
#include "common/cell_size.h"
#include "common/warnings.h"
#include "common/dem_type.h"
#include "common/gdal_support.h"
#include "common/rivers.h"
#include "common/site.h"
#include "preview_parts.h"

namespace {

using namespace preview_parts;

// NaN is unequal even to itself, so such cells are found with std::isnan, never with ==.
constexpr float nodata_cell = std::numeric_limits<float>::quiet_NaN();

std::string size_of(GDALDataset &raster) {
  return std::to_string(raster.GetRasterYSize()) + " lines x " + std::to_string(raster.GetRasterXSize()) + " columns";
}

bool same_geotransform(const double a[6], const double b[6]) {
  // The tolerance is a billionth of A's larger cell side, applied to origins and steps alike:
  // cells of 30 units allow 3e-8. The floor used below keeps it above zero when the steps are all
  // zero.
  const double cell = std::max(std::fabs(a[1]) + std::fabs(a[2]), std::fabs(a[4]) + std::fabs(a[5]));
  for (int k = 0; k < 6; ++k)
    if (std::fabs(a[k] - b[k]) > 1e-9 * std::max(cell, std::numeric_limits<double>::min())) return false;
  return true;
}

// The difference is taken cell by cell: AFTER must lie on BEFORE's grid.
void check_same_grid(GDALDataset &before, GDALDataset &after, const RasterPreviewOptions &options) {
  if (before.GetRasterXSize() != after.GetRasterXSize() || before.GetRasterYSize() != after.GetRasterYSize())
    throw GeoError(options.after + " has " + size_of(after) + ", " + options.before + " " + size_of(before) +
                   ": preview compares two rasters of one grid");
  double a[6], b[6];
  // Two rasters that both lack a geotransform pass on their size alone; one with and one without
  // are refused. The terms are compared only when both were read.
  const bool has_a = before.GetGeoTransform(a) == CE_None;
  const bool has_b = after.GetGeoTransform(b) == CE_None;
  if (has_a != has_b || (has_a && !same_geotransform(a, b)))
    throw GeoError(options.after + " does not have the geotransform of " + options.before +
                   ": preview compares two rasters of one grid");
}

GDALRasterBand &elevations_of(GDALDataset &raster, const std::string &name) {
  if (raster.GetRasterCount() < 1) throw GeoError(name + " has no raster band");
  GDALRasterBand &channel = *raster.GetRasterBand(1);
  cell_type_of(channel, name);  // refuses complex cells
  return channel;
}

// GDAL's block cache holds two lines of blocks of the full raster, so that
// a decimated read never keeps the raster whole; a GDAL_CACHEMAX given by
// the user stands. The previous bound comes back afterwards.
class BoundedCache {
 public:
  // The bound is only ever lowered. A float32 raster of 100,000 columns in blocks of 512 lines has
  // rows of 204,800,000 bytes, so two rows plus 16 MiB give about 407 MiB; small rasters get 32
  // MiB. The cast comes first so that the product is not computed in int.
  explicit BoundedCache(GDALRasterBand &channel) : previous_(GDALGetCacheMax64()) {
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
    int block_columns = 0, block_lines = 0;
    channel.GetBlockSize(&block_columns, &block_lines);
    const long long row = static_cast<long long>(std::max(1, block_lines)) * channel.GetXSize() *
                          std::max(1, GDALGetDataTypeSizeBytes(channel.GetRasterDataType()));
    GDALSetCacheMax64(std::min(previous_, std::max(2 * row + (16LL << 20), 32LL << 20)));
    set_ = true;
  }
  ~BoundedCache() {
    if (set_) GDALSetCacheMax64(previous_);
  }
  // A copy would put the old bound back a second time.
  BoundedCache(const BoundedCache &) = delete;
  BoundedCache &operator=(const BoundedCache &) = delete;

 private:
  GIntBig previous_;
  // Stays false when the user set GDAL_CACHEMAX, so the destructor then changes nothing.
  bool set_ = false;
};

// Filled by position in read_panel, so the order of the fields matters.
struct Validity {
  std::optional<double> nodata_value;
  bool signed_bytes;
  bool float32;
  std::vector<std::uint8_t> mask_band;  // its cells; empty: no mask band beside the nodata value
  // Takes the stored value, before scale and offset, and the cell's index in the panel, which is
  // also its index in mask_band.
  bool valid(double value, std::size_t k) const {
    if (std::isnan(value)) return false;
    if (!mask_band.empty() && mask_band[k] == 0) return false;
    if (!nodata_value) return true;
    if (value == *nodata_value) return false;
    // The nodata value may be declared as the signed number or as the stored unsigned byte; either
    // form matches.
    if (signed_bytes && value == signed_byte(*nodata_value)) return false;
    // A nodata value of 0.1 becomes about 0.1000000015 in a float32 cell, which differs from 0.1
    // as a double. Rounding both to float makes them meet.
    return !(float32 && static_cast<float>(value) == static_cast<float>(*nodata_value));
  }
};

// Reads the whole band into a smaller buffer, which must hold lines x columns cells of `type`. The
// two zeros after `type` tell GDAL that the cells are packed without gaps.
void read_decimated(GDALRasterBand &channel, const std::string &name, int lines, int columns, GDALDataType type,
                    void *cells, GDALRIOResampleAlg resampling, GDALProgressFunc progress) {
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = resampling;
  extra.pfnProgress = progress;
  // Cleared so that an error left by an earlier call is not given as the reason for this one.
  CPLErrorReset();
  if (channel.RasterIO(GF_Read, 0, 0, channel.GetXSize(), channel.GetYSize(), cells, columns, lines, type, 0, 0,
                       &extra) != CE_None)
    throw GeoError("cannot read " + name + gdal_reason());
}

// The raster at the panel's resolution, in metres, nodata cells as NaN.
// Averaged where it is shrunk (GDAL leaves nodata cells out of the
// averages); signed bytes, which GDAL reads as unsigned, are sampled
// instead, since an average of their stored values means nothing.
Panel read_panel(GDALDataset &raster, const std::string &name, const PreviewLayout &layout, double pixel,
                 GDALProgressFunc progress) {
  GDALRasterBand &channel = elevations_of(raster, name);
  // Declared before the reads and kept until the return, so it covers the mask too and is undone
  // when a read throws.
  const BoundedCache cache(channel);
  Validity validity{
      declared_nodata(channel), holds_signed_bytes(channel), channel.GetRasterDataType() == GDT_Float32, {}};
  const int lines = layout.panel_lines, columns = layout.panel_columns;
  std::vector<double> cells(static_cast<std::size_t>(lines) * columns);
  read_decimated(channel, name, lines, columns, GDT_Float64, cells.data(),
                 validity.signed_bytes ? GRIORA_NearestNeighbour : GRIORA_Average, progress);
  const int flags = channel.GetMaskFlags();
  // The mask is read only when it comes from something other than the nodata value, such as an
  // alpha band or a mask of the dataset. Nearest neighbour keeps its values as stored instead of
  // blending valid with masked.
  if ((flags & (GMF_ALL_VALID | GMF_NODATA)) == 0) {
    validity.mask_band.resize(cells.size());
    read_decimated(*channel.GetMaskBand(), name, lines, columns, GDT_Byte, validity.mask_band.data(),
                   GRIORA_NearestNeighbour, nullptr);
  }
  int has_scale = FALSE, has_offset = FALSE;
  const double scale = channel.GetScale(&has_scale), offset = channel.GetOffset(&has_offset);

  // 2048 columns of 30 m shown on 512 pixels make pixels of 120 m. The spacing down the lines is
  // worked out apart, as the two reductions may differ slightly once both sides are whole pixels.
  Panel panel{lines, columns, pixel * channel.GetXSize() / columns, std::vector<float>(cells.size())};
  panel.pixel_lines = pixel * channel.GetYSize() / lines;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const double value = validity.signed_bytes ? signed_byte(cells[k]) : cells[k];
    // Tested before scaling because nodata is declared in stored units.
    if (!validity.valid(value, k)) {
      panel.cells[k] = nodata_cell;
      panel.has_nodata = true;
      continue;
    }
    // A stored 1234 with scale 0.1 and offset -100 becomes 23.4; a missing scale counts as 1 and a
    // missing offset as 0.
    panel.cells[k] = static_cast<float>(value * (has_scale ? scale : 1) + (has_offset ? offset : 0));
  }
  return panel;
}

// Ground metres of one cell, as import writes them in the descriptive file.
double cell_metres(GDALDataset &raster, const std::string &name) {
  double geotransform[6];
  // Reached only when no rivers are asked for, since river_cells runs earlier and throws on a
  // raster without a geotransform.
  if (raster.GetGeoTransform(geotransform) != CE_None) {
    warn(name + " has no geotransform: the hillshades take cells of 1 metre");
    return 1;
  }
  return cell_size_metres(geotransform, raster.GetSpatialRef(), raster.GetRasterYSize(), raster.GetRasterXSize());
}

// The rivers burnt on the panel's grid, reprojected as mask reprojects
// them: 1 on a river, 0 elsewhere.
std::vector<float> river_cells(GDALDataset &raster, const RasterPreviewOptions &options, const PreviewLayout &layout,
                               GDALProgressFunc progress) {
  double geotransform[6];
  if (raster.GetGeoTransform(geotransform) != CE_None)
    throw GeoError(options.before + " has no geotransform, so the rivers have no place on it");
  Dataset rivers = open_vector(options.rivers);
  MaskOptions picked;
  picked.rivers = options.rivers;
  picked.layer = options.layer;
  // The layer belongs to `rivers`, which must stay open until the burning is done.
  OGRLayer &layer = pick_layer(*rivers, picked);

  // Terms 1 and 4 are the step per column and terms 2 and 5 the step per line, so each pair takes
  // its own ratio; the origin stays. 3072 columns over 512 pixels give 6, turning 10 m steps into
  // 60 m.
  const double across = static_cast<double>(raster.GetRasterXSize()) / layout.panel_columns;
  const double down = static_cast<double>(raster.GetRasterYSize()) / layout.panel_lines;
  double panel_geotransform[6] = {geotransform[0], geotransform[1] * across, geotransform[2] * down,
                                  geotransform[3], geotransform[4] * across, geotransform[5] * down};
  Dataset grid = memory_raster(layout.panel_lines, layout.panel_columns, 1, GDT_Float32);
  grid->SetGeoTransform(panel_geotransform);
  if (const OGRSpatialReference *srs = raster.GetSpatialRef()) grid->SetSpatialRef(srs);

  CPLStringList args;
  args.AddString("-burn");
  args.AddString("1");
  args.AddString("-l");
  args.AddString(layer.GetName());
  GDALRasterizeOptions *rasterize = GDALRasterizeOptionsNew(args.List(), nullptr);
  GDALRasterizeOptionsSetProgress(rasterize, progress, nullptr);
  CPLErrorReset();
  int usage_error = FALSE;
  // With no destination name GDAL burns into `grid` and returns that same dataset, so `done` is
  // only tested and never closed.
  GDALDatasetH done = GDALRasterize(nullptr, GDALDataset::ToHandle(grid.get()), GDALDataset::ToHandle(rivers.get()),
                                    rasterize, &usage_error);
  // Freed before the test, so that the throw does not leak the options.
  GDALRasterizeOptionsFree(rasterize);
  if (done == nullptr) throw GeoError("cannot rasterize the rivers" + gdal_reason());
  std::vector<float> cells = read_channel<float>(*grid->GetRasterBand(1), nullptr);
  // Rivers that touch no pixel are an error, not a picture silently drawn without them.
  if (std::none_of(cells.begin(), cells.end(), [](float c) { return c > 0; }))
    throw no_feature_crosses(options.rivers, options.before);
  return cells;
}

// Nodata pixels of a panel are cleared after it is drawn: transparent, with
// no hillshade and no river over them.
void clear_nodata(Canvas &canvas, const PreviewLayout &layout, int panel, const Panel &cells) {
  // The flag saves a walk over full panels, so whoever puts a NaN in a panel must set it too.
  if (!cells.has_nodata) return;
  const int left = layout.left(panel);
  for (int i = 0; i < layout.panel_lines; ++i)
    for (int j = 0; j < layout.panel_columns; ++j)
      if (std::isnan(cells.cells[static_cast<std::size_t>(i) * layout.panel_columns + j]))
        canvas.clear(left + j, layout.top + i, nodata_grey);
}

}  // namespace

// A name with a slash counts as a raster even if nothing is there; a bare name must exist and not
// be a directory.
bool names_raster_file(const std::string &first) {
  if (first.rfind("/vsi", 0) == 0 || first.find('/') != std::string::npos) return true;
  std::error_code error;
  return std::filesystem::exists(first, error) && !std::filesystem::is_directory(first, error);
}

PreviewReport write_raster_preview(const RasterPreviewOptions &options, GDALProgressFunc progress) {
  check_output(options.out);
  Dataset before = open_raster(options.before);
  Dataset after = open_raster(options.after);
  // Called only for their refusals, ahead of the slow work.
  elevations_of(*before, options.before);
  elevations_of(*after, options.after);
  check_same_grid(*before, *after, options);
  std::vector<std::string> inputs = files_of(*before);
  for (const std::string &file : files_of(*after)) inputs.push_back(file);
  if (!options.rivers.empty())
    for (const std::string &file : files_of(*open_vector(options.rivers))) inputs.push_back(file);
  // The output may not replace a file that either raster or the rivers are read from.
  refuse_overwrite({options.out}, inputs);

  PreviewReport report;
  report.layout = preview_layout(before->GetRasterYSize(), before->GetRasterXSize(), raster_panel);
  const PreviewLayout &layout = report.layout;
  const std::vector<float> rivers =
      options.rivers.empty() ? std::vector<float>() : river_cells(*before, options, layout, progress);
  const double pixel = cell_metres(*before, options.before);
  const Panel old_cells = read_panel(*before, options.before, layout, pixel, progress);
  const Panel new_cells = read_panel(*after, options.after, layout, pixel, progress);
  // The copy brings the size and pixel spacing; the cells and the flag are then replaced.
  Panel difference = new_cells;
  // Lowered ground is negative: 812.5 before and 810.25 after give -2.25.
  for (std::size_t k = 0; k < difference.cells.size(); ++k)
    difference.cells[k] = std::isnan(old_cells.cells[k]) || std::isnan(new_cells.cells[k])
                              ? nodata_cell
                              : static_cast<float>(static_cast<double>(new_cells.cells[k]) - old_cells.cells[k]);
  difference.has_nodata = old_cells.has_nodata || new_cells.has_nodata;

  Canvas canvas(layout.width, layout.height, background);
  const char *const titles[] = {"BEFORE", "AFTER", "AFTER - BEFORE"};
  draw_titles(canvas, layout, titles);
  draw_shade(canvas, layout, 0, hillshade(old_cells, progress), rivers);
  clear_nodata(canvas, layout, 0, old_cells);
  draw_shade(canvas, layout, 1, hillshade(new_cells, progress), rivers);
  clear_nodata(canvas, layout, 1, new_cells);
  // One extent serves the colours, the legend and the report, so that they agree.
  report.legend_metres = legend_extent(difference.cells);
  const ColourTable table(report.legend_metres);
  draw_colours(canvas, layout.left(2), layout.top, layout.panel_columns, layout.panel_lines,
               colour_relief(difference, table, progress));
  clear_nodata(canvas, layout, 2, difference);
  draw_legend(canvas, layout, table, report.legend_metres, options.rivers.empty() ? nullptr : "RIVERS");

  Dataset picture = memory_raster(layout.height, layout.width, 4, GDT_Byte);
  write_channel(*picture->GetRasterBand(1), canvas.red);
  write_channel(*picture->GetRasterBand(2), canvas.green);
  write_channel(*picture->GetRasterBand(3), canvas.blue);
  write_channel(*picture->GetRasterBand(4), canvas.alpha);
  picture->GetRasterBand(4)->SetColorInterpretation(GCI_AlphaBand);
  write_whole("PNG", *picture, options.out, {}, progress);
  return report;
}
