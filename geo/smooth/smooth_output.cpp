#include "smooth_output.h"

#include <cpl_string.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/atomic_output.h"
#include "common/dem_type.h"
#include "common/machine_limits.h"
#include "common/output_cells.h"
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

// The bytes of the lines of tiles of `band` that a run of `lines` lines
// touches at once, at most all the raster's.
long long tile_lines_bytes(GDALRasterBand &band, long long lines, long long columns) {
  int block_columns = 0, block_lines = 0;
  band.GetBlockSize(&block_columns, &block_lines);
  block_lines = std::max(1, block_lines);
  const long long raster_rows = (static_cast<long long>(band.GetYSize()) + block_lines - 1) / block_lines;
  const long long rows = std::min<long long>(raster_rows, (lines + block_lines - 1) / block_lines + 1);
  return rows * block_lines * columns * GDALGetDataTypeSizeBytes(band.GetRasterDataType());
}

// GDAL's block cache holds the lines of tiles that a band of the DEM (and
// of the mask) touches, and the output's line of tiles being filled and the
// next: every tile is decoded once, whatever the shape of the raster, and
// the cache never grows with the lines. A GDAL_CACHEMAX given by the user
// stands.
void bound_block_cache(const SmoothingRequest &r) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  const long long columns = r.columns;
  const long long held = static_cast<long long>(r.band_height) + r.options.n;
  long long bytes = tile_lines_bytes(dem_channel(r), held, columns);
  if (r.mask) bytes += tile_lines_bytes(*r.mask->GetRasterBand(1), r.band_height, columns);
  const long long output_rows = std::min<long long>(2, (r.lines + 255LL) / 256);
  bytes += output_rows * 256 * columns * std::max(2, GDALGetDataTypeSizeBytes(r.output_type));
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
  if (r.has_nodata && !declare_nodata(elevations, r.nodata)) throw GeoError("cannot write " + shown_as + gdal_reason());
  copy_band_declarations(dem_channel(r), elevations);
  if (const char *area = r.dem->GetMetadataItem(GDALMD_AREA_OR_POINT)) file->SetMetadataItem(GDALMD_AREA_OR_POINT, area);
  return file;
}

CPLStringList option_list(const std::vector<std::string> &options) {
  CPLStringList list;
  for (const std::string &option : options) list.AddString(option.c_str());
  return list;
}

}  // namespace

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

// Writes each band where it belongs, and hands every line of tiles that a
// band completes to GDAL's compression at once, so that the cache never
// holds finished tiles and a write error shows on this thread. Bands may
// come in any order: a line of tiles is complete when all its lines are.
class GeoTiffSink {
 public:
  GeoTiffSink(GDALDataset &file, const std::string &shown_as)
      : elevations_(*file.GetRasterBand(1)), shown_as_(shown_as), lines_(file.GetRasterYSize()) {
    elevations_.GetBlockSize(&block_columns_, &block_lines_);
    missing_.resize(static_cast<std::size_t>((static_cast<long long>(lines_) + block_lines_ - 1) / block_lines_));
    for (std::size_t row = 0; row < missing_.size(); ++row)
      missing_[row] = std::min(block_lines_, lines_ - static_cast<int>(row) * block_lines_);
  }

  void operator()(const OutputBand &out) {
    CPLErrorReset();
    if (elevations_.RasterIO(GF_Write, 0, out.first_line, out.columns, out.lines, const_cast<void *>(out.cells),
                       out.columns, out.lines, out.type, 0, 0, nullptr) != CE_None)
      fail();
    // In 64 bits: the lines and columns rounded up to whole tiles may pass INT_MAX.
    const int across = static_cast<int>((static_cast<long long>(out.columns) + block_columns_ - 1) / block_columns_);
    const int end = out.first_line + out.lines;
    for (int row = out.first_line / block_lines_; static_cast<long long>(row) * block_lines_ < end; ++row) {
      const int overlap = static_cast<int>(std::min<long long>(end, (row + 1LL) * block_lines_)) -
                          std::max(out.first_line, row * block_lines_);
      if ((missing_[static_cast<std::size_t>(row)] -= overlap) > 0) continue;
      // A failure that reports no error is a band whose writes went to the
      // file directly (GDAL 3.7 and later), with no cached block to flush.
      for (int x = 0; x < across; ++x)
        if (elevations_.FlushBlock(x, row) != CE_None && CPLGetLastErrorType() >= CE_Failure) fail();
    }
  }

 private:
  [[noreturn]] void fail() { throw GeoError("cannot write " + shown_as_ + gdal_reason()); }

  GDALRasterBand &elevations_;
  std::string shown_as_;
  int lines_;
  int block_columns_ = 1;
  int block_lines_ = 1;
  std::vector<int> missing_;  // by line of tiles, its lines not yet written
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

// The file the bands are written to: OUT.tif's temporary file itself, or,
// for a COG, a plain GeoTIFF in a private directory of its own that is
// never committed, only copied.
struct SmoothOutput::Parts {
  const SmoothingRequest &r;
  AtomicOutput output;  // declared first, so the file is closed before it is removed
  std::optional<AtomicOutput> staging;
  Dataset file;
  GeoTiffSink sink;
  OutputStatistics statistics;
  explicit Parts(const SmoothingRequest &request)
      : r(request),
        output(r.options.out, r.failures),
        staging(staged(r)),
        file(staging ? create_geotiff(r, staging->temporary(), r.options.out, option_list(staging_options(r)), 0)
                     : create_smooth_geotiff(r, output.temporary(), r.options.out)),
        sink(*file, r.options.out),
        statistics(r) {
    output.keep_clear_of(r.inputs);
  }

  static std::optional<AtomicOutput> staged(const SmoothingRequest &r) {
    if (r.options.format != OutputFormat::cog) return std::nullopt;
    return std::optional<AtomicOutput>(std::in_place, r.options.out, r.failures);
  }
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
SmoothOutput::SmoothOutput(const SmoothingRequest &r) {
  check_gdal_threads(r);
  parts_ = std::make_unique<Parts>(r);
}
SmoothOutput::~SmoothOutput() = default;
void SmoothOutput::write(const OutputBand &band) {
  parts_->sink(band);
  parts_->statistics.add(band);
  stop_point("band-written");
}

void SmoothOutput::set_change(const ChangeSums &change) { parts_->statistics.set_change(change); }

void SmoothOutput::commit(GDALProgressFunc progress, void *progress_arg) {
  Parts &p = *parts_;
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
