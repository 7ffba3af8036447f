#include "smooth_output.h"

#include <cpl_string.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <vector>
#include <optional>

#include "common/atomic_output.h"
#include "common/dem_type.h"
#include "common/machine_limits.h"
#include "common/output_cells.h"
#include "cog_writer.h"
#include "output_statistics.h"

std::vector<std::string> output_options(const SmoothingRequest &r) {
  CPLStringList options;
  for (const std::string &option : creation_options(r.output_type)) options.AddString(option.c_str());
  if (r.options.format == OutputFormat::cog) options.SetNameValue("TILED", nullptr);  // always tiled
  options.SetNameValue("NUM_THREADS", std::to_string(run_threads(r.options)).c_str());
  // A COG takes its signed bytes from the staging file it copies.
  if (r.signed_bytes && r.options.format == OutputFormat::gtiff) options.AddString(signed_bytes_option);
  for (const std::string &option : r.options.creation) {
    const std::size_t equals = option.find('=');
    options.SetNameValue(option.substr(0, equals).c_str(), option.substr(equals + 1).c_str());
  }
  if (address_space_limited()) options.SetNameValue("NUM_THREADS", "1");
  std::vector<std::string> all;
  for (int k = 0; k < options.size(); ++k) all.emplace_back(options[k]);
  return all;
}

// GDAL's own pool of threads, shared by its drivers (not in GDAL's public
// headers): null when its threads could not all start.
class CPLWorkerThreadPool;
CPLWorkerThreadPool *GDALGetGlobalThreadPool(int threads);

namespace {

// The bytes of the lines of tiles of `channel` that a run of `lines` lines
// touches at once, at most all the raster's.
long long tile_lines_bytes(GDALRasterBand &channel, long long lines, long long columns) {
  int block_columns = 0, block_lines = 0;
  channel.GetBlockSize(&block_columns, &block_lines);
  block_lines = std::max(1, block_lines);
  const long long raster_rows = (static_cast<long long>(channel.GetYSize()) + block_lines - 1) / block_lines;
  const long long rows = std::min<long long>(raster_rows, (lines + block_lines - 1) / block_lines + 1);
  return rows * block_lines * columns * GDALGetDataTypeSizeBytes(channel.GetRasterDataType());
}

// GDAL's block cache holds the lines of tiles that a band of the DEM (and
// of the mask) touches, and room for the output's line of tiles being
// filled and the next (which the sink holds until each tile is whole):
// every tile is decoded once, whatever the shape of the raster, and
// the cache never grows with the lines. A raster streamed in blocks of
// columns writes its output tile by tile, and its input's lines of tiles
// are held whole only while they are small; beyond, the cache holds the
// tiles of two blocks, the one being read and the last. A GDAL_CACHEMAX
// given by the user stands.
void bound_block_cache(const SmoothingRequest &r) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  const bool blocks = r.block_columns > 0 && r.block_columns < r.columns;
  const long long height = blocks ? r.block_lines : r.band_height;
  const long long columns = r.columns;
  const long long held = height + r.options.n;
  long long bytes = tile_lines_bytes(dem_channel(r), held, columns);
  if (r.mask) bytes += tile_lines_bytes(*r.mask->GetRasterBand(1), height, columns);
  const long long output_width = blocks ? std::min(columns, r.block_columns + 512LL) : columns;
  if (blocks && bytes > (128LL << 20)) {
    const long long block_width = std::min(columns, 2 * (r.block_columns + r.options.n + 512LL));
    bytes = tile_lines_bytes(dem_channel(r), held, block_width);
    if (r.mask) bytes += tile_lines_bytes(*r.mask->GetRasterBand(1), height, block_width);
  }
  const long long output_rows = std::min<long long>(2, (r.lines + 255LL) / 256);
  bytes += output_rows * 256 * output_width * std::max(2, GDALGetDataTypeSizeBytes(r.output_type));
  GDALSetCacheMax64(std::max(bytes + (16LL << 20), 32LL << 20));
}

// A Cloud Optimized GeoTIFF is made by GDAL's COG driver as a copy of a
// whole raster: smooth first writes the plain GeoTIFF, tiled as the COG's
// full resolution is and lightly compressed, since it is read back at once.
std::vector<std::string> staging_options(const SmoothingRequest &r) {
  // Under an address-space limit GDAL's pool is not used, as for OUT itself.
  const int threads = address_space_limited() ? 1 : run_threads(r.options);
  std::vector<std::string> options = {"TILED=YES", "COMPRESS=" + std::string(staging_compression), "ZSTD_LEVEL=1",
                                      "BIGTIFF=IF_SAFER", "NUM_THREADS=" + std::to_string(threads)};
  if (r.signed_bytes) options.emplace_back(signed_bytes_option);
  return options;
}

