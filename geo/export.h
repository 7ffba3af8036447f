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

// The reference's cell type when it holds the result's values low..high; a
// scaled import gives fractions, which an integer reference gets back as
// 32-bit floats; values that do not fit its integers are written as Int32.
GDALDataType output_type(GDALDataType reference, double scale, double low, double high);
// Says so on standard error when the result gets wider cells than its reference.
void warn_wider_cells(GDALDataType reference, GDALDataType type, int low, int high, const std::string &like);

// Tiled, DEFLATE with the predictor of the cell type, BigTIFF where needed.
std::vector<std::string> creation_options(GDALDataType type);

ExportReport export_result(const ExportOptions &options, GDALProgressFunc progress);
