/*
 * Turns a site's raster back into elevations on the grid of a reference DEM and writes them as a
 * GeoTIFF. The site's cells are divided by the site's recorded scale, and cells without an
 * elevation in the reference become holes again. Size and overwriting are checked before any
 * values are computed, and the file is written only when the whole grid stands in memory.
 */
#include "export.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/atomic_output.h"
#include "common/gdal_support.h"
#include "common/output_cells.h"
#include "common/site.h"

namespace {

// 1 where the reference has no elevation: its nodata cells, and the NaN
// cells of a float reference, declared or not (empty when there are none).
std::vector<std::uint8_t> missing_cells(GDALRasterBand &reference, bool has_nodata) {
  std::vector<std::uint8_t> missing;
  if (has_nodata) {
    missing = read_channel<std::uint8_t>(*reference.GetMaskBand(), nullptr);
    // GDAL's mask is 0 where a cell is nodata; this turns it round, so that 1 means missing.
    for (std::uint8_t &cell : missing) cell = cell == 0;
  }
  if (GDALDataTypeIsFloating(reference.GetRasterDataType())) {
    const std::vector<double> cells = read_channel<double>(reference, nullptr);
    // Keeps the flags already taken from the mask; zeros are added only when no nodata value was
    // declared and the vector is still empty.
    missing.resize(cells.size(), 0);
    for (std::size_t k = 0; k < cells.size(); ++k)
      if (std::isnan(cells[k])) missing[k] = 1;
  }
  return missing;
}

}  // namespace

ExportReport export_result(const ExportOptions &options, GDALProgressFunc progress) {
  check_output(options.out);
  Dataset reference = open_raster(options.like);
  const SiteRaster result = read_site_dem(options.site, options.result);
  const int lines = reference->GetRasterYSize();
  const int columns = reference->GetRasterXSize();
  if (result.descr.lines != lines || result.descr.columns != columns)
    throw GeoError(result.raster.string() + " has " + std::to_string(result.descr.lines) + " lines x " +
                   std::to_string(result.descr.columns) + " columns, " + options.like + " " + std::to_string(lines) +
                   " x " + std::to_string(columns));
  std::vector<std::string> inputs = files_of(*reference);
  inputs.push_back(result.raster.string());
  inputs.push_back(descr_of(result.raster).string());
  inputs.push_back(header_of(result.raster).string());
  inputs.push_back(scale_record(options.site).string());
  refuse_overwrite({options.out}, inputs);
  refuse_site_files(options.out, options.site);

  ExportReport report;
  report.scale = read_site_scale(options.site);
  GDALRasterBand &reference_elevations = *reference->GetRasterBand(1);
  // The extremes cover all cells of the result, also those that become holes below.
  const auto [low, high] = std::minmax_element(result.cells.begin(), result.cells.end());
  report.type = output_type(reference_elevations.GetRasterDataType(), report.scale, *low, *high);
  warn_wider_cells(reference_elevations.GetRasterDataType(), report.type, *low, *high, options.like);

  int has_nodata = FALSE;
  const double nodata = reference_elevations.GetNoDataValue(&has_nodata);
  const double hole = nodata_on_output(has_nodata, nodata);
  const std::vector<std::uint8_t> missing = missing_cells(reference_elevations, has_nodata);
  std::vector<double> values(result.cells.size());
  // Stored cells are elevations times the scale: 1234 at scale 10 goes out as 123.4.
  for (std::size_t k = 0; k < values.size(); ++k) {
    const bool is_missing = !missing.empty() && missing[k] != 0;
    report.nodata += is_missing ? 1 : 0;
    values[k] = is_missing ? hole : result.cells[k] / report.scale;
  }

  Dataset grid = memory_raster(lines, columns, 1, report.type);
  write_channel(*grid->GetRasterBand(1), values);
  copy_georeferencing(*reference, *grid);
  if (has_nodata) grid->GetRasterBand(1)->SetNoDataValue(nodata);
  // Says whether the georeferencing refers to cell areas or cell points; without it, software that
  // heeds it could place the grid half a cell off.
  if (const char *area = reference->GetMetadataItem(GDALMD_AREA_OR_POINT))
    grid->SetMetadataItem(GDALMD_AREA_OR_POINT, area);
  write_whole("GTiff", *grid, options.out, creation_options(report.type), progress);
  return report;
}
