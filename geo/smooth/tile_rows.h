// The output's lines of tiles compressed apart, by the rank that smoothed
// them: each tile's bytes are those GDAL writes for it in the whole file
// (GDAL compresses every tile on its own), so that they can be placed in
// the one GeoTIFF as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "smooth_request.h"

struct EncodedRow {
  std::vector<std::byte> bytes;      // the tiles one after the other, left to right
  std::vector<std::uint64_t> sizes;  // the bytes of each
};

// The lines of the output's tiles, or 0 when its creation options ask for
// strips or cannot make a GeoTIFF (the single writer then says why).
int output_tile_lines(const SmoothingRequest &request);

// Compresses the `lines` lines of one line of tiles (at most a tile's
// height; fewer only at the bottom of the raster), in the output's cell
// type, as GDAL compresses them in OUT.tif. Throws GeoError.
EncodedRow encode_tile_row(const SmoothingRequest &request, const void *cells, int lines);
