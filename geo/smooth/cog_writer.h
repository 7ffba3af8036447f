// A Cloud Optimized GeoTIFF written in one pass as its lines stream in:
// every overview made from the level above while the lines come
// (overview_levels.h), the tiles of every level compressed on the run's
// threads, one job a tile, as soon as their row of tiles is whole, and
// staged level by level in files of their own beside OUT's temporary file
// (tile_compression.h). The commit writes the layout of GDAL's COG driver:
// the header, GDAL's structural metadata, every directory (the full
// resolution first), then the tiles of the smallest overview first down to
// the full resolution, each with its size before it and its last 4 bytes
// repeated after it. No cell is decoded, no tile compressed twice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/atomic_output.h"
#include "output_band.h"
#include "output_statistics.h"
#include "smooth_request.h"

// What the COG's creation options ask of the tiles and overviews.
struct CogLayout {
  std::string compress = "LZW";
  std::string level;      // the codec's level, or ""
  std::string predictor;  // "2", "3" or ""
  int tile = 512;
  std::string bigtiff;  // upper case, or ""
  std::string resampling = "CUBIC";
  bool overviews = true;
  int overview_count = -1;  // -1: until a tile holds the level
  std::string threads = "1";
};

// The layout the COG's creation options (output_options) ask for, or ""
// in `refused` with the first option this writer does not honour (GDAL's
// COG driver then makes the COG).
CogLayout cog_layout(const SmoothingRequest &request, std::string &refused);

// For a program that owns its process's allocator (not a host's module):
// the COG's levels and GDAL's compression take and give back buffers of
// hundreds of KiB to a few MiB all the time, each from its own thread's
// arena, which would keep what the peak took; from 128 KiB up they come
// straight from the system and go back to it, unless the raster is narrow
// enough for two arenas to keep them (CogWriter).
void return_large_buffers_to_the_system();

class CogWriter {
 public:
  // Stages its tiles beside `output`'s temporary file.
  CogWriter(const SmoothingRequest &request, const CogLayout &layout, const AtomicOutput &output);
  ~CogWriter();
  CogWriter(const CogWriter &) = delete;
  CogWriter &operator=(const CogWriter &) = delete;

  // The next lines of the result, in order.
  void write(const OutputBand &band);
  // Every level made and staged ("written"), then the COG written whole
  // into the output's temporary file, with the statistics; the staged
  // files removed. Throws GeoError.
  void finish(const OutputStatistics &statistics);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