CPLStringList option_list(const std::vector<std::string> &options) {
  CPLStringList list;
  for (const std::string &option : options) list.AddString(option.c_str());
  return list;
}

}  // namespace

// A GeoTIFF of the request's grid with these creation options, without
// cells: the request's cell type, georeferencing, nodata and pixel-is-area.
Dataset create_geotiff(const SmoothingRequest &r, const std::string &path, const std::string &shown_as,
                       const CPLStringList &options, int lines) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw GeoError("this GDAL has no GTiff driver");
  CPLErrorReset();
  Dataset file(driver->Create(path.c_str(), r.columns, lines > 0 ? lines : r.lines, 1, r.output_type, options.List()));
  if (!file) throw GeoError("cannot write " + shown_as + gdal_reason());
  copy_georeferencing(*r.dem, *file);
  GDALRasterBand &elevations = *file->GetRasterBand(1);
  if (r.has_nodata && !declare_nodata(elevations, r.nodata_value))
    throw GeoError("cannot write " + shown_as + gdal_reason());
  copy_channel_declarations(dem_channel(r), elevations);
  if (const char *area = r.dem->GetMetadataItem(GDALMD_AREA_OR_POINT)) file->SetMetadataItem(GDALMD_AREA_OR_POINT, area);
  return file;
}

Dataset create_smooth_geotiff(const SmoothingRequest &r, const std::string &path, const std::string &shown_as,
                              const std::vector<std::string> &extra, int lines) {
  CPLStringList options = option_list(output_options(r));
  for (const std::string &option : extra) {
    const std::size_t equals = option.find('=');
    options.SetNameValue(option.substr(0, equals).c_str(), option.substr(equals + 1).c_str());
  }
  return create_geotiff(r, path, shown_as, options, lines);
}

namespace {

// Writes each band where it belongs, and hands every tile that the bands
// complete to GDAL's compression at once, so that the cache never holds
// finished tiles and a write error shows on this thread. Bands may come in
// any order, and in blocks of columns, left to right: a line of tiles goes
// to the compression left to right, each tile once it and those on its left
// are complete.
//
// Each tile is written in one piece once all its cells have come, held
// beside the sink until then: GDAL fills what lies beyond the raster's edge
// by how a tile was first written (zeros where one write covers the tile,
// the nodata value where a write covers part of it), so the file is the
// same, byte for byte, whatever the bands and blocks that brought its cells.
class GeoTiffSink {
 public:
  GeoTiffSink(GDALDataset &file, const std::string &shown_as)
      : elevations_(*file.GetRasterBand(1)), shown_as_(shown_as), lines_(file.GetRasterYSize()),
        columns_(file.GetRasterXSize()) {
    elevations_.GetBlockSize(&block_columns_, &block_lines_);
    // In 64 bits: the lines and columns rounded up to whole tiles may pass INT_MAX.
    across_ = static_cast<int>((static_cast<long long>(columns_) + block_columns_ - 1) / block_columns_);
    const int rows = static_cast<int>((static_cast<long long>(lines_) + block_lines_ - 1) / block_lines_);
    missing_.resize(static_cast<std::size_t>(across_) * static_cast<std::size_t>(rows));
    held_.resize(missing_.size());
    flushed_.assign(static_cast<std::size_t>(rows), 0);
    for (int row = 0; row < rows; ++row)
      for (int x = 0; x < across_; ++x) missing_[tile(x, row)] = tile_lines(row) * tile_columns(x);
  }

  void operator()(const OutputBand &out) {
    const std::size_t size = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(out.type));
    const int end = out.first_line + out.lines;
    const int right = out.first_column + out.columns;
    const int first_row = out.first_line / block_lines_;
    for (int row = first_row; static_cast<long long>(row) * block_lines_ < end; ++row)
      for (int x = out.first_column / block_columns_; static_cast<long long>(x) * block_columns_ < right; ++x)
        hold(out, x, row, size);
    // A block's lines of tiles go in order, as whole lines send them: a line
    // of tiles waits for the one above it.
    const bool block = !out.whole_lines();
    for (int row = first_row; static_cast<long long>(row) * block_lines_ < end; ++row) {
      int &x = flushed_[static_cast<std::size_t>(row)];
      for (; x < across_ && missing_[tile(x, row)] <= 0; ++x) write_tile(out.type, x, row, size);
      if (block && x < across_) break;
    }
  }

