#include "band_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "common/output_cells.h"
#include "pool.h"
#include "river_bands.h"
#include "rules.h"
#include "smoother.h"

// Fewer cells than this are not worth a thread.
constexpr long long cells_a_share = 1 << 16;

BandReader::BandReader(SmoothingRequest &request)
    : r_(request),
      elevations_(*request.dem->GetRasterBand(1)),
      all_valid_((elevations_.GetMaskFlags() & GMF_ALL_VALID) != 0) {}

void BandReader::read(const Band &band, BandWork *work, SmoothTally &tally) {
  work->band = band;
  read_elevations(band, *work);
  convert_while_protecting(*work, tally);
  work->refused = refuses(r_.rule, tally.cells);
}

void BandReader::read_elevations(const Band &band, BandWork &work) {
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  const std::size_t held = static_cast<std::size_t>(band.held()) * columns;
  const std::size_t cells = static_cast<std::size_t>(band.lines()) * columns;
  // The lines this band shares with the last one are moved, not read again.
  const int kept = band.held_first >= last_first_ && band.held_first < last_end_ && last_end_ <= band.held_end
                       ? last_end_ - band.held_first
                       : 0;
  const std::size_t from = static_cast<std::size_t>(band.held_first - last_first_) * columns;
  const std::size_t moved = static_cast<std::size_t>(kept) * columns;
  if (kept > 0) {
    std::memmove(values_.data(), values_.data() + from, moved * sizeof(double));
    if (!all_valid_) std::memmove(valid_.data(), valid_.data() + from, moved);
  }
  values_.resize(held);
  const int fresh = band.held() - kept;
  read_lines_into(elevations_, band.held_first + kept, fresh, GDT_Float64, values_.data() + moved);
  if (all_valid_) {
    valid_.assign(held, 255);
  } else {
    valid_.resize(held);
    read_lines_into(*elevations_.GetMaskBand(), band.held_first + kept, fresh, GDT_Byte, valid_.data() + moved);
  }
  last_first_ = band.held_first;
  last_end_ = band.held_end;
  const double *elevations = values_.data();
  for (std::size_t k = 0; k < held; ++k)
    if (std::isnan(elevations[k])) valid_[k] = 0;
  // NaN is nodata too, declared or not: a float DEM's holes stay holes.
  if (r_.has_nodata || GDALDataTypeIsFloating(r_.reference_type)) {
    const std::size_t own = static_cast<std::size_t>(band.first - band.held_first) * columns;
    work.nodata.resize(cells);
    for (std::size_t k = 0; k < cells; ++k) work.nodata[k] = valid_[own + k] == 0;
  }
}

