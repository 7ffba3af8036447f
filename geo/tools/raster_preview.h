// preview of two GeoTIFFs of one grid (a DEM and its smoothing, or any two
// states of a DEM): their hillshades side by side with the rivers over
// both, and the difference AFTER - BEFORE on the site form's colour scale.
// Nodata cells are transparent, over a neutral grey; the rasters are read
// at the picture's resolution (through their overviews where they have
// some), never whole, so that a raster of any size fits in memory.
#pragma once

#include <gdal.h>

#include <string>

#include "preview.h"

struct RasterPreviewOptions {
  std::string before;
  std::string after;   // on BEFORE's grid: its size and geotransform
  std::string out;     // a PNG file, with an alpha channel
  std::string rivers;  // any vector format; empty: none drawn
  std::string layer;   // empty: the only layer of `rivers`
};

// Each panel at most this many pixels a side: the picture stays under 1600
// pixels wide.
inline constexpr int raster_panel = 512;

// The colour under a transparent nodata pixel, for viewers that show no alpha.
inline constexpr Rgb nodata_grey{160, 160, 160};

// Whether the first name given to preview is a raster file rather than a
// site: a file that exists, a path (no site name holds a separator), or one
// of GDAL's virtual files.
bool names_raster_file(const std::string &first);

PreviewReport write_raster_preview(const RasterPreviewOptions &options, GDALProgressFunc progress);
