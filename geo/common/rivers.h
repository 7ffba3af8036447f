// The rivers of a site: the vector layer that mask burns and that smooth
// burns band by band, picked and buffered the same way for both.
#pragma once

#include <gdal_priv.h>

#include <filesystem>
#include <string>

#include "gdal_support.h"

// What --buffer means, for the help of mask and smooth.
inline constexpr const char *buffer_help =
    "Also protects the cells whose centre lies within this many metres of a river (ground metres, on a "
    "geographic DEM too)";

struct MaskOptions {
  std::string dem;     // the grid: size, geotransform, coordinate system
  std::string rivers;  // GeoPackage, Shapefile, GeoJSON...
  std::filesystem::path site;
  std::string name;
  std::string layer;   // empty: the only layer of `rivers`
  double buffer = 0;   // metres on the ground from a line
  bool all_touched = false;
};

// GDAL's failures, on any thread, from the moment the rivers are opened
// until they are read. A driver that cannot read a feature (a geometry it
// cannot decode, a shapefile cut short) reports a failure and goes on with
// the next one: the run would protect fewer cells without a word.
class RiversReading {
 public:
  explicit RiversReading(const MaskOptions &options) : rivers_(options.rivers) {}
  // Refuses ("cannot read the rivers RIVERS: GDAL's reason") once GDAL has
  // reported a failure.
  void check() const;
  // Reads every feature of the layer once, then checks: for a reader that
  // does not see the features itself (GDAL's rasterizing, which also
  // reports the features it cannot reproject, and leaves them out).
  void check_features(OGRLayer &layer) const;

 private:
  std::string rivers_;
  FailureWatch watch_;
};

// The refusal of rivers none of whose features lies over the DEM's grid.
GeoError no_feature_crosses(const std::string &rivers, const std::string &dem);

// The layer of the rivers that the options name, or their only layer.
OGRLayer &pick_layer(GDALDataset &rivers, const MaskOptions &options);
// The layer's features widened by `options.buffer` metres, as polygons in an
// in-memory layer "buffered" that the rasterizing reprojects like any other.
Dataset buffered_copy(OGRLayer &layer, GDALDataset &dem, const MaskOptions &options);
