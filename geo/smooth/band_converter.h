// The converter: a block's result in the output's units and cell type, as
// export makes it, nodata where the DEM was nodata, and the sums of each
// line for the statistics; done by the smoothing stage, so that the
// writer's thread is left to GDAL's encoding.
#pragma once

#include <vector>

#include "band_work.h"
#include "smooth_request.h"

class BandConverter {
 public:
  explicit BandConverter(const SmoothingRequest &request) : r_(request) {}

  // Blocks come left to right, band after band: each line's sums run on
  // from block to block in the order of its columns, so that they are
  // those of the whole line, whatever the blocks.
  void convert(BandWork &work);

  // The block's cells as the sink takes them; the sums of its whole lines
  // with its last block only.
  static OutputBand output_of(const SmoothingRequest &r, const BandWork &work) {
    OutputBand out{work.band.first, work.band.lines(), work.block.count(), r.output_type, work.output_bytes.data(),
                   work.sums.size() == static_cast<std::size_t>(work.band.lines()) ? work.sums.data() : nullptr};
    out.first_column = work.block.first;
    out.line_columns = r.columns;
    return out;
  }

 private:
  void convert_lines(BandWork &work, int first, int end, std::vector<double> &line) const;
  template <typename Cell>
  void copy_lines(BandWork &work, int first, int end, GDALDataType type) const;
  void put_holes(BandWork &work, int first, int end, int size) const;

  const SmoothingRequest &r_;
  std::vector<std::vector<double>> line_buffers_;  // a line of doubles for each share
  std::vector<LineSums> running_;                  // the band's lines, summed up to the block
};
