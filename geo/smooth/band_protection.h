// The protection of a block's result cells: the rivers burnt, or the cells
// of the mask raster that equal its code. (Validity, the DEM's own nodata,
// is the reader's.)
#pragma once

#include <cstdint>
#include <vector>

#include "band_work.h"
#include "smooth_request.h"

class ProtectionReader {
 public:
  explicit ProtectionReader(SmoothingRequest &request) : r_(request) {}

  // work.protection of the block's result lines, over its held columns;
  // the protected cells of its own columns counted in `tally`.
  void read(BandWork &work, SmoothTally &tally);

  // The bytes of the protection as read: the rivers burnt or the mask's cells.
  std::size_t buffer_bytes() const { return burnt_.size() + mask_.size() * sizeof(double) + mask_bytes_.size(); }

 private:
  void burn_rivers(BandWork &work);
  void read_mask(BandWork &work);

  SmoothingRequest &r_;
  std::vector<std::uint8_t> burnt_;  // the band's whole lines, burnt at its first block
  int burnt_first_ = -1;             // the band they are of
  int burnt_lines_ = 0;
  std::vector<double> mask_;
  std::vector<std::uint8_t> mask_bytes_;
};
