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
  // coordinate system than the DEM's are reprojected. With a buffer, the
  // features widened by it are kept too, as areas.
  RiverBands(GDALDataset &dem, const MaskOptions &options);

  // Whether any feature lies over the grid at all.
  bool cross_the_grid() const;

  // Lines [first, first + count) of the grid: 1 on a river or a cell whose
  // centre lies within the buffer of one, 0 elsewhere, `columns` cells a line.
  void burn(int first, int count, std::uint8_t *cells) const;

  const std::vector<std::string> &files() const { return files_; }

 private:
  struct Shape {
    std::unique_ptr<OGRGeometry> geometry;  // in the grid's pixel and line coordinates
    OGREnvelope extent;
  };
  // The coordinate transformation from the layer's system to the DEM's, or
  // none where they are the same or either has none.
  static std::unique_ptr<OGRCoordinateTransformation> to_dem(GDALDataset &dem, OGRLayer &layer,
                                                             const MaskOptions &options);
  // The layer's own features taken to the grid's coordinates, a
  // GeoPackage's in ranges of their ids on several threads.
  static std::vector<Shape> placed_lines(GDALDataset &dem, GDALDataset &rivers, OGRLayer &layer,
                                         const MaskOptions &options);
  // The layer's features, taken to the grid's coordinates.
  static std::vector<Shape> placed(OGRLayer &layer, OGRCoordinateTransformation *reproject,
                                   OGRCoordinateTransformation &to_grid, const std::string &name);
  // Burns the shapes near lines [first, first + count) into `burnt`, made
  // on the first shape found.
  void burn_near(const std::vector<Shape> &shapes, bool all_touched, int first, int count, Dataset &burnt) const;
  std::vector<Shape> shapes_;  // the river lines
  std::vector<Shape> areas_;   // the lines widened by the buffer, if any
  std::vector<std::string> files_;
  int lines_;
  int columns_;
  bool all_touched_;
};
