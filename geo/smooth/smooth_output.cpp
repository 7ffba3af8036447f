#include "smooth_output.h"

#include <cpl_string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/atomic_output.h"
#include "common/machine_limits.h"
#include "common/output_cells.h"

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

Dataset create_geotiff(const SmoothingRequest &r, const std::string &path, const std::string &shown_as) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw GeoError("this GDAL has no GTiff driver");
  CPLStringList options;
  for (const std::string &option : output_options(r)) options.AddString(option.c_str());
  CPLErrorReset();
  Dataset file(driver->Create(path.c_str(), r.columns, r.lines, 1, r.output_type, options.List()));
  if (!file) throw GeoError("cannot write " + shown_as + gdal_reason());
  copy_georeferencing(*r.dem, *file);
  if (r.has_nodata) file->GetRasterBand(1)->SetNoDataValue(r.nodata);
  if (const char *area = r.dem->GetMetadataItem(GDALMD_AREA_OR_POINT)) file->SetMetadataItem(GDALMD_AREA_OR_POINT, area);
  return file;
}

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

// The statistics of the output's valid cells, as GDAL's own statistics
// name them. Each line is summed on its own, and the lines are folded in
// their order whatever order the bands come in, so that the same cells give
// the same figures for any band height and any number of ranks.
class OutputStatistics {
 public:
  explicit OutputStatistics(const SmoothingRequest &r)
      : has_nodata_(r.has_nodata),
        nodata_(r.nodata),
        cells_(static_cast<long long>(r.lines) * r.columns),
        values_(static_cast<std::size_t>(r.columns)) {}

  void add(const OutputBand &band) {
    const int size = GDALGetDataTypeSizeBytes(band.type);
    const auto *cells = static_cast<const GByte *>(band.cells);
    for (int i = 0; i < band.lines; ++i) {
      GDALCopyWords64(cells + static_cast<std::size_t>(i) * band.columns * size, band.type, size, values_.data(),
                      GDT_Float64, sizeof(double), band.columns);
      pending_[band.first_line + i] = summed(band.columns);
    }
    for (auto next = pending_.begin(); next != pending_.end() && next->first == next_; next = pending_.erase(next)) {
      fold(next->second);
      ++next_;
    }
  }

  void write_into(GDALRasterBand &band) const {
    if (total_.count == 0) return;
    const long double mean = total_.sum / total_.count;
    const long double variance = std::max(0.0L, total_.squares / total_.count - mean * mean);
    band.SetStatistics(total_.low, total_.high, static_cast<double>(mean), static_cast<double>(std::sqrt(variance)));
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.4g", 100.0 * static_cast<double>(total_.count) / static_cast<double>(cells_));
    band.SetMetadataItem("STATISTICS_VALID_PERCENT", percent);
  }

 private:
  struct Sums {
    long long count = 0;
    long double sum = 0;
    long double squares = 0;
    double low = 0;
    double high = 0;
  };

  Sums summed(int columns) const {
    Sums line;
    for (int j = 0; j < columns; ++j) {
      const double v = values_[static_cast<std::size_t>(j)];
      if (std::isnan(v) || (has_nodata_ && v == nodata_)) continue;
      line.low = line.count == 0 ? v : std::min(line.low, v);
      line.high = line.count == 0 ? v : std::max(line.high, v);
      ++line.count;
      line.sum += v;
      line.squares += static_cast<long double>(v) * v;
    }
    return line;
  }

  void fold(const Sums &line) {
    if (line.count == 0) return;
    total_.low = total_.count == 0 ? line.low : std::min(total_.low, line.low);
    total_.high = total_.count == 0 ? line.high : std::max(total_.high, line.high);
    total_.count += line.count;
    total_.sum += line.sum;
    total_.squares += line.squares;
  }

  bool has_nodata_;
  double nodata_;
  long long cells_;
  std::vector<double> values_;
  std::map<int, Sums> pending_;  // lines come ahead of an earlier one
  int next_ = 0;
  Sums total_;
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
        file(create_geotiff(r, output.temporary(), r.options.out)),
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
