// The rivers burnt band by band. `mask` burns them onto the whole grid with
// GDAL's rasterizing, which takes every vertex to the grid's pixel and line
// coordinates and then shifts it by the first line of the chunk of lines it
// is burning. Here every vertex is taken to the grid's coordinates once, by
// the same transformer, and shifted by the first line of each band: the
// cells of a band are those of the same lines of the whole grid.
#pragma once

#include <ogr_geometry.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/rivers.h"

class RiverBands {
 public:
  // Opens the rivers and picks the layer as `mask` does; features in another
  // coordinate system than the DEM's are reprojected, then buffered.
  RiverBands(GDALDataset &dem, const MaskOptions &options);

  // Whether any feature lies over the grid at all.
  bool cross_the_grid() const;

  // Lines [first, first + count) of the grid: 1 on a river, 0 elsewhere,
  // `columns` cells a line.
  void burn(int first, int count, std::uint8_t *cells) const;

  const std::vector<std::string> &files() const { return files_; }

 private:
  struct Shape {
    std::unique_ptr<OGRGeometry> geometry;  // in the grid's pixel and line coordinates
    OGREnvelope extent;
  };
  // The layer's features, taken to the grid's coordinates.
  static std::vector<Shape> placed(OGRLayer &layer, OGRCoordinateTransformation *reproject,
                                   OGRCoordinateTransformation &to_grid, const std::string &name);
  std::vector<Shape> shapes_;
  std::vector<std::string> files_;
  int lines_;
  int columns_;
  bool all_touched_;
};
