#include "band_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <span>

#include "common/dem_type.h"

#include "common/output_cells.h"
#include "output_statistics.h"
#include "pool.h"
#include "river_bands.h"
#include "rules.h"
#include "schedule.h"
#include "smoother.h"

namespace {

// The cells [first, end) of share `share` of the held lines' cells, cut at
// the lines: `work(line, at, count)` for each piece. Shares of cells, not
// of lines, so that the few lines of a band of a very wide raster are
// shared out on every thread too.
template <typename Work>
void for_share_cells(const Band &band, std::size_t columns, int share, int shares, const Work &work) {
  const std::size_t held = static_cast<std::size_t>(band.held()) * columns;
  const std::size_t end = held * static_cast<std::size_t>(share + 1) / static_cast<std::size_t>(shares);
  for (std::size_t at = held * static_cast<std::size_t>(share) / static_cast<std::size_t>(shares); at < end;) {
    const int line = band.held_first + static_cast<int>(at / columns);
    const std::size_t count = std::min(end, (at / columns + 1) * columns) - at;
    work(line, at, count);
    at += count;
  }
}

bool result_line(const Band &band, int line) { return line >= band.first && line < band.end; }

// A signed byte as GDAL's Byte type stores it.
std::uint8_t signed_byte_cell(int value) {
  return static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(value, -128, 127)));
}

}  // namespace

BandReader::BandReader(SmoothingRequest &request)
    : r_(request),
      elevations_(dem_channel(request)),
      all_valid_((elevations_.GetMaskFlags() & GMF_ALL_VALID) != 0),
      nodata_value_only_(elevations_.GetMaskFlags() == GMF_NODATA),
      signed_bytes_(request.cell_type == CellType::int8) {}

// The mask band of a nodata value, without reading the DEM a second time:
// the cells that equal it in the DEM's own type (NaN matches NaN).
void BandReader::mark_nodata_value(Direct direct, const BandWork &work, std::size_t held) {
  valid_.assign(held, 255);
  const double nodata = declared_nodata(elevations_).value_or(std::numeric_limits<double>::quiet_NaN());
  if (std::isnan(nodata)) return;  // the NaN cells are marked below, as every float DEM's
  if (direct == Direct::integers) {
    if (nodata != std::trunc(nodata) || nodata < INT32_MIN || nodata > INT32_MAX) return;
    const auto value = static_cast<std::int32_t>(nodata);
    for (std::size_t k = 0; k < held; ++k) valid_[k] = work.dem[k] == value ? 0 : 255;
  } else if (direct == Direct::floats || r_.reference_type == GDT_Float32) {
    const auto value = static_cast<float>(nodata);
    if (direct == Direct::floats)
      for (std::size_t k = 0; k < held; ++k) valid_[k] = work.dem_float[k] == value ? 0 : 255;
    else
      for (std::size_t k = 0; k < held; ++k) valid_[k] = static_cast<float>(values_[k]) == value ? 0 : 255;
  } else {
    for (std::size_t k = 0; k < held; ++k) valid_[k] = values_[k] == nodata ? 0 : 255;
  }
}

