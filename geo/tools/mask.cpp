/*
 * Marks the cells of a DEM's grid that river features cross and stores the result in a site as a
 * raster of ones and zeros. The features are burnt into an in-memory grid first; with a buffer
 * above 0, a widened copy of them is burnt over the same grid. Both passes write only ones, so
 * they add up. The grid is then read back to count the river cells, and one without any is refused
 * before anything is stored.
 */
#include "mask.h"

#include <cpl_string.h>
#include <gdal_utils.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/cell_size.h"
#include "common/gdal_support.h"
#include "common/site.h"
#include "common/staged_files.h"

namespace {

// Changes `grid` in place and leaves its other cells alone, which is what lets two calls add up.
// `layer` must be the name of a layer in `source`.
void burn(GDALDataset &grid, GDALDataset &source, const std::string &layer, bool all_touched,
          GDALProgressFunc progress) {
  CPLStringList args;
  args.AddString("-burn");
  args.AddString("1");
  args.AddString("-l");
  args.AddString(layer.c_str());
  if (all_touched) args.AddString("-at");
  GDALRasterizeOptions *options = GDALRasterizeOptionsNew(args.List(), nullptr);
  GDALRasterizeOptionsSetProgress(options, progress, nullptr);
  CPLErrorReset();
  int usage_error = FALSE;
  // Given a destination, GDAL returns that same dataset on success. `done` is therefore only
  // tested against null: closing it would close the caller's `grid`.
  GDALDatasetH done =
      GDALRasterize(nullptr, GDALDataset::ToHandle(&grid), GDALDataset::ToHandle(&source), options, &usage_error);
  // Freed before the result is tested, so that the throw does not leak the options.
  GDALRasterizeOptionsFree(options);
  if (done == nullptr) throw GeoError("cannot rasterize the rivers" + gdal_reason());
}

}  // namespace

MaskReport rasterize_rivers(const MaskOptions &options, GDALProgressFunc progress) {
  check_name(options.name, "mask");
  recover_site(options.site);
  if (!std::isfinite(options.buffer) || options.buffer < 0) throw GeoError("--buffer is a distance of 0 or more metres");
  Dataset dem = open_raster(options.dem);
  const RiversReading reading(options);
  Dataset rivers = open_vector(options.rivers);
  double geotransform[6];
  if (dem->GetGeoTransform(geotransform) != CE_None) throw GeoError(options.dem + " has no geotransform");

  MaskReport report;
  report.raster = mask_raster(options.site, options.name);
  // The files of the DEM and of the rivers both count as inputs, so neither can be replaced by the
  // mask.
  std::vector<std::string> inputs = files_of(*dem);
  for (const std::string &file : files_of(*rivers)) inputs.push_back(file);
  refuse_overwrite({report.raster, descr_of(report.raster), header_of(report.raster)}, inputs);

  OGRLayer &layer = pick_layer(*rivers, options);
  reading.check_features(layer);
  const int lines = dem->GetRasterYSize();
  const int columns = dem->GetRasterXSize();
  Dataset grid = memory_raster(lines, columns, 1, GDT_Byte);
  copy_georeferencing(*dem, *grid);
  // One progress line for the burning: the buffer's, when there is one.
  burn(*grid, *rivers, layer.GetName(), options.all_touched, options.buffer > 0 ? GDALDummyProgress : progress);
  if (options.buffer > 0) {
    // Over the river's own cells, every cell whose centre lies within the
    // buffer: a larger buffer adds cells, never takes any away.
    Dataset widened = buffered_copy(layer, *dem, options);
    // Touched cells are not asked for here, whatever the option says: they would stretch the
    // buffer beyond its distance. The layer name must match the one buffered_copy gives its
    // dataset.
    burn(*grid, *widened, "buffered", false, progress);
  }

  const std::vector<std::uint8_t> cells = read_channel<std::uint8_t>(*grid->GetRasterBand(1), nullptr);
  report.river_cells = std::count(cells.begin(), cells.end(), std::uint8_t{1});
  // Past this test at least one cell is 1, which is why the maximum below can be a constant.
  if (report.river_cells == 0)
    throw no_feature_crosses(options.rivers, options.dem);
  report.descr.lines = lines;
  report.descr.columns = columns;
  report.descr.cell_bytes = 1;
  // The minimum is 1 only when the rivers cover the whole grid: 12 river cells of 12 give 1, 11 of
  // 12 give 0.
  report.descr.minimum = report.river_cells == static_cast<long long>(cells.size()) ? 1 : 0;
  report.descr.maximum = 1;
  report.descr.pixel_size = static_cast<int>(std::lround(cell_size_metres(geotransform, dem->GetSpatialRef(), lines, columns)));

  write_site_raster(*grid, report.raster, report.descr, progress);
  return report;
}
