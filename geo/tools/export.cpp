#include "export.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/atomic_output.h"
#include "common/gdal_support.h"
#include "common/output_cells.h"
#include "common/site.h"

ExportReport export_result(const ExportOptions &options, GDALProgressFunc progress) {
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
  inputs.push_back(scale_record(options.site).string());
  refuse_overwrite({options.out}, inputs);

  ExportReport report;
  report.scale = read_site_scale(options.site);
  GDALRasterBand &reference_elevations = *reference->GetRasterBand(1);
  const auto [low, high] = std::minmax_element(result.cells.begin(), result.cells.end());
  report.type = output_type(reference_elevations.GetRasterDataType(), report.scale, *low, *high);
  warn_wider_cells(reference_elevations.GetRasterDataType(), report.type, *low, *high, options.like);

  int has_nodata = FALSE;
  const double nodata = reference_elevations.GetNoDataValue(&has_nodata);
  const std::vector<std::uint8_t> valid =
      has_nodata ? read_channel<std::uint8_t>(*reference_elevations.GetMaskBand(), nullptr) : std::vector<std::uint8_t>();
  std::vector<double> values(result.cells.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const bool missing = has_nodata && valid[k] == 0;
    report.nodata += missing ? 1 : 0;
    values[k] = missing ? nodata : result.cells[k] / report.scale;
  }

  Dataset grid = memory_raster(lines, columns, 1, report.type);
  write_channel(*grid->GetRasterBand(1), values);
  copy_georeferencing(*reference, *grid);
  if (has_nodata) grid->GetRasterBand(1)->SetNoDataValue(nodata);
  if (const char *area = reference->GetMetadataItem(GDALMD_AREA_OR_POINT))
    grid->SetMetadataItem(GDALMD_AREA_OR_POINT, area);
  write_whole("GTiff", *grid, options.out, creation_options(report.type), progress);
  return report;
}