// Cells read in their own type where that is the smoothing's: an integer
// DEM's (but those of UInt32, Int64 and UInt64, whose values beyond the
// 32-bit cells are refused) and a Float32 DEM's, smoothed as they are.
BandReader::Direct BandReader::direct_cells() const {
  if (r_.path == CellPath::integer && !may_exceed_engine_cells(r_.cell_type)) return Direct::integers;
  if (r_.path == CellPath::floating && r_.reference_type == GDT_Float32) return Direct::floats;
  return Direct::none;
}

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
  const Direct direct = direct_cells();
  if (direct == Direct::integers)
    read_held(elevations_, band, GDT_Int32, work.dem, shared_integers_);
  else if (direct == Direct::floats)
    read_held(elevations_, band, GDT_Float32, work.dem_float, shared_floats_);
  else
    read_held(elevations_, band, GDT_Float64, values_, shared_values_);
  if (all_valid_)
    valid_.assign(held, 255);
  else if (nodata_value_only_)
    mark_nodata_value(direct, work, held);
  else
    read_held(*elevations_.GetMaskBand(), band, GDT_Byte, valid_, shared_valid_);
  // NaN and the infinities hold no elevation, declared nodata or not.
  if (direct == Direct::floats) {
    const float *elevations = work.dem_float.data();
    for (std::size_t k = 0; k < held; ++k)
      if (!std::isfinite(elevations[k])) valid_[k] = 0;
  } else if (direct == Direct::none) {
    const double *elevations = values_.data();
    for (std::size_t k = 0; k < held; ++k)
      if (!std::isfinite(elevations[k])) valid_[k] = 0;
  }
  // Smoothed as it is, the DEM's nodata cells are left out of the windows.
  const bool own_cells = r_.path != CellPath::import;
  if (own_cells && std::find(valid_.begin(), valid_.end(), std::uint8_t{0}) != valid_.end())
    work.valid = valid_;
  else
    work.valid.clear();
  const std::size_t own_first = static_cast<std::size_t>(band.first - band.held_first) * columns;
  if (r_.path == CellPath::floating && keeps_protected_values(r_.cell_type))
    work.original.assign(values_.begin() + static_cast<std::ptrdiff_t>(own_first),
                         values_.begin() + static_cast<std::ptrdiff_t>(own_first + cells));
  else
    work.original.clear();
  // NaN and infinities are nodata too, declared or not: a float DEM's holes stay holes.
  work.nodata.clear();
  if (r_.has_nodata || GDALDataTypeIsFloating(r_.reference_type) || (own_cells && !all_valid_)) {
    work.nodata.resize(cells);
    for (std::size_t k = 0; k < cells; ++k) work.nodata[k] = valid_[own_first + k] == 0;
  }
}

// The band's held lines of `source` in `cells`: those it shares with the
// band before it taken from `shared`, the others read. A window reaches at
// most n lines beyond its cell, so a band shares at most 2n lines with the
// next.
template <typename Cell>
void BandReader::read_held(GDALRasterBand &source, const Band &band, GDALDataType type, std::vector<Cell> &cells,
                           SharedLines<Cell> &shared) {
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  cells.resize(static_cast<std::size_t>(band.held()) * columns);
  const int kept = shared.take(band, columns, cells.data());
  read_lines_into(source, band.held_first + kept, band.held() - kept, type,
                  cells.data() + static_cast<std::size_t>(kept) * columns);
  shared.keep(band, 2 * r_.options.n, columns, cells.data());
}

