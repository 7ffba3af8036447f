// The reader's stage: a block's DEM lines read through GDAL, those it
// shares with the band above taken from it, their validity found (the
// nodata value, GDAL's mask band, NaN and the infinities), converted as
// import converts the DEM, and its protection burnt or read, on the
// process's pool.
#pragma once

#include <cstdint>
#include <vector>

#include "band_protection.h"
#include "band_work.h"
#include "shared_lines.h"
#include "smooth_request.h"

class BandReader {
 public:
  // For bands cut into `blocks` column blocks.
  explicit BandReader(SmoothingRequest &request, int blocks = 1);

  // Fills `work` (a spare one, its buffers kept) with the block of the band.
  void read(const Band &band, const ColumnBlock &block, int block_index, BandWork *work, SmoothTally &tally);

  // The bytes of the reader's own buffers of the last block read: its lines
  // as doubles, their validity and the protection as read (the lines kept
  // for the next band aside).
  std::size_t buffer_bytes() const {
    return values_.size() * sizeof(double) + valid_.size() + protection_.buffer_bytes();
  }

 private:
  enum class Direct { none, integers, floats };
  // The held lines of one block, as [line][held column] planes.
  struct Held {
    SharedLines<std::int32_t> integers;  // the last band's last lines, for the next one
    SharedLines<float> floats;
    SharedLines<double> values;
    SharedLines<std::uint8_t> validity;
  };

  Direct direct_cells() const;
  void read_elevations(BandWork &work);
  template <typename Cell>
  void read_held(GDALRasterBand &source, const BandWork &work, GDALDataType type, std::vector<Cell> &cells,
                 SharedLines<Cell> &shared);
  void read_lines_into(GDALRasterBand &source, const BandWork &work, int first, int count, GDALDataType type,
                       void *cells);
  void to_signed_bytes(GDALDataType type, void *cells, std::size_t count);

  // Validity (band_validity.cpp).
  void find_validity(Direct direct, BandWork &work);
  void mark_nodata_value(Direct direct, const BandWork &work, std::size_t held);
  void keep_validity_planes(BandWork &work);

  // The import conversion and the counts, in shares of the held cells.
  void convert_while_protecting(BandWork &work, SmoothTally &tally);
  void convert_share(int share, int shares, BandWork &work, CellTally &tally) const;
  void count_share(int share, int shares, const BandWork &work, CellTally &tally, long long &infinite) const;
  void convert_float_share(int share, int shares, BandWork &work, CellTally &tally, long long &infinite) const;

  SmoothingRequest &r_;
  GDALRasterBand &elevations_;
  const bool all_valid_;
  const bool nodata_value_only_;  // GDAL's mask band is the nodata value: found from the cells read
  const bool signed_bytes_;       // the DEM's Byte cells hold signed bytes
  std::vector<double> values_;    // the held lines' elevations
  std::vector<std::uint8_t> valid_;
  std::vector<Held> held_;        // by column block
  ProtectionReader protection_;
};
