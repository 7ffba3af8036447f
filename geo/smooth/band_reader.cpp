#include "band_reader.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>

#include "common/dem_type.h"
#include "pool.h"
#include "rules.h"
#include "stage_shares.h"

namespace {

// The cells [at, at + count) of one held line of `work`, cut where the
// block's own columns begin and end: `piece(at, count, own)` for each
// piece, `own` on the block's own columns of its result lines. Each cell is
// counted by the block whose result cells hold it.
template <typename Piece>
void for_own_pieces(const BandWork &work, int line, std::size_t at, std::size_t count, const Piece &piece) {
  const std::size_t width = work.width();
  const std::size_t line_start = at / width * width;
  const bool result_line = line >= work.band.first && line < work.band.end;
  const std::size_t own_from = line_start + work.own_column();
  const std::size_t own_to = own_from + static_cast<std::size_t>(work.block.count());
  const std::size_t end = at + count;
  if (!result_line || (at >= own_from && end <= own_to)) {
    piece(at, count, result_line);
    return;
  }
  const std::size_t from = std::clamp(own_from, at, end), to = std::clamp(own_to, at, end);
  if (from > at) piece(at, from - at, false);
  if (to > from) piece(from, to - from, true);
  if (end > to) piece(to, end - to, false);
}

}  // namespace

BandReader::BandReader(SmoothingRequest &request, int blocks)
    : r_(request),
      elevations_(dem_channel(request)),
      all_valid_((elevations_.GetMaskFlags() & GMF_ALL_VALID) != 0),
      nodata_value_only_(elevations_.GetMaskFlags() == GMF_NODATA),
      signed_bytes_(request.cell_type == CellType::int8),
      held_(static_cast<std::size_t>(std::max(1, blocks))),
      protection_(request) {}

// Cells read in their own type where that is the smoothing's: an integer
// DEM's (but those of UInt32, Int64 and UInt64, whose values beyond the
// 32-bit cells are refused) and a Float32 DEM's, smoothed as they are.
BandReader::Direct BandReader::direct_cells() const {
  if (r_.path == CellPath::integer && !may_exceed_engine_cells(r_.cell_type)) return Direct::integers;
  if (r_.path == CellPath::floating && r_.reference_type == GDT_Float32) return Direct::floats;
  return Direct::none;
}

void BandReader::read(const Band &band, const ColumnBlock &block, int block_index, BandWork *work,
                      SmoothTally &tally) {
  work->band = band;
  work->block = block;
  work->block_index = block_index;
  read_elevations(*work);
  convert_while_protecting(*work, tally);
  work->refused = refuses(r_.rule, tally.cells);
}

void BandReader::read_elevations(BandWork &work) {
  const Direct direct = direct_cells();
  Held &held = held_[static_cast<std::size_t>(work.block_index)];
  if (direct == Direct::integers)
    read_held(elevations_, work, GDT_Int32, work.planes<std::int32_t>().dem, held.integers);
  else if (direct == Direct::floats)
    read_held(elevations_, work, GDT_Float32, work.planes<float>().dem, held.floats);
  else
    read_held(elevations_, work, GDT_Float64, values_, held.values);
  find_validity(direct, work);
  keep_validity_planes(work);
  const std::size_t own_first = work.own_first();
  if (r_.path == CellPath::floating && keeps_protected_values(r_.cell_type))
    work.original.assign(values_.begin() + static_cast<std::ptrdiff_t>(own_first),
                         values_.begin() + static_cast<std::ptrdiff_t>(own_first + work.result_cells()));
  else
    work.original.clear();
}

// The block's held lines of `source` in `cells`: those it shares with the
// block above it taken from `shared`, the others read. A window reaches at
// most n lines beyond its cell, so a band shares at most 2n lines with the
// next; the last band keeps none.
template <typename Cell>
void BandReader::read_held(GDALRasterBand &source, const BandWork &work, GDALDataType type, std::vector<Cell> &cells,
                           SharedLines<Cell> &shared) {
  const Band &band = work.band;
  const std::size_t width = work.width();
  cells.resize(work.held_cells());
  const int kept = shared.take(band, width, cells.data());
  read_lines_into(source, work, band.held_first + kept, band.held() - kept, type,
                  cells.data() + static_cast<std::size_t>(kept) * width);
  if (band.held_end < r_.lines) shared.keep(band, 2 * r_.options.n, width, cells.data());
}

// The validity read from GDAL's mask band (band_validity.cpp).
template void BandReader::read_held(GDALRasterBand &, const BandWork &, GDALDataType, std::vector<std::uint8_t> &,
                                    SharedLines<std::uint8_t> &);

