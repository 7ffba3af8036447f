// export: a raster of a site back into a GeoTIFF that a GIS places where the
// reference DEM lies, in the reference's units.
#pragma once

#include <gdal.h>

#include <filesystem>
#include <string>
#include <vector>

struct ExportOptions {
  std::filesystem::path site;
  std::string result;  // a DEM name of the site
  std::string like;    // the reference: grid, georeferencing, nodata, cell type
  std::string out;
};

struct ExportReport {
  GDALDataType type = GDT_Unknown;
  double scale = 1;
  long long nodata = 0;  // cells that are nodata in the reference
};

ExportReport export_result(const ExportOptions &options, GDALProgressFunc progress);
