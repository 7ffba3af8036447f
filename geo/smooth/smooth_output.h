// The GeoTIFF that smooth writes, and GDAL tuned for it.
#pragma once

#include <cpl_string.h>
#include <gdal.h>

#include <memory>
#include <string>
#include <vector>

#include "smooth_request.h"
#include "smooth_stream.h"

// The creation options of the output: export's, compressed on every core
// (or --threads), then the request's NAME=VALUE over them.
std::vector<std::string> output_options(const SmoothingRequest &request);

// A GeoTIFF of the request's grid as smooth writes it, without cells: its
// creation options with `extra` NAME=VALUE over them, the cell type,
// georeferencing, nodata and pixel-is-area of the request; `lines` lines
// (0: the request's).
Dataset create_smooth_geotiff(const SmoothingRequest &request, const std::string &path, const std::string &shown_as,
                              const std::vector<std::string> &extra = {}, int lines = 0);

// A GeoTIFF of the request's grid with these creation options, without
// cells: the request's cell type, georeferencing, nodata and pixel-is-area;
// `lines` lines (0: the request's).
Dataset create_geotiff(const SmoothingRequest &request, const std::string &path, const std::string &shown_as,
                       const CPLStringList &options, int lines);

// GDAL as smooth uses it: a block cache that holds the tiles a band
// touches, unless the user set its size. (The inputs decode on every core
// the process may use, or --threads, as they are opened.)
void tune_gdal(const SmoothingRequest &request);

// The compression of the plain GeoTIFF that a COG is copied from (at its
// fastest level).
inline constexpr const char *staging_compression = "ZSTD";

// OUT.tif as smooth writes it: created under a temporary name beside it,
// with the request's cell type, georeferencing and nodata; each band
// written where its lines belong, in any order, each line of tiles
// compressed as soon as its lines are all written; complete and renamed by
// commit(), removed when never committed. A COG (--of COG) is written by
// the streaming COG writer (cog_writer.h) as the bands come, in order;
// where it cannot honour the creation options, or `lines_in_order` is
// false, it is GDAL's COG driver's copy of that GeoTIFF, with its
// overviews, made by commit().
class SmoothOutput {
 public:
  explicit SmoothOutput(const SmoothingRequest &request, bool lines_in_order = true);
  ~SmoothOutput();
  SmoothOutput(const SmoothOutput &) = delete;
  SmoothOutput &operator=(const SmoothOutput &) = delete;
  void write(const OutputBand &band);
  // For a COG, the copy reports its progress from 0 to 1.
  void commit(GDALProgressFunc progress = nullptr, void *progress_arg = nullptr);
  // Whether commit() copies the whole raster (a COG made by GDAL's driver).
  bool copies() const;
  // What the smoothing changed, written into OUT's metadata at the commit.
  void set_change(const ChangeSums &change);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