void BandReader::read_lines_into(GDALRasterBand &source, const BandWork &work, int first, int count,
                                 GDALDataType type, void *cells) {
  if (count <= 0) return;
  const int width = work.block.held();
  CPLErrorReset();
  if (source.RasterIO(GF_Read, work.block.held_first, first, width, count, cells, width, count, type, 0, 0,
                      nullptr) != CE_None ||
      CPLGetLastErrorType() >= CE_Failure)
    throw GeoError("cannot read " + std::string(source.GetDataset()->GetDescription()) + gdal_reason());
  if (signed_bytes_ && &source == &elevations_)
    to_signed_bytes(type, cells, static_cast<std::size_t>(count) * static_cast<std::size_t>(width));
}

// Signed bytes come through GDAL's Byte type as 0 to 255: 128 to 255 are
// the negative values.
void BandReader::to_signed_bytes(GDALDataType type, void *cells, std::size_t count) {
  if (type == GDT_Int32)
    for (std::int32_t &cell : std::span(static_cast<std::int32_t *>(cells), count)) cell = cell > 127 ? cell - 256 : cell;
  else if (type == GDT_Float64)
    for (double &cell : std::span(static_cast<double *>(cells), count)) cell = signed_byte(cell);
}

// The block's protection is burnt or read while its elevations are
// converted, in one pass of the pool: one of the run's threads protects,
// the others convert. The protection is left alone once a refusal has
// already stopped the writing.
void BandReader::convert_while_protecting(BandWork &work, SmoothTally &tally) {
  const std::size_t held = work.held_cells();
  const bool direct = direct_cells() != Direct::none;
  if (r_.path == CellPath::floating)
    work.planes<float>().dem.resize(held);
  else
    work.planes<std::int32_t>().dem.resize(held);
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
        count_share(share, shares, work, tallies[share], infinities[share]);
      else if (share < shares && r_.path == CellPath::floating)
        convert_float_share(share, shares, work, tallies[share], infinities[share]);
      else if (share < shares)
        convert_share(share, shares, work, tallies[share]);
      else
        protection_.read(work, protection);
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

// Share `share` of the held cells, converted as import converts them.
void BandReader::convert_share(int share, int shares, BandWork &work, CellTally &tally) const {
  std::int32_t *cells = work.planes<std::int32_t>().dem.data();
  for_share_cells(work.band.held_first, work.held_cells(), work.width(), share, shares,
                  [&](int line, std::size_t at, std::size_t count) {
                    for_own_pieces(work, line, at, count, [&](std::size_t from, std::size_t cells_count, bool own) {
                      convert_cells(r_.rule, values_.data() + from, valid_.data() + from, cells_count, cells + from,
                                    own ? &tally : nullptr);
                    });
                  });
}

// The cells read as they are, counted: their own cells, nodata and
// infinities.
void BandReader::count_share(int share, int shares, const BandWork &work, CellTally &tally,
                             long long &infinite) const {
  const bool floats = r_.path == CellPath::floating;
  for_share_cells(work.band.held_first, work.held_cells(), work.width(), share, shares,
                  [&](int line, std::size_t at, std::size_t count) {
                    for_own_pieces(work, line, at, count, [&](std::size_t from, std::size_t cells, bool own) {
                      if (!own) return;
                      const auto first = valid_.begin() + static_cast<std::ptrdiff_t>(from);
                      CellTally counted;
                      counted.cells = static_cast<long long>(cells);
                      counted.missing =
                          std::count(first, first + static_cast<std::ptrdiff_t>(cells), std::uint8_t{0});
                      tally.add(counted);
                      if (!floats) return;
                      const float *dem = work.planes<float>().dem.data();
                      for (std::size_t k = from; k < from + cells; ++k) infinite += std::isinf(dem[k]) ? 1 : 0;
                    });
                  });
}

// A float DEM's held cells as float32 (nearest), counted like the others:
// its nodata cells keep whatever they hold, the windows leave them out.
void BandReader::convert_float_share(int share, int shares, BandWork &work, CellTally &tally,
                                     long long &infinite) const {
  constexpr double widest = std::numeric_limits<float>::max();
  float *dem = work.planes<float>().dem.data();
  for_share_cells(work.band.held_first, work.held_cells(), work.width(), share, shares,
                  [&](int line, std::size_t at, std::size_t count) {
                    for_own_pieces(work, line, at, count, [&](std::size_t from, std::size_t cells, bool own) {
                      long long missing = 0;
                      long long infinities = 0;
                      for (std::size_t k = from; k < from + cells; ++k) {
                        const double value = values_[k];
                        if (valid_[k] == 0) {
                          ++missing;
                          infinities += std::isinf(value) ? 1 : 0;
                        } else if (value > widest || value < -widest) {
                          throw GeoError(r_.options.dem + " has elevations beyond the range of 32-bit floats");
                        }
                        dem[k] = static_cast<float>(value);
                      }
                      if (!own) return;
                      infinite += infinities;
                      CellTally counted;
                      counted.cells = static_cast<long long>(cells);
                      counted.missing = missing;
                      tally.add(counted);
                    });
                  });
}