 private:
  [[noreturn]] void fail() { throw GeoError("cannot write " + shown_as_ + gdal_reason()); }
  std::size_t tile(int x, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(across_) + static_cast<std::size_t>(x);
  }
  // The lines and columns of a tile within the raster.
  int tile_lines(int row) const { return std::min(block_lines_, lines_ - row * block_lines_); }
  int tile_columns(int x) const { return std::min(block_columns_, columns_ - x * block_columns_); }

  // The cells of `out` that fall in tile (x, row), held until it is complete.
  void hold(const OutputBand &out, int x, int row, std::size_t size) {
    const int top = row * block_lines_, left = x * block_columns_;
    const int from_line = std::max(out.first_line, top);
    const int to_line = std::min(out.first_line + out.lines, top + tile_lines(row));
    const int from_column = std::max(out.first_column, left);
    const int to_column = std::min(out.first_column + out.columns, left + tile_columns(x));
    if (from_line >= to_line || from_column >= to_column) return;
    std::vector<std::uint8_t> &held = held_[tile(x, row)];
    const std::size_t tile_stride = static_cast<std::size_t>(tile_columns(x)) * size;
    if (held.empty()) held.resize(tile_stride * static_cast<std::size_t>(tile_lines(row)));
    const std::size_t out_stride = static_cast<std::size_t>(out.columns) * size;
    const std::size_t width = static_cast<std::size_t>(to_column - from_column) * size;
    const auto *cells = static_cast<const std::uint8_t *>(out.cells);
    for (int line = from_line; line < to_line; ++line)
      std::memcpy(held.data() + static_cast<std::size_t>(line - top) * tile_stride +
                      static_cast<std::size_t>(from_column - left) * size,
                  cells + static_cast<std::size_t>(line - out.first_line) * out_stride +
                      static_cast<std::size_t>(from_column - out.first_column) * size,
                  width);
    missing_[tile(x, row)] -= static_cast<long long>(to_line - from_line) * (to_column - from_column);
  }

  // The complete tile in one write, then to the compression.
  void write_tile(GDALDataType type, int x, int row, std::size_t size) {
    std::vector<std::uint8_t> held;
    held.swap(held_[tile(x, row)]);
    const int columns = tile_columns(x), lines = tile_lines(row);
    CPLErrorReset();
    if (elevations_.RasterIO(GF_Write, x * block_columns_, row * block_lines_, columns, lines, held.data(), columns,
                             lines, type, 0, static_cast<GSpacing>(static_cast<std::size_t>(columns) * size),
                             nullptr) != CE_None)
      fail();
    // A failure that reports no error is a tile whose writes went to the
    // file directly (GDAL 3.7 and later), with no cached block to flush.
    CPLErrorReset();
    if (elevations_.FlushBlock(x, row) != CE_None && CPLGetLastErrorType() >= CE_Failure) fail();
  }

  GDALRasterBand &elevations_;
  std::string shown_as_;
  int lines_;
  int columns_;
  int block_columns_ = 1;
  int block_lines_ = 1;
  int across_ = 1;
  std::vector<long long> missing_;               // by tile, its cells not yet come
  std::vector<std::vector<std::uint8_t>> held_;  // by tile, its cells come so far, until it is written
  std::vector<int> flushed_;                     // by line of tiles, the tiles handed to the compression
};

void close_written(Dataset &file, const std::string &shown_as) {
  CPLErrorReset();
  file.reset();
  if (CPLGetLastErrorType() >= CE_Failure) throw GeoError("cannot write " + shown_as + gdal_reason());
}

int thread_count(const char *value) {
  if (value == nullptr) return 1;
  if (EQUAL(value, "ALL_CPUS")) return CPLGetNumCPUs();
  return std::max(1, std::atoi(value));
}

// GDAL's pool of threads waits forever for a compression or a decoding job
// given to a thread it could not start: the run is refused first if the
// threads it may start, the engine's and the stages' cannot all run (the
// reader's and the writer's when the stages overlap, and one more).
void check_gdal_threads(const SmoothingRequest &r) {
  const CPLStringList options = option_list(output_options(r));
  const int compression = thread_count(options.FetchNameValue("NUM_THREADS"));
  const char *asked = CPLGetConfigOption("GDAL_NUM_THREADS", nullptr);
  const int decoding = asked != nullptr ? thread_count(asked) : run_threads(r.options);
  const int engine = run_threads(r.options);
  check_threads(std::max({compression, decoding, engine}) + (stages_overlap(r.options) ? 3 : 1));
  // GDAL starts its pool on first use, when the bands may have taken the
  // memory its threads need: it is started here, at once and whole.
  const int pool = std::max(compression, decoding);
  if (pool > 1 && GDALGetGlobalThreadPool(pool) == nullptr)
    throw GeoError("cannot start the threads: GDAL could not start " + std::to_string(pool));
}

}  // namespace

