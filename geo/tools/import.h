// import: a GDAL raster DEM into a site, as the program's raster and
// descriptive file, with an ENVI header beside them that keeps the
// georeferencing for GIS software.
#pragma once

#include <gdal.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fileset.h"

struct ImportOptions {
  std::string dem;
  std::filesystem::path site;
  std::string name;
  int bits = 16;
  double scale = 1;
  bool nodata_fill = false;            // GDAL's nodata filling
  std::optional<double> nodata_replacement;  // or this elevation, in the DEM's units
  bool clamp = false;                  // cells beyond the cell type take its nearest limit
};

struct ImportReport {
  std::filesystem::path raster;
  Descriptive descr;
  long long nodata = 0;   // cells filled or replaced
  long long clamped = 0;
};

ImportReport import_dem(const ImportOptions &options, GDALProgressFunc progress);
