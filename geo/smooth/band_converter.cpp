/*
 * Turns a block's smoothed cells, stored over its held columns, into packed lines of its own
 * columns in the output type. Each share of lines is converted in one of three ways: signed bytes
 * by hand, a straight GDAL copy, or a line of doubles where cells are scaled or keep their
 * original values. The first two overwrite nodata cells afterwards, the third places them in the
 * line. The line sums carry over between calls, so one converter must see a band's blocks in
 * column order.
 */
#include "band_converter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/dem_type.h"
#include "common/output_cells.h"
#include "output_statistics.h"
#include "pool.h"
#include "stage_shares.h"

namespace {

// A signed byte as GDAL's Byte type stores it.
std::uint8_t signed_byte_cell(int value) {
  // Clamping comes before the cast, so 200 is stored as 127 instead of wrapping to -56; -5 is
  // stored as the byte 251.
  return static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(value, -128, 127)));
}

}  // namespace

// The block's lines converted and summed, in shares of lines on the pool.
void BandConverter::convert(BandWork &work) {
  const int lines = work.band.lines();
  const std::size_t columns = static_cast<std::size_t>(work.block.count());
  work.output_bytes.resize(static_cast<std::size_t>(lines) * columns *
                           static_cast<std::size_t>(GDALGetDataTypeSizeBytes(r_.output_type)));
  // Only a band's first block resets the sums; later blocks add to them.
  if (work.block.first == 0) running_.assign(static_cast<std::size_t>(lines), LineSums{});
  const long long cells = static_cast<long long>(lines) * work.block.count();
  // A small block gets one share, and there are never more shares than lines. The band needs at
  // least one line, since clamp's upper bound may not fall below 1.
  const int shares = static_cast<int>(
      std::clamp<long long>(cells / least_cells_a_share, 1, std::min(lines, run_threads(r_.options))));
  line_buffers_.resize(static_cast<std::size_t>(shares));
  // Holds a raw pointer into output_bytes, so it is made after the resize above, and the buffer
  // must keep its size while the shares run.
  const OutputBand converted = output_of(r_, work);
  default_pool().for_line_shares(lines, shares, [&](int share, int first, int end) {
    convert_lines(work, first, end, line_buffers_[static_cast<std::size_t>(share)]);
    // The sums read the converted cells, so a share converts its lines first.
    add_to_line_sums(r_, converted, first, end, running_.data());
  });
  // With 1000 columns in blocks of 256, those ending at 256, 512 and 768 carry no sums; the one
  // ending at 1000 does.
  if (work.block.end == r_.columns)
    work.sums = running_;
  else
    work.sums.clear();
}

template <typename Cell>
void BandConverter::copy_lines(BandWork &work, int first, int end, GDALDataType type) const {
  const std::size_t width = work.width();
  const std::size_t columns = static_cast<std::size_t>(work.block.count());
  const int size = GDALGetDataTypeSizeBytes(r_.output_type);
  const Cell *result = work.planes<Cell>().result.data();
  std::uint8_t *cells = work.output_bytes.data();
  // Without extra held columns the lines lie end to end, and one call copies them all.
  if (columns == width) {
    GDALCopyWords64(result + static_cast<std::size_t>(first) * width, type, sizeof(Cell),
                    cells + static_cast<std::size_t>(first) * columns * size, r_.output_type, size,
                    static_cast<GPtrDiff_t>(static_cast<std::size_t>(end - first) * columns));
    return;
  }
  for (int i = first; i < end; ++i)
    GDALCopyWords64(result + static_cast<std::size_t>(i) * width + work.own_column(), type, sizeof(Cell),
                    cells + static_cast<std::size_t>(i) * columns * size, r_.output_type, size,
                    static_cast<GPtrDiff_t>(columns));
}

void BandConverter::convert_lines(BandWork &work, int first, int end, std::vector<double> &line) const {
  const std::size_t width = work.width();
  const std::size_t own = work.own_column();
  const std::size_t columns = static_cast<std::size_t>(work.block.count());
  const int size = GDALGetDataTypeSizeBytes(r_.output_type);
  const double scale = r_.rule.scale;
  const bool has_holes = !work.holes.empty();
  const bool floating = r_.path == CellPath::floating;
  const bool originals = !work.original.empty();
  // GDAL's conversion to Byte would turn negative values into 0, so these cells bypass it.
  if (r_.signed_bytes) {
    const std::int32_t *result = work.planes<std::int32_t>().result.data();
    for (int i = first; i < end; ++i)
      for (std::size_t j = 0; j < columns; ++j)
        work.output_bytes[static_cast<std::size_t>(i) * columns + j] =
            signed_byte_cell(result[static_cast<std::size_t>(i) * width + own + j]);
    if (has_holes) put_holes(work, first, end, size);
    return;
  }
  if (scale == 1 && !originals) {
    // Cells as they are: GDAL's copy from 32-bit integers (or floats) gives
    // what the copy of their doubles gives (the same clamping, one rounding
    // to a float).
    if (floating)
      copy_lines<float>(work, first, end, GDT_Float32);
    else
      copy_lines<std::int32_t>(work, first, end, GDT_Int32);
    if (has_holes) put_holes(work, first, end, size);
    return;
  }
  line.resize(columns);
  const double hole = nodata_on_output(r_.has_nodata, r_.nodata_value);
  const float *result_float = floating ? work.planes<float>().result.data() : nullptr;
  const std::int32_t *result = floating ? nullptr : work.planes<std::int32_t>().result.data();
  for (int i = first; i < end; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * width + own;
    // The order matters: a nodata cell stays nodata even when protected, and a protected cell
    // keeps its original value undivided. Only integer results are divided: 1234 at scale 10 gives
    // 123.4.
    for (std::size_t j = 0; j < columns; ++j)
      line[j] = has_holes && work.holes[at + j]        ? hole
                : originals && work.protection[at + j] ? work.original[at + j]
                : floating                             ? result_float[at + j]
                                                       : result[at + j] / scale;
    // For an integer output type GDAL rounds and clamps here, so 123.4 becomes 123.
    GDALCopyWords64(line.data(), GDT_Float64, sizeof(double),
                    work.output_bytes.data() + static_cast<std::size_t>(i) * columns * size, r_.output_type, size,
                    static_cast<GPtrDiff_t>(columns));
  }
}

// The nodata value, in the output's cell type, over the nodata cells of
// lines [first, end).
void BandConverter::put_holes(BandWork &work, int first, int end, int size) const {
  const double hole = nodata_on_output(r_.has_nodata, r_.nodata_value);
  // Room for GDAL's widest cell here, a complex number of two doubles.
  unsigned char cell[16];
  GDALCopyWords64(&hole, GDT_Float64, 0, cell, r_.output_type, 0, 1);
  // Replaces the byte GDAL made: a nodata value of -128 would have become 0, and must be stored as
  // 128.
  if (r_.signed_bytes) cell[0] = signed_byte_cell(static_cast<int>(hole));
  const std::size_t bytes = static_cast<std::size_t>(size);
  const std::size_t width = work.width();
  const std::size_t columns = static_cast<std::size_t>(work.block.count());
  for (int i = first; i < end; ++i) {
    // The holes span the held columns while the output has only the block's own, hence the two
    // different offsets.
    const std::uint8_t *holes = work.holes.data() + static_cast<std::size_t>(i) * width + work.own_column();
    std::uint8_t *cells = work.output_bytes.data() + static_cast<std::size_t>(i) * columns * bytes;
    for (std::size_t j = 0; j < columns; ++j)
      if (holes[j]) std::memcpy(cells + j * bytes, cell, bytes);
  }
}