void tune_gdal(const SmoothingRequest &r) {
  bound_block_cache(r);
  check_gdal_threads(r);
}

// The file the bands are written to: OUT.tif's temporary file itself; for
// a COG, the streaming writer's staged tiles beside it, or, where it cannot
// honour the creation options (or the lines come in any order), a plain
// GeoTIFF in a private directory of its own that GDAL's COG driver copies.
struct SmoothOutput::Parts {
  const SmoothingRequest &r;
  AtomicOutput output;  // declared first, so the file is closed before it is removed
  std::optional<AtomicOutput> staging;
  std::unique_ptr<CogWriter> cog;
  Dataset file;
  std::optional<GeoTiffSink> sink;
  OutputStatistics statistics;
  Parts(const SmoothingRequest &request, bool lines_in_order)
      : r(request), output(r.options.out, r.failures), statistics(r) {
    output.keep_clear_of(r.inputs);
    if (r.options.format == OutputFormat::cog) {
      std::string refused;
      const CogLayout layout = cog_layout(r, refused);
      if (lines_in_order && refused.empty()) {
        cog = std::make_unique<CogWriter>(r, layout, output);
        return;
      }
      staging.emplace(r.options.out, r.failures);
      file = create_geotiff(r, staging->temporary(), r.options.out, option_list(staging_options(r)), 0);
    } else {
      file = create_smooth_geotiff(r, output.temporary(), r.options.out);
    }
    sink.emplace(*file, r.options.out);
  }

  // The COG's levels are made from whole lines: the blocks of a band, left
  // to right, are joined into its lines first.
  void write_cog(const OutputBand &band) {
    if (band.whole_lines()) return cog->write(band);
    const std::size_t size = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(band.type));
    const std::size_t line_bytes = static_cast<std::size_t>(band.line_columns) * size;
    const std::size_t block_bytes = static_cast<std::size_t>(band.columns) * size;
    if (band.first_column == 0) joined.resize(line_bytes * static_cast<std::size_t>(band.lines));
    const auto *from = static_cast<const std::byte *>(band.cells);
    for (std::size_t line = 0; line < static_cast<std::size_t>(band.lines); ++line)
      std::memcpy(joined.data() + line * line_bytes + static_cast<std::size_t>(band.first_column) * size,
                  from + line * block_bytes, block_bytes);
    if (band.first_column + band.columns == band.line_columns)
      cog->write(OutputBand{band.first_line, band.lines, band.line_columns, band.type, joined.data()});
  }
  std::vector<std::byte> joined;
};

namespace {

// The COG copy's progress, passed on; a test may stop the run in the middle.
struct CopyProgress {
  GDALProgressFunc progress;
  void *arg;
  static int CPL_STDCALL report(double fraction, const char *message, void *self) {
    const auto &copy = *static_cast<CopyProgress *>(self);
    if (fraction > 0 && fraction < 1) stop_point("cog-copying");
    return copy.progress == nullptr ? TRUE : copy.progress(fraction, message, copy.arg);
  }
};

}  // namespace

// Checked again: the ranks' writer compresses on more threads than it decodes.
SmoothOutput::SmoothOutput(const SmoothingRequest &r, bool lines_in_order) {
  check_gdal_threads(r);
  parts_ = std::make_unique<Parts>(r, lines_in_order);
}
SmoothOutput::~SmoothOutput() = default;
void SmoothOutput::write(const OutputBand &band) {
  if (parts_->cog)
    parts_->write_cog(band);
  else
    (*parts_->sink)(band);
  parts_->statistics.add(band);
  stop_point("band-written");
}

bool SmoothOutput::copies() const { return parts_->staging.has_value(); }

void SmoothOutput::set_change(const ChangeSums &change) { parts_->statistics.set_change(change); }

void SmoothOutput::commit(GDALProgressFunc progress, void *progress_arg) {
  Parts &p = *parts_;
  if (p.cog) {
    p.cog->finish(p.statistics);
    stop_point("cog-written");
    return p.output.commit();
  }
  p.statistics.write_into(*p.file->GetRasterBand(1));
  close_written(p.file, p.output.path());
  stop_point("written");
  if (p.staging) {
    Dataset whole = open_raster_decoding(p.staging->temporary(), run_threads(p.r.options));
    CopyProgress copy{progress, progress_arg};
    write_copy("COG", *whole, p.output.temporary(), output_options(p.r), CopyProgress::report, p.output.path(), &copy);
    stop_point("cog-written");
  }
  p.output.commit();
}