// The band's mask is burnt or read while its elevations are converted, in
// one pass of the pool: one of the run's threads protects, the others
// convert. The mask is left alone once a refusal has already stopped the
// writing. Each cell is counted by the band whose result lines hold it.
void BandReader::convert_while_protecting(BandWork &work, SmoothTally &tally) {
  const Band &band = work.band;
  const std::size_t held = static_cast<std::size_t>(band.held()) * static_cast<std::size_t>(r_.columns);
  const bool direct = direct_cells() != Direct::none;
  if (r_.path == CellPath::floating)
    work.dem_float.resize(held);
  else
    work.dem.resize(held);
  const bool protecting = !refuses(r_.rule, tally.cells);
  const int threads = run_threads(r_.options) - (protecting ? 1 : 0);
  const int shares = static_cast<int>(
      std::clamp<long long>(static_cast<long long>(held) / least_cells_a_share, 1, std::max(1, threads)));
  std::vector<CellTally> tallies(shares);
  std::vector<long long> infinities(shares);
  SmoothTally protection;
  std::vector<std::exception_ptr> failures(shares + 1);
  default_pool().run(shares + (protecting ? 1 : 0), [&](int share) {
    try {
      if (share < shares && direct)
        count_share(band, share, shares, work, tallies[share], infinities[share]);
      else if (share < shares && r_.path == CellPath::floating)
        convert_float_share(band, share, shares, work, tallies[share], infinities[share]);
      else if (share < shares)
        convert_share(band, share, shares, work, tallies[share]);
      else
        read_protection(work, protection);
    } catch (...) {
      failures[share] = std::current_exception();
    }
  });
  for (const std::exception_ptr &failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (const CellTally &share : tallies) tally.cells.add(share);
  for (const long long share : infinities) tally.infinite += share;
  tally.river_cells += protection.river_cells;
  tally.mask_cells += protection.mask_cells;
}

void BandReader::read_lines_into(GDALRasterBand &source, int first, int count, GDALDataType type, void *cells) {
  if (count <= 0) return;
  CPLErrorReset();
  if (source.RasterIO(GF_Read, 0, first, r_.columns, count, cells, r_.columns, count, type, 0, 0, nullptr) !=
          CE_None ||
      CPLGetLastErrorType() >= CE_Failure)
    throw GeoError("cannot read " + std::string(source.GetDataset()->GetDescription()) + gdal_reason());
  if (signed_bytes_ && &source == &elevations_) to_signed_bytes(type, cells, static_cast<std::size_t>(count) * r_.columns);
}

// Signed bytes come through GDAL's Byte type as 0 to 255: 128 to 255 are
// the negative values.
void BandReader::to_signed_bytes(GDALDataType type, void *cells, std::size_t count) {
  if (type == GDT_Int32)
    for (std::int32_t &cell : std::span(static_cast<std::int32_t *>(cells), count)) cell = cell > 127 ? cell - 256 : cell;
  else if (type == GDT_Float64)
    for (double &cell : std::span(static_cast<double *>(cells), count)) cell = signed_byte(cell);
}

template <typename Buffer>
void BandReader::read_gdal_lines(GDALRasterBand &source, int first, int count, GDALDataType type, Buffer &buffer,
                                 std::size_t bytes) {
  buffer.resize(bytes / sizeof(buffer[0]));
  read_lines_into(source, first, count, type, buffer.data());
}

// Share `share` of the held cells, converted as import converts them.
void BandReader::convert_share(const Band &band, int share, int shares, BandWork &work, CellTally &tally) const {
  for_share_cells(band, static_cast<std::size_t>(r_.columns), share, shares,
                  [&](int line, std::size_t at, std::size_t count) {
                    convert_cells(r_.rule, values_.data() + at, valid_.data() + at, count, work.dem.data() + at,
                                  result_line(band, line) ? &tally : nullptr);
                  });
}

// The cells read as they are, counted: their result lines' cells, nodata
// and infinities.
void BandReader::count_share(const Band &band, int share, int shares, const BandWork &work, CellTally &tally,
                             long long &infinite) const {
  const bool floats = r_.path == CellPath::floating;
  for_share_cells(band, static_cast<std::size_t>(r_.columns), share, shares,
                  [&](int line, std::size_t at, std::size_t count) {
                    if (!result_line(band, line)) return;
                    const auto first = valid_.begin() + static_cast<std::ptrdiff_t>(at);
                    CellTally counted;
                    counted.cells = static_cast<long long>(count);
                    counted.missing = std::count(first, first + static_cast<std::ptrdiff_t>(count), std::uint8_t{0});
                    tally.add(counted);
                    if (floats)
                      for (std::size_t k = at; k < at + count; ++k) infinite += std::isinf(work.dem_float[k]) ? 1 : 0;
                  });
}

// A float DEM's held cells as float32 (nearest), counted like the others:
// its nodata cells keep whatever they hold, the windows leave them out.
void BandReader::convert_float_share(const Band &band, int share, int shares, BandWork &work, CellTally &tally,
                                     long long &infinite) const {
  constexpr double widest = std::numeric_limits<float>::max();
  for_share_cells(band, static_cast<std::size_t>(r_.columns), share, shares,
                  [&](int line, std::size_t at, std::size_t count) {
                    long long missing = 0;
                    long long infinities = 0;
                    for (std::size_t k = at; k < at + count; ++k) {
                      const double value = values_[k];
                      if (valid_[k] == 0) {
                        ++missing;
                        infinities += std::isinf(value) ? 1 : 0;
                      }
                      else if (value > widest || value < -widest)
                        throw GeoError(r_.options.dem + " has elevations beyond the range of 32-bit floats");
                      work.dem_float[k] = static_cast<float>(value);
                    }
                    if (!result_line(band, line)) return;
                    infinite += infinities;
                    CellTally counted;
                    counted.cells = static_cast<long long>(count);
                    counted.missing = missing;
                    tally.add(counted);
                  });
}

void BandReader::read_protection(BandWork &work, SmoothTally &tally) {
  const std::size_t cells = static_cast<std::size_t>(work.band.lines()) * static_cast<std::size_t>(r_.columns);
  work.protect.assign(cells, 0);
  if (r_.rivers) {
    r_.rivers->burn(work.band.first, work.band.lines(), work.protect.data());
    tally.river_cells += std::count(work.protect.begin(), work.protect.end(), std::uint8_t{1});
    return;
  }
  if (!r_.mask) return;
  GDALRasterBand &mask = *r_.mask->GetRasterBand(1);
  const int code = r_.options.mask_code;
  if (mask.GetRasterDataType() == GDT_Byte) {
    // A mask of bytes, read as it is: a code beyond a byte's range is in none of its cells.
    read_gdal_lines(mask, work.band.first, work.band.lines(), GDT_Byte, mask_bytes_, cells);
    for (std::size_t k = 0; k < cells; ++k) work.protect[k] = mask_bytes_[k] == code;
  } else {
    read_gdal_lines(mask, work.band.first, work.band.lines(), GDT_Float64, mask_, cells * sizeof(double));
    for (std::size_t k = 0; k < cells; ++k) work.protect[k] = mask_[k] == code;
  }
  tally.mask_cells += std::count(work.protect.begin(), work.protect.end(), std::uint8_t{1});
}

namespace {

template <typename T>
std::vector<T *> rows_of(std::vector<T> &cells, int lines, std::size_t columns) {
  std::vector<T *> rows(lines);
  for (int i = 0; i < lines; ++i) rows[i] = cells.data() + i * columns;
  return rows;
}

template <typename T>
std::vector<const T *> const_rows_of(const std::vector<T> &cells, int lines, std::size_t columns) {
  std::vector<const T *> rows(lines);
  for (int i = 0; i < lines; ++i) rows[i] = cells.data() + i * columns;
  return rows;
}

// What the band's results settle for the end of the run: the cells written
// as nodata, the valid cells kept by the rivers or the mask, the smoothed
// cells moved off the nodata value, and what the smoothing changed.
struct Settled {
  long long nodata = 0;
  long long kept = 0;
  long long moved_off_nodata = 0;
  ChangeSums change;
};

// The band's results, cell by cell, in one pass of shares of lines on the
// pool. A smoothed cell whose estimate is the nodata value would be read as
// nodata (0 on a coastal DEM whose nodata is 0): it is moved beside it,
// before its change is summed. The change is in the DEM's units: import's
// cells are scaled, and a Float64 DEM's protected values are its own.
class ResultSettler {
 public:
  ResultSettler(const SmoothingRequest &r, BandWork &work)
      : r_(r),
        work_(work),
        own_first_(static_cast<std::size_t>(work.band.first - work.band.held_first) *
                   static_cast<std::size_t>(r.columns)),
        holes_(!work.nodata.empty()),
        floating_(r.path == CellPath::floating),
        originals_(!work.original.empty()),
        range_(value_range(r.cell_type)),
        moves_(r.has_nodata && r.path != CellPath::import &&
               (floating_ ? static_cast<double>(static_cast<float>(r.nodata)) == r.nodata  // else no result equals it
                          : fits_engine_cells(r.nodata))) {}

  void settle(SmoothTally &tally) {
    const int lines = work_.band.lines();
    const long long cells = static_cast<long long>(lines) * r_.columns;
    const int shares = static_cast<int>(
        std::clamp<long long>(cells / least_cells_a_share, 1, std::min(lines, run_threads(r_.options))));
    std::vector<Settled> parts(static_cast<std::size_t>(shares));
    default_pool().for_line_shares(lines, shares, [&](int share, int first, int end) {
      const std::size_t columns = static_cast<std::size_t>(r_.columns);
      Settled &part = parts[static_cast<std::size_t>(share)];
      for (std::size_t k = static_cast<std::size_t>(first) * columns; k < static_cast<std::size_t>(end) * columns; ++k)
        settle_cell(k, part);
    });
    for (const Settled &part : parts) {
      tally.nodata += part.nodata;
      tally.kept += part.kept;
      tally.moved_off_nodata += part.moved_off_nodata;
      tally.change.add(part.change);
    }
  }

 private:
  void settle_cell(std::size_t k, Settled &part) {
    if (holes_ && work_.nodata[k] != 0) {
      ++part.nodata;
      return;
    }
    if (work_.protect[k] != 0) {
      ++part.kept;
      return;
    }
    if (floating_) {
      float &result = work_.result_float[k];
      const float own = work_.dem_float[own_first_ + k];
      if (moves_ && result == static_cast<float>(r_.nodata)) {
        result = moved_off_nodata(static_cast<float>(r_.nodata), own);
        ++part.moved_off_nodata;
      }
      part.change.add(static_cast<double>(result) - (originals_ ? work_.original[k] : static_cast<double>(own)));
      return;
    }
    std::int32_t &result = work_.result[k];
    const std::int32_t own = work_.dem[own_first_ + k];
    if (moves_ && result == static_cast<std::int32_t>(r_.nodata)) {
      result = static_cast<std::int32_t>(moved_off_nodata(r_.nodata, own, range_));
      ++part.moved_off_nodata;
    }
    part.change.add((static_cast<double>(result) - own) / r_.rule.scale);
  }

  const SmoothingRequest &r_;
  BandWork &work_;
  const std::size_t own_first_;
  const bool holes_;
  const bool floating_;
  const bool originals_;  // a Float64 DEM's own values
  const ValueRange range_;
  const bool moves_;  // a result can equal the nodata value
};

}  // namespace

void smooth_band(const SmoothingRequest &r, BandWork &work, SmoothTally &tally) {
  const Band &band = work.band;
  const std::size_t columns = static_cast<std::size_t>(r.columns);
  const std::size_t cells = static_cast<std::size_t>(band.lines()) * columns;
  const std::vector<const unsigned char *> mask = const_rows_of(work.protect, band.lines(), columns);
  std::vector<const unsigned char *> valid;
  if (!work.valid.empty()) valid = const_rows_of(work.valid, band.held(), columns);
  const unsigned char *const *valid_rows = valid.empty() ? nullptr : valid.data();
  EngineStats stats;
  ShareOptions options;
  options.shares = r.options.threads;
  options.stats = &stats;
  Unfit unfit = Unfit::none;
  if (r.path == CellPath::floating) {
    const std::vector<const float *> dem = const_rows_of(work.dem_float, band.held(), columns);
    work.result_float.resize(cells);
    const std::vector<float *> result = rows_of(work.result_float, band.lines(), columns);
    const FloatBandJob job{dem.data(), mask.data(), 1, result.data(), band.first, band.end, band.held_first,
                           valid_rows};
    unfit = r.smoother->smooth(job, options);
  } else {
    const std::vector<const int *> dem = const_rows_of(work.dem, band.held(), columns);
    work.result.resize(cells);
    const std::vector<int *> result = rows_of(work.result, band.lines(), columns);
    const BandJob job{dem.data(),     mask.data(), 1, result.data(), band.first, band.end, band.held_first,
                      valid_rows, 0,  r.options.rounding};
    unfit = r.smoother->smooth(job, options);
  }
  if (unfit != Unfit::none) throw GeoError("the window does not fit the band of lines " + std::to_string(band.first));
  tally.renormalised += stats.cells_renormalised;
  ResultSettler(r, work).settle(tally);
  if (r.path == CellPath::floating) return;
  // The program keeps a 16-bit result in 0..65535, clamping what lies
  // beyond. An estimate never leaves the range of its window's cells, so
  // this only holds the rule, as the program's saving does.
  if (r.rule.bits == 16)
    for (std::int32_t &cell : work.result) cell = clamp_to_16_bits(cell);
  const auto [low, high] = std::minmax_element(work.result.begin(), work.result.end());
  tally.low = std::min(tally.low, *low);
  tally.high = std::max(tally.high, *high);
}

// The band's lines converted and summed for the statistics, in shares of
// lines on the pool.
void BandConverter::convert(BandWork &work) {
  const int lines = work.band.lines();
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  work.cells.resize(static_cast<std::size_t>(lines) * columns *
                    static_cast<std::size_t>(GDALGetDataTypeSizeBytes(r_.output_type)));
  work.sums.resize(static_cast<std::size_t>(lines));
  const long long cells = static_cast<long long>(lines) * r_.columns;
  const int shares =
      static_cast<int>(std::clamp<long long>(cells / least_cells_a_share, 1, std::min(lines, run_threads(r_.options))));
  line_buffers_.resize(static_cast<std::size_t>(shares));
  const OutputBand converted = output_of(r_, work);
  default_pool().for_line_shares(lines, shares, [&](int share, int first, int end) {
    convert_lines(work, first, end, line_buffers_[static_cast<std::size_t>(share)]);
    sum_lines(r_, converted, first, end, work.sums.data());
  });
}

void BandConverter::convert_lines(BandWork &work, int first, int end, std::vector<double> &line) const {
  const std::size_t columns = static_cast<std::size_t>(r_.columns);
  const int size = GDALGetDataTypeSizeBytes(r_.output_type);
  const std::size_t from = static_cast<std::size_t>(first) * columns;
  const std::size_t count = static_cast<std::size_t>(end - first) * columns;
  std::uint8_t *cells = work.cells.data() + from * static_cast<std::size_t>(size);
  const double scale = r_.rule.scale;
  const bool holes = !work.nodata.empty();
  const bool floating = r_.path == CellPath::floating;
  const bool originals = !work.original.empty();
  if (r_.signed_bytes) {
    for (std::size_t k = 0; k < count; ++k) cells[k] = signed_byte_cell(work.result[from + k]);
    if (holes) put_holes(work, from, count, size);
    return;
  }
  if (scale == 1 && !originals) {
    // Cells as they are: GDAL's copy from 32-bit integers (or floats) gives
    // what the copy of their doubles gives (the same clamping, one rounding
    // to a float).
    if (floating)
      GDALCopyWords64(work.result_float.data() + from, GDT_Float32, sizeof(float), cells, r_.output_type, size,
                      static_cast<GPtrDiff_t>(count));
    else
      GDALCopyWords64(work.result.data() + from, GDT_Int32, sizeof(std::int32_t), cells, r_.output_type, size,
                      static_cast<GPtrDiff_t>(count));
    if (holes) put_holes(work, from, count, size);
    return;
  }
  line.resize(columns);
  const double hole = nodata_on_output(r_.has_nodata, r_.nodata);
  for (int i = first; i < end; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * columns;
    for (std::size_t j = 0; j < columns; ++j)
      line[j] = holes && work.nodata[at + j] ? hole
                : originals && work.protect[at + j] ? work.original[at + j]
                : floating                   ? work.result_float[at + j]
                                             : work.result[at + j] / scale;
    GDALCopyWords64(line.data(), GDT_Float64, sizeof(double), work.cells.data() + at * size, r_.output_type, size,
                    static_cast<GPtrDiff_t>(columns));
  }
}

// The nodata value, in the output's cell type, over the nodata cells of
// [from, from + count).
void BandConverter::put_holes(BandWork &work, std::size_t from, std::size_t count, int size) const {
  const double hole = nodata_on_output(r_.has_nodata, r_.nodata);
  unsigned char cell[16];
  GDALCopyWords64(&hole, GDT_Float64, 0, cell, r_.output_type, 0, 1);
  if (r_.signed_bytes) cell[0] = signed_byte_cell(static_cast<int>(hole));
  const std::size_t bytes = static_cast<std::size_t>(size);
  for (std::size_t k = from; k < from + count; ++k)
    if (work.nodata[k]) std::memcpy(work.cells.data() + k * bytes, cell, bytes);
}
