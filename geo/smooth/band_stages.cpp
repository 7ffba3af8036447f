#include "band_stages.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/machine_limits.h"
#include "common/output_cells.h"
#include "engine.h"
#include "line_bands.h"
#include "river_bands.h"

BandReader::BandReader(SmoothingRequest &request)
    : r_(request),
      band_(*request.dem->GetRasterBand(1)),
      all_valid_((band_.GetMaskFlags() & GMF_ALL_VALID) != 0) {}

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
  read_lines(band_, band.held_first, band.held(), GDT_Float64, elevations_, held * sizeof(double));
  if (all_valid_)
    valid_.assign(held, 255);
  else
    read_lines(*band_.GetMaskBand(), band.held_first, band.held(), GDT_Byte, valid_, held);
  const double *elevations = elevations_.data();
  for (std::size_t k = 0; k < held; ++k)
    if (std::isnan(elevations[k])) valid_[k] = 0;
  // NaN is nodata too, declared or not: a float DEM's holes stay holes.
  if (r_.has_nodata || GDALDataTypeIsFloating(r_.reference_type)) {
    const std::size_t own = static_cast<std::size_t>(band.first - band.held_first) * columns;
    work.nodata.resize(cells);
    for (std::size_t k = 0; k < cells; ++k) work.nodata[k] = valid_[own + k] == 0;
  }
}

// The band's mask is burnt or read while its elevations are converted,
// unless a refusal has already stopped the writing.
void BandReader::convert_while_protecting(BandWork &work, SmoothTally &tally) {
  SmoothTally protection;
  std::exception_ptr protection_failed;
  JoinedThreads protecting;
  if (!refuses(r_.rule, tally.cells))
    protecting.start([&] {
      try {
        read_protection(work, protection);
      } catch (...) {
        protection_failed = std::current_exception();
      }
    });
  convert(work.band, elevations_.data(), work.dem, tally.cells);
  protecting.join();
  if (protection_failed) std::rethrow_exception(protection_failed);
  tally.river_cells += protection.river_cells;
}

template <typename Buffer>
void BandReader::read_lines(GDALRasterBand &band, int first, int count, GDALDataType type, Buffer &buffer,
                            std::size_t bytes) {
  buffer.resize(bytes / sizeof(buffer[0]));
  CPLErrorReset();
  if (band.RasterIO(GF_Read, 0, first, r_.columns, count, buffer.data(), r_.columns, count, type, 0, 0, nullptr) !=
          CE_None ||
      CPLGetLastErrorType() >= CE_Failure)
    throw GeoError("cannot read " + std::string(band.GetDataset()->GetDescription()) + gdal_reason());
}

// The held lines converted on every core; each cell is counted by the
// band whose result lines hold it.
void BandReader::convert(const Band &band, const double *elevations, std::vector<std::int32_t> &dem,
                         CellTally &tally) const {
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  dem.resize(static_cast<std::size_t>(band.held()) * columns);
  const int threads = r_.options.threads > 0 ? r_.options.threads : band_count(band.held(), 1);
  const int parts = std::clamp(band.held() / 8, 1, threads);
  std::vector<CellTally> tallies(parts);
  for_line_bands(band.held(), parts, [&](int part, int from, int to) {
    for (int i = from; i < to; ++i) {
      const int line = band.held_first + i;
      const std::size_t at = static_cast<std::size_t>(i) * columns;
      convert_cells(r_.rule, elevations + at, valid_.data() + at, columns, dem.data() + at,
                    line >= band.first && line < band.end ? &tallies[part] : nullptr);
    }
  });
  for (const CellTally &part : tallies) tally.add(part);
}

void BandReader::read_protection(BandWork &work, SmoothTally &tally) {
  const std::size_t cells = static_cast<std::size_t>(work.band.lines()) * static_cast<std::size_t>(r_.columns);
  work.protect.assign(cells, 0);
  if (r_.rivers) {
    r_.rivers->burn(work.band.first, work.band.lines(), work.protect.data());
    tally.river_cells += std::count(work.protect.begin(), work.protect.end(), std::uint8_t{1});
  } else if (r_.mask) {
    read_lines(*r_.mask->GetRasterBand(1), work.band.first, work.band.lines(), GDT_Float64, mask_,
               cells * sizeof(double));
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
  SmoothingJob job{dem.data(), mask.data(), 1, r.lines, r.columns, r.options.n, result.data()};
  job.first_line = band.first;
  job.end_line = band.end;
  job.held_first = band.held_first;
  EngineOptions options;
  options.threads = r.options.threads;
  if (!smooth_plane(job, options)) throw GeoError("the window does not fit the band of lines " + std::to_string(band.first));
  // The program keeps a 16-bit result in 0..65535, clamping what lies
  // beyond. An estimate never leaves the range of its window's cells, so
  // this only holds the rule, as the program's saving does.
  if (r.options.bits == 16)
    for (std::int32_t &cell : work.result) cell = std::clamp(cell, 0, 65535);
  const auto [low, high] = std::minmax_element(work.result.begin(), work.result.end());
  tally.low = std::min(tally.low, *low);
  tally.high = std::max(tally.high, *high);
}

void BandConverter::convert(BandWork &work) {
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  const int size = GDALGetDataTypeSizeBytes(r_.output_type);
  work.cells.resize(static_cast<std::size_t>(work.band.lines()) * columns * size);
  line_.resize(columns);
  const double scale = r_.rule.scale;
  const double hole = nodata_on_output(r_.has_nodata, r_.nodata);
  const bool holes = !work.nodata.empty();
  for (int i = 0; i < work.band.lines(); ++i) {
    const std::size_t at = i * columns;
    for (std::size_t j = 0; j < columns; ++j)
      line_[j] = holes && work.nodata[at + j] ? hole : work.result[at + j] / scale;
    GDALCopyWords64(line_.data(), GDT_Float64, sizeof(double), work.cells.data() + at * size, r_.output_type, size,
                    static_cast<GPtrDiff_t>(columns));
  }
}
