// The stages that a band of smooth goes through: read and converted as
// import converts the DEM, smoothed by the program's engine, and converted
// to the output's cell type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "band_plan.h"
#include "common/gdal_support.h"
#include "smooth_request.h"
#include "output_band.h"
#include "shared_lines.h"

// One band on its way through the stages.
struct BandWork {
  Band band{};
  std::vector<std::int32_t> dem;      // held lines (integer cells)
  std::vector<float> dem_float;       // held lines (a float DEM's)
  std::vector<std::uint8_t> valid;    // held lines: 0 is nodata, left out of the windows (none: every cell is valid)
  std::vector<std::uint8_t> protect;  // result lines: 1 keeps the DEM value
  std::vector<std::uint8_t> nodata;   // result lines: 1 is written as nodata (none: no cell is)
  std::vector<std::int32_t> result;   // result lines (integer cells)
  std::vector<float> result_float;    // result lines (a float DEM's)
  std::vector<double> original;       // result lines of a Float64 DEM, as read: what protected cells keep
  std::vector<std::uint8_t> cells;    // the result in the output's cell type
  std::vector<LineSums> sums;         // of each line of cells, for the statistics
  bool refused = false;               // a cell up to this band is refused: nothing more is written
};

// The reader's stage: the band's DEM lines converted as import converts
// them, and its mask, burnt or read, both on the process's pool.
class BandReader {
 public:
  explicit BandReader(SmoothingRequest &request);

  // Fills `work` (a spare one, its buffers kept) with the band.
  void read(const Band &band, BandWork *work, SmoothTally &tally);

 private:
  enum class Direct { none, integers, floats };
  Direct direct_cells() const;
  void read_elevations(const Band &band, BandWork &work);
  void count_share(const Band &band, int share, int shares, const BandWork &work, CellTally &tally,
                   long long &infinite) const;
  void mark_nodata_value(Direct direct, const BandWork &work, std::size_t held);
  void convert_while_protecting(BandWork &work, SmoothTally &tally);
  template <typename Buffer>
  void read_gdal_lines(GDALRasterBand &source, int first, int count, GDALDataType type, Buffer &buffer,
                       std::size_t bytes);
  void read_lines_into(GDALRasterBand &source, int first, int count, GDALDataType type, void *cells);
  template <typename Cell>
  void read_held(GDALRasterBand &source, const Band &band, GDALDataType type, std::vector<Cell> &cells,
                 SharedLines<Cell> &shared);
  void convert_share(const Band &band, int share, int shares, BandWork &work, CellTally &tally) const;
  void convert_float_share(const Band &band, int share, int shares, BandWork &work, CellTally &tally,
                           long long &infinite) const;
  void to_signed_bytes(GDALDataType type, void *cells, std::size_t count);
  void read_protection(BandWork &work, SmoothTally &tally);

  SmoothingRequest &r_;
  GDALRasterBand &elevations_;
  const bool all_valid_;
  const bool nodata_value_only_;  // GDAL's mask band is the nodata value: found from the cells read
  const bool signed_bytes_;       // the DEM's Byte cells hold signed bytes
  std::vector<double> values_;  // the held lines' elevations
  std::vector<std::uint8_t> valid_;
  SharedLines<std::int32_t> shared_integers_;  // the last band's last lines, for the next one
  SharedLines<float> shared_floats_;
  SharedLines<double> shared_values_;
  SharedLines<std::uint8_t> shared_valid_;
  std::vector<double> mask_;
  std::vector<std::uint8_t> mask_bytes_;
};

// The smoothing stage: the request's smoother on the band, on the process's pool.
void smooth_band(const SmoothingRequest &r, BandWork &work, SmoothTally &tally);

// The result in the output's units and cell type, as export makes it,
// nodata where the DEM was nodata; done by the smoothing stage, so that the
// writer's thread is left to GDAL's encoding.
class BandConverter {
 public:
  explicit BandConverter(const SmoothingRequest &request) : r_(request) {}

  void convert(BandWork &work);

  static OutputBand output_of(const SmoothingRequest &r, const BandWork &work) {
    return {work.band.first, work.band.lines(), r.columns, r.output_type, work.cells.data(),
            work.sums.size() == static_cast<std::size_t>(work.band.lines()) ? work.sums.data() : nullptr};
  }

 private:
  void convert_lines(BandWork &work, int first, int end, std::vector<double> &line) const;
  void put_holes(BandWork &work, std::size_t from, std::size_t count, int size) const;

  const SmoothingRequest &r_;
  std::vector<std::vector<double>> line_buffers_;  // a line of doubles for each share
};
