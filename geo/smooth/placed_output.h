// OUT.tif as the ranks of a job write it together: every rank compresses
// its own lines of tiles and writes their bytes into the one temporary file
// at an offset that the writing rank hands out, past those already handed
// out; the writing rank keeps where every tile went, and once all are there
// writes the directory that GDAL makes for the same file (georeferencing,
// nodata, creation options) after them, pointing at them, then the header,
// and renames the file into place. No tile is decompressed or compressed
// again; the cells read as the single writer's do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_output.h"
#include "output_statistics.h"
#include "smooth_request.h"

// On the writing rank.
class PlacedOutput {
 public:
  // Creates the temporary file, empty; the tiles are `tile_lines` high.
  PlacedOutput(const SmoothingRequest &request, int tile_lines);
  PlacedOutput(const PlacedOutput &) = delete;
  PlacedOutput &operator=(const PlacedOutput &) = delete;

  // Where every rank writes its tiles.
  const std::string &temporary() const { return output_.temporary(); }
  // The offset of `bytes` bytes of the next line of tiles that any rank
  // writes: past the header's room and every offset handed out, at a page
  // boundary, so that no two ranks share a page of the file.
  std::uint64_t reserve(std::uint64_t bytes);
  // The line of tiles that starts at `first_line`, written at `offset`,
  // its tiles of `sizes` bytes one after the other.
  void record(int first_line, std::uint64_t offset, const std::vector<std::uint64_t> &sizes);
  // Every line of tiles recorded: the directory, with the statistics of
  // every line's cells, and the header written, the file renamed over
  // OUT.tif. Throws GeoError.
  void commit(const OutputStatistics &statistics);

 private:
  const SmoothingRequest &request_;
  AtomicOutput output_;
  int tile_lines_;
  std::uint64_t end_;
  std::vector<std::uint64_t> offsets_;  // by tile, left to right and top to bottom
  std::vector<std::uint64_t> sizes_;
  std::size_t across_ = 0;
};

// On any rank: the bytes of a line of tiles written at `offset` of the
// temporary file `path` (OUT.tif is `shown_as` in a failure).
void place_tiles(const std::string &path, const std::string &shown_as, const std::vector<std::byte> &bytes,
                 std::uint64_t offset);