// The band's mask is burnt or read while its elevations are converted, in
// one pass of the pool: the last share protects, the others convert. The
// mask is left alone once a refusal has already stopped the writing. Each
// cell is counted by the band whose result lines hold it.
void BandReader::convert_while_protecting(BandWork &work, SmoothTally &tally) {
  const Band &band = work.band;
  work.dem.resize(static_cast<std::size_t>(band.held()) * static_cast<std::size_t>(r_.columns));
  const bool protecting = !refuses(r_.rule, tally.cells);
  // The protection takes one of the run's threads, the conversion the others.
  const int threads = run_threads(r_.options) - (protecting ? 1 : 0);
  const long long held_cells = static_cast<long long>(band.held()) * r_.columns;
  const int shares = static_cast<int>(std::clamp<long long>(held_cells / cells_a_share, 1, std::max(1, threads)));
  std::vector<CellTally> tallies(shares);
  SmoothTally protection;
  std::vector<std::exception_ptr> failures(shares + 1);
  run_shares(shares + (protecting ? 1 : 0), [&](int share) {
    try {
      if (share < shares)
        convert_share(band, share, shares, work.dem, tallies[share]);
      else
        read_protection(work, protection);
    } catch (...) {
      failures[share] = std::current_exception();
    }
  });
  for (const std::exception_ptr &failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (const CellTally &share : tallies) tally.cells.add(share);
  tally.river_cells += protection.river_cells;
}

void BandReader::read_lines_into(GDALRasterBand &source, int first, int count, GDALDataType type, void *cells) {
  if (count <= 0) return;
  CPLErrorReset();
  if (source.RasterIO(GF_Read, 0, first, r_.columns, count, cells, r_.columns, count, type, 0, 0, nullptr) !=
          CE_None ||
      CPLGetLastErrorType() >= CE_Failure)
    throw GeoError("cannot read " + std::string(source.GetDataset()->GetDescription()) + gdal_reason());
}

template <typename Buffer>
void BandReader::read_gdal_lines(GDALRasterBand &source, int first, int count, GDALDataType type, Buffer &buffer,
                                 std::size_t bytes) {
  buffer.resize(bytes / sizeof(buffer[0]));
  read_lines_into(source, first, count, type, buffer.data());
}

// Share `share` of the held cells, converted: shares of cells, not of
// lines, so that the few lines of a band of a very wide raster are
// converted on every thread too.
void BandReader::convert_share(const Band &band, int share, int shares, std::vector<std::int32_t> &dem,
                               CellTally &tally) const {
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  const std::size_t held = static_cast<std::size_t>(band.held()) * columns;
  const std::size_t first = held * static_cast<std::size_t>(share) / static_cast<std::size_t>(shares);
  const std::size_t end = held * static_cast<std::size_t>(share + 1) / static_cast<std::size_t>(shares);
  for (std::size_t at = first; at < end;) {
    const int line = band.held_first + static_cast<int>(at / columns);
    const std::size_t count = std::min(end, (at / columns + 1) * columns) - at;
    convert_cells(r_.rule, values_.data() + at, valid_.data() + at, count, dem.data() + at,
                  line >= band.first && line < band.end ? &tally : nullptr);
    at += count;
  }
}

void BandReader::read_protection(BandWork &work, SmoothTally &tally) {
  const std::size_t cells = static_cast<std::size_t>(work.band.lines()) * static_cast<std::size_t>(r_.columns);
  work.protect.assign(cells, 0);
  if (r_.rivers) {
    r_.rivers->burn(work.band.first, work.band.lines(), work.protect.data());
    tally.river_cells += std::count(work.protect.begin(), work.protect.end(), std::uint8_t{1});
  } else if (r_.mask) {
    GDALRasterBand &mask = *r_.mask->GetRasterBand(1);
    if (mask.GetRasterDataType() == GDT_Byte) {
      // A mask of bytes, read as it is: no code beyond a byte's range is in it.
      read_gdal_lines(mask, work.band.first, work.band.lines(), GDT_Byte, mask_bytes_, cells);
      const int code = r_.options.mask_code;
      for (std::size_t k = 0; k < cells; ++k) work.protect[k] = mask_bytes_[k] == code;
      return;
    }
    read_gdal_lines(mask, work.band.first, work.band.lines(), GDT_Float64, mask_, cells * sizeof(double));
    for (std::size_t k = 0; k < cells; ++k) work.protect[k] = mask_[k] == r_.options.mask_code;
  }
}

void smooth_band(const SmoothingRequest &r, BandWork &work, SmoothTally &tally) {
  const Band &band = work.band;
  const std::size_t columns = static_cast<std::size_t>(r.columns);
  std::vector<const int *> dem(band.held());
  for (int i = 0; i < band.held(); ++i) dem[i] = work.dem.data() + i * columns;
  work.result.resize(static_cast<std::size_t>(band.lines()) * columns);
  std::vector<const unsigned char *> mask(band.lines());
  std::vector<int *> result(band.lines());
  for (int i = 0; i < band.lines(); ++i) {
    mask[i] = work.protect.data() + i * columns;
    result[i] = work.result.data() + i * columns;
  }
  const BandJob job{dem.data(), mask.data(), 1, result.data(), band.first, band.end, band.held_first};
  ShareOptions options;
  options.shares = r.options.threads;
  if (r.smoother->smooth(job, options) != Unfit::none)
    throw GeoError("the window does not fit the band of lines " + std::to_string(band.first));
  // The program keeps a 16-bit result in 0..65535, clamping what lies
  // beyond. An estimate never leaves the range of its window's cells, so
  // this only holds the rule, as the program's saving does.
  if (r.options.bits == 16)
    for (std::int32_t &cell : work.result) cell = clamp_to_16_bits(cell);
  const auto [low, high] = std::minmax_element(work.result.begin(), work.result.end());
  tally.low = std::min(tally.low, *low);
  tally.high = std::max(tally.high, *high);
}

void BandConverter::convert(BandWork &work) {
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  const int size = GDALGetDataTypeSizeBytes(r_.output_type);
  work.cells.resize(static_cast<std::size_t>(work.band.lines()) * columns * size);
  const double scale = r_.rule.scale;
  const bool holes = !work.nodata.empty();
  if (scale == 1) {
    // Whole cells: GDAL's copy from 32-bit integers gives what the copy of
    // their doubles gives (the same clamping, one rounding to a float).
    GDALCopyWords64(work.result.data(), GDT_Int32, sizeof(std::int32_t), work.cells.data(), r_.output_type, size,
                    static_cast<GPtrDiff_t>(work.result.size()));
    if (holes) put_holes(work, size);
    return;
  }
  line_.resize(columns);
  const double hole = nodata_on_output(r_.has_nodata, r_.nodata);
  for (int i = 0; i < work.band.lines(); ++i) {
    const std::size_t at = i * columns;
    for (std::size_t j = 0; j < columns; ++j)
      line_[j] = holes && work.nodata[at + j] ? hole : work.result[at + j] / scale;
    GDALCopyWords64(line_.data(), GDT_Float64, sizeof(double), work.cells.data() + at * size, r_.output_type, size,
                    static_cast<GPtrDiff_t>(columns));
  }
}

// The nodata value, in the output's cell type, over every nodata cell.
void BandConverter::put_holes(BandWork &work, int size) const {
  const double hole = nodata_on_output(r_.has_nodata, r_.nodata);
  unsigned char cell[16];
  GDALCopyWords64(&hole, GDT_Float64, 0, cell, r_.output_type, 0, 1);
  const std::size_t bytes = static_cast<std::size_t>(size);
  for (std::size_t k = 0; k < work.nodata.size(); ++k)
    if (work.nodata[k]) std::memcpy(work.cells.data() + k * bytes, cell, bytes);
}
