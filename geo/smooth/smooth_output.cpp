#include "smooth_output.h"

#include <cpl_string.h>

#include <algorithm>
#include <cstdlib>

#include "common/atomic_output.h"
#include "common/machine_limits.h"
#include "common/output_cells.h"
#include "output_statistics.h"

std::vector<std::string> output_options(const SmoothingRequest &r) {
  CPLStringList options;
  for (const std::string &option : creation_options(r.output_type)) options.AddString(option.c_str());
  options.SetNameValue("NUM_THREADS", r.options.threads > 0 ? std::to_string(r.options.threads).c_str() : "ALL_CPUS");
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

// GDAL's block cache holds a few lines of tiles of the DEM and of the
// output, never a share of the machine's memory: it must not grow with the
// lines. A GDAL_CACHEMAX given by the user stands.
void bound_block_cache(const SmoothingRequest &r) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  GDALRasterBand &elevations = *r.dem->GetRasterBand(1);
  int block_columns = 0, block_lines = 0;
  elevations.GetBlockSize(&block_columns, &block_lines);
  const long long columns = r.columns;
  const long long input = static_cast<long long>(std::max(1, block_lines)) * columns *
                          GDALGetDataTypeSizeBytes(elevations.GetRasterDataType());
  // A band's held lines span at most two lines of the DEM's tiles; the
  // output's line of tiles being filled, and the one being compressed.
  const long long output = 256 * columns * std::max(2, GDALGetDataTypeSizeBytes(r.output_type));
  GDALSetCacheMax64(std::clamp(2 * (input + output) + (16LL << 20), 32LL << 20, 256LL << 20));
}

// Decoding on every core as well, unless the user said otherwise.
void decode_on_every_core(const SmoothingRequest &r) {
  if (address_space_limited()) {
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    return;
  }
  if (CPLGetConfigOption("GDAL_NUM_THREADS", nullptr) != nullptr) return;
  const std::string threads = r.options.threads > 0 ? std::to_string(r.options.threads) : "ALL_CPUS";
  CPLSetConfigOption("GDAL_NUM_THREADS", threads.c_str());
}

}  // namespace

Dataset create_smooth_geotiff(const SmoothingRequest &r, const std::string &path, const std::string &shown_as,
                              const std::vector<std::string> &extra, int lines) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw GeoError("this GDAL has no GTiff driver");
  CPLStringList options;
  for (const std::string &option : output_options(r)) options.AddString(option.c_str());
  for (const std::string &option : extra) {
    const std::size_t equals = option.find('=');
    options.SetNameValue(option.substr(0, equals).c_str(), option.substr(equals + 1).c_str());
  }
  CPLErrorReset();
  Dataset file(driver->Create(path.c_str(), r.columns, lines > 0 ? lines : r.lines, 1, r.output_type, options.List()));
  if (!file) throw GeoError("cannot write " + shown_as + gdal_reason());
  copy_georeferencing(*r.dem, *file);
  if (r.has_nodata) file->GetRasterBand(1)->SetNoDataValue(r.nodata);
  if (const char *area = r.dem->GetMetadataItem(GDALMD_AREA_OR_POINT)) file->SetMetadataItem(GDALMD_AREA_OR_POINT, area);
  return file;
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
    missing_.resize(static_cast<std::size_t>((lines_ + block_lines_ - 1) / block_lines_));
    for (std::size_t row = 0; row < missing_.size(); ++row)
      missing_[row] = std::min(block_lines_, lines_ - static_cast<int>(row) * block_lines_);
  }

  void operator()(const OutputBand &out) {
    CPLErrorReset();
    if (elevations_.RasterIO(GF_Write, 0, out.first_line, out.columns, out.lines, const_cast<void *>(out.cells),
                       out.columns, out.lines, out.type, 0, 0, nullptr) != CE_None)
      fail();
    const int across = (out.columns + block_columns_ - 1) / block_columns_;
    const int end = out.first_line + out.lines;
    for (int row = out.first_line / block_lines_; row * block_lines_ < end; ++row) {
      const int overlap = std::min(end, (row + 1) * block_lines_) - std::max(out.first_line, row * block_lines_);
      if ((missing_[static_cast<std::size_t>(row)] -= overlap) > 0) continue;
      for (int x = 0; x < across; ++x)
        if (elevations_.FlushBlock(x, row) != CE_None) fail();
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
// threads it may start, the engine's and the three stages' cannot all run.
void check_gdal_threads(const SmoothingRequest &r) {
  CPLStringList options;
  for (const std::string &option : output_options(r)) options.AddString(option.c_str());
  const int compression = thread_count(options.FetchNameValue("NUM_THREADS"));
  const int decoding = thread_count(CPLGetConfigOption("GDAL_NUM_THREADS", nullptr));
  const int engine = r.options.threads > 0 ? r.options.threads : CPLGetNumCPUs();
  check_threads(std::max({compression, decoding, engine}) + 3);
  // GDAL starts its pool on first use, when the bands may have taken the
  // memory its threads need: it is started here, at once and whole.
  const int pool = std::max(compression, decoding);
  if (pool > 1 && GDALGetGlobalThreadPool(pool) == nullptr)
    throw GeoError("cannot start the threads: GDAL could not start " + std::to_string(pool));
}

}  // namespace

void tune_gdal(const SmoothingRequest &r) {
  bound_block_cache(r);
  decode_on_every_core(r);
  check_gdal_threads(r);
}

struct SmoothOutput::Parts {
  AtomicOutput output;  // declared first, so the file is closed before it is removed
  Dataset file;
  GeoTiffSink sink;
  OutputStatistics statistics;
  explicit Parts(const SmoothingRequest &r)
      : output(r.options.out, r.failures),
        file(create_smooth_geotiff(r, output.temporary(), r.options.out)),
        sink(*file, r.options.out),
        statistics(r) {}
};

// Checked again: the ranks' writer compresses on more threads than it decodes.
SmoothOutput::SmoothOutput(const SmoothingRequest &r) {
  check_gdal_threads(r);
  parts_ = std::make_unique<Parts>(r);
}
SmoothOutput::~SmoothOutput() = default;
void SmoothOutput::write(const OutputBand &band) {
  parts_->sink(band);
  parts_->statistics.add(band);
}

void SmoothOutput::commit() {
  parts_->statistics.write_into(*parts_->file->GetRasterBand(1));
  close_written(parts_->file, parts_->output.path());
  parts_->output.commit();
}
