// mask: river lines (or any vector layer GDAL reads) burnt onto a DEM's grid
// as the program's mask: 1 on a river, 0 elsewhere.
#pragma once

#include <gdal.h>

#include <filesystem>
#include <string>

#include "fileset.h"
#include "gdal_support.h"

struct MaskOptions {
  std::string dem;     // the grid: size, geotransform, coordinate system
  std::string rivers;  // GeoPackage, Shapefile, GeoJSON...
  std::filesystem::path site;
  std::string name;
  std::string layer;   // empty: the only layer of `rivers`
  double buffer = 0;   // metres on each side of a line
  bool all_touched = false;
};

struct MaskReport {
  std::filesystem::path raster;
  Descriptive descr;
  long long river_cells = 0;
};

// The layer of the rivers that the options name, or their only layer.
OGRLayer &pick_layer(GDALDataset &rivers, const MaskOptions &options);
// The layer's features widened by `options.buffer` metres, as polygons in an
// in-memory layer "buffered" that the rasterizing reprojects like any other.
Dataset buffered_copy(OGRLayer &layer, GDALDataset &dem, const MaskOptions &options);

MaskReport rasterize_rivers(const MaskOptions &options, GDALProgressFunc progress);
