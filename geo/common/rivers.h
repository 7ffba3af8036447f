// The rivers of a site: the vector layer that mask burns and that smooth
// burns band by band, picked and buffered the same way for both.
#pragma once

#include <gdal_priv.h>

#include <filesystem>
#include <string>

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

// The refusal of rivers none of whose features lies over the DEM's grid.
GeoError no_feature_crosses(const std::string &rivers, const std::string &dem);

// The layer of the rivers that the options name, or their only layer.
OGRLayer &pick_layer(GDALDataset &rivers, const MaskOptions &options);
// The layer's features widened by `options.buffer` metres, as polygons in an
// in-memory layer "buffered" that the rasterizing reprojects like any other.
Dataset buffered_copy(OGRLayer &layer, GDALDataset &dem, const MaskOptions &options);
