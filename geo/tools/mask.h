// mask: river lines (or any vector layer GDAL reads) burnt onto a DEM's grid
// as the program's mask: 1 on a river, 0 elsewhere.
#pragma once

#include <gdal.h>

#include <filesystem>

#include "common/rivers.h"
#include "fileset.h"

struct MaskReport {
  std::filesystem::path raster;
  Descriptive descr;
  long long river_cells = 0;
};

MaskReport rasterize_rivers(const MaskOptions &options, GDALProgressFunc progress);
