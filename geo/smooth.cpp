#include "smooth.h"

#include <cpl_string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "atomic_output.h"
#include "band_plan.h"
#include "band_queue.h"
#include "engine.h"
#include "estimator.h"
#include "export.h"
#include "line_bands.h"
#include "river_bands.h"
#include "site.h"

SmoothingRequest::SmoothingRequest() = default;
SmoothingRequest::~SmoothingRequest() = default;
SmoothingRequest::SmoothingRequest(SmoothingRequest &&) noexcept = default;

void SmoothTally::add(const SmoothTally &other) {
  cells.add(other.cells);
  river_cells += other.river_cells;
  low = std::min(low, other.low);
  high = std::max(high, other.high);
}

int band_lines_from_environment() {
  const char *lines = std::getenv("DORVELUNE_GEO_BAND_LINES");
  return lines == nullptr ? 0 : std::max(0, std::atoi(lines));
}

namespace {

std::string size_text(int lines, int columns) {
  return std::to_string(lines) + " lines x " + std::to_string(columns) + " columns";
}

void check_options(const SmoothOptions &o) {
  if (o.n < 2 || o.n > max_window_size)
    throw GeoError("the window size -n is 2 to " + std::to_string(max_window_size) + ", not " + std::to_string(o.n));
  if (o.bits != 16 && o.bits != 32) throw GeoError("--bits is 16 or 32");
  if (!std::isfinite(o.scale) || o.scale <= 0) throw GeoError("--scale must be a positive number");
  if (!o.rivers.empty() && !o.mask.empty()) throw GeoError("--rivers and --mask exclude each other");
  if (!std::isfinite(o.buffer) || o.buffer < 0) throw GeoError("--buffer is a distance of 0 or more metres");
  if (o.threads < 0) throw GeoError("--threads is 0 (every core) or more");
  if (o.nodata_value && !std::isfinite(*o.nodata_value)) throw GeoError("--nodata-value must be a number");
  for (const std::string &option : o.creation)
    if (option.find('=') == std::string::npos || option.front() == '=')
      throw GeoError("--co takes NAME=VALUE, not " + option);
}

// A mask raster is taken only on exactly the DEM's grid.
void check_mask_grid(GDALDataset &dem, GDALDataset &mask, const SmoothOptions &o) {
  if (mask.GetRasterXSize() != dem.GetRasterXSize() || mask.GetRasterYSize() != dem.GetRasterYSize())
    throw GeoError(o.mask + " has " + size_text(mask.GetRasterYSize(), mask.GetRasterXSize()) + ", " + o.dem + " " +
                   size_text(dem.GetRasterYSize(), dem.GetRasterXSize()) + ": the mask must lie on the DEM's grid");
  double a[6], b[6];
  dem.GetGeoTransform(a);
  if (mask.GetGeoTransform(b) != CE_None) throw GeoError(o.mask + " has no geotransform, so it lies on no grid");
  const double tolerance = 1e-6 * std::max(std::fabs(a[1]), std::fabs(a[5]));
  for (int k = 0; k < 6; ++k)
    if (std::fabs(a[k] - b[k]) > tolerance) throw GeoError(o.mask + " lies on another grid than " + o.dem);
  const OGRSpatialReference *dem_srs = dem.GetSpatialRef();
  const OGRSpatialReference *mask_srs = mask.GetSpatialRef();
  if (dem_srs != nullptr && mask_srs != nullptr && !dem_srs->IsSame(mask_srs))
    throw GeoError(o.mask + " is in another coordinate system than " + o.dem);
}

void add_files(std::vector<std::string> &inputs, const std::vector<std::string> &files) {
  inputs.insert(inputs.end(), files.begin(), files.end());
}

// One band on its way through the stages.
struct BandWork {
  Band band{};
  std::vector<std::int32_t> dem;      // held lines
  std::vector<std::uint8_t> protect;  // result lines: 1 keeps the DEM value
  std::vector<std::uint8_t> nodata;   // result lines: 1 is written as nodata
  std::vector<std::int32_t> result;   // result lines
  std::vector<std::uint8_t> cells;    // the result in the output's cell type
  bool refused = false;               // a cell up to this band is refused: nothing more is written
};

// The reader's stage: the band's DEM lines converted as import converts
// them, and its mask, burnt or read.
class BandReader {
 public:
  explicit BandReader(SmoothingRequest &request)
      : r_(request),
        band_(*request.dem->GetRasterBand(1)),
        all_valid_((band_.GetMaskFlags() & GMF_ALL_VALID) != 0) {}

  // Fills `work` (a spare one, its buffers kept) with the band.
  void read(const Band &band, BandWork *work, SmoothTally &tally) {
    work->band = band;
    const std::size_t columns = static_cast<std::size_t>(r_.columns);
    const std::size_t held = static_cast<std::size_t>(band.held()) * columns;
    const std::size_t cells = static_cast<std::size_t>(band.lines()) * columns;
    read_lines(band_, band.held_first, band.held(), GDT_Float64, elevations_, held * sizeof(double));
    if (all_valid_)
      valid_.assign(held, 255);
    else
      read_lines(*band_.GetMaskBand(), band.held_first, band.held(), GDT_Byte, valid_, held);
    const std::size_t own = static_cast<std::size_t>(band.first - band.held_first) * columns;
    if (r_.has_nodata) {
      work->nodata.resize(cells);
      for (std::size_t k = 0; k < cells; ++k) work->nodata[k] = valid_[own + k] == 0;
    }
    const double *elevations = elevations_.data();
    for (std::size_t k = 0; k < held; ++k)
      if (std::isnan(elevations[k])) valid_[k] = 0;

    // The band's mask is burnt or read while its elevations are converted,
    // unless a refusal has already stopped the writing.
    SmoothTally protection;
    std::exception_ptr protection_failed;
    std::thread protecting;
    struct Joined {
      std::thread &thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } joined{protecting};
    if (!refuses(r_.rule, tally.cells))
      protecting = std::thread([&] {
        try {
          read_protection(*work, protection);
        } catch (...) {
          protection_failed = std::current_exception();
        }
      });
    convert(band, elevations, work->dem, tally.cells);
    if (protecting.joinable()) protecting.join();
    if (protection_failed) std::rethrow_exception(protection_failed);
    tally.river_cells += protection.river_cells;
    work->refused = refuses(r_.rule, tally.cells);
  }

 private:
  template <typename Buffer>
  void read_lines(GDALRasterBand &band, int first, int count, GDALDataType type, Buffer &buffer, std::size_t bytes) {
    buffer.resize(bytes / sizeof(buffer[0]));
    CPLErrorReset();
    if (band.RasterIO(GF_Read, 0, first, r_.columns, count, buffer.data(), r_.columns, count, type, 0, 0, nullptr) !=
            CE_None ||
        CPLGetLastErrorType() >= CE_Failure)
      throw GeoError("cannot read " + std::string(band.GetDataset()->GetDescription()) + gdal_reason());
  }

  // The held lines converted on every core; each cell is counted by the
  // band whose result lines hold it.
  void convert(const Band &band, const double *elevations, std::vector<std::int32_t> &dem, CellTally &tally) const {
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

  void read_protection(BandWork &work, SmoothTally &tally) {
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

  SmoothingRequest &r_;
  GDALRasterBand &band_;
  const bool all_valid_;
  std::vector<double> elevations_;
  std::vector<std::uint8_t> valid_;
  std::vector<double> mask_;
};

// The smoothing stage: the program's engine on the band, on every core.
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
  // The program writes a 16-bit result as the low 16 bits of each cell.
  if (r.options.bits == 16)
    for (std::int32_t &cell : work.result) cell = static_cast<std::uint16_t>(cell);
  const auto [low, high] = std::minmax_element(work.result.begin(), work.result.end());
  tally.low = std::min(tally.low, *low);
  tally.high = std::max(tally.high, *high);
}

// The result in the output's units and cell type, as export makes it,
// nodata where the DEM was nodata; done by the smoothing stage, so that the
// writer's thread is left to GDAL's encoding.
class BandConverter {
 public:
  explicit BandConverter(const SmoothingRequest &request) : r_(request) {}

  void convert(BandWork &work) {
    const std::size_t columns = static_cast<std::size_t>(r_.columns);
    const int size = GDALGetDataTypeSizeBytes(r_.output_type);
    work.cells.resize(static_cast<std::size_t>(work.band.lines()) * columns * size);
    line_.resize(columns);
    const double scale = r_.rule.scale;
    for (int i = 0; i < work.band.lines(); ++i) {
      const std::size_t at = i * columns;
      for (std::size_t j = 0; j < columns; ++j)
        line_[j] = r_.has_nodata && work.nodata[at + j] ? r_.nodata : work.result[at + j] / scale;
      GDALCopyWords64(line_.data(), GDT_Float64, sizeof(double), work.cells.data() + at * size, r_.output_type, size,
                      static_cast<GPtrDiff_t>(columns));
    }
  }

  static OutputBand output_of(const SmoothingRequest &r, const BandWork &work) {
    return {work.band.first, work.band.lines(), r.columns, r.output_type, work.cells.data()};
  }

 private:
  const SmoothingRequest &r_;
  std::vector<double> line_;
};

// The first failure of any stage; it closes both queues so that every
// stage stops.
class Failure {
 public:
  template <typename Queue>
  void set(std::exception_ptr error, Queue &a, Queue &b) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = error;
    }
    a.close(true);
    b.close(true);
  }
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace

SmoothingRequest prepare_smoothing(const SmoothOptions &o) {
  check_options(o);
  SmoothingRequest r;
  r.options = o;
  r.rule.dem = o.dem;
  r.rule.bits = o.bits;
  r.rule.scale = o.scale;
  r.rule.nodata_value = o.nodata_value;
  r.rule.clamp = o.clamp;
  r.rule.can_fill = false;

  r.dem = open_raster(o.dem);
  r.lines = r.dem->GetRasterYSize();
  r.columns = r.dem->GetRasterXSize();
  double geotransform[6];
  if (r.dem->GetGeoTransform(geotransform) != CE_None) throw GeoError(o.dem + " has no geotransform");
  if (o.n + 1 > r.lines || o.n + 1 > r.columns)
    throw GeoError("a window of size " + std::to_string(o.n) + " needs " + std::to_string(o.n + 1) +
                   " lines and columns, and " + o.dem + " has " + size_text(r.lines, r.columns));
  if (r.dem->GetRasterCount() > 1)
    std::fprintf(stderr, "dorvelune-geo: %s has %d bands; the first is the DEM\n", o.dem.c_str(),
                 r.dem->GetRasterCount());
  GDALRasterBand &band = *r.dem->GetRasterBand(1);
  r.reference_type = band.GetRasterDataType();
  int has_nodata = FALSE;
  r.nodata = band.GetNoDataValue(&has_nodata);
  r.has_nodata = has_nodata != FALSE;
  r.inputs = files_of(*r.dem);

  if (!o.rivers.empty()) {
    MaskOptions rivers;
    rivers.dem = o.dem;
    rivers.rivers = o.rivers;
    rivers.layer = o.layer;
    rivers.buffer = o.buffer;
    rivers.all_touched = o.all_touched;
    r.rivers = std::make_unique<RiverBands>(*r.dem, rivers);
    add_files(r.inputs, r.rivers->files());
    if (!r.rivers->cross_the_grid())
      throw GeoError("no feature of " + o.rivers + " crosses the grid of " + o.dem + "; nothing was written");
  } else if (!o.mask.empty()) {
    r.mask = open_raster(o.mask);
    check_mask_grid(*r.dem, *r.mask, o);
    add_files(r.inputs, files_of(*r.mask));
  }
  refuse_overwrite({o.out}, r.inputs);

  // Export's cell type: the DEM's own, which holds every result unless a
  // replacement for nodata does not fit it (or it fits no 32-bit integer):
  // then it depends on the result's extremes, known after a first pass.
  r.output_type = output_type(r.reference_type, o.scale, 0, 0);
  r.needs_extremes = r.output_type == GDT_Int32 && r.reference_type != GDT_Int32;
  if (o.nodata_value && r.output_type == r.reference_type) {
    const double cell = cell_of(r.rule, *o.nodata_value);
    r.needs_extremes = output_type(r.reference_type, o.scale, cell, cell) != r.reference_type;
  }
  r.band_height = band_height(r.columns, r.lines, o.band_lines > 0 ? o.band_lines : band_lines_from_environment());
  return r;
}

SmoothTally smooth_lines(SmoothingRequest &r, int first, int end, const BandSink &sink, GDALProgressFunc progress,
                         void *progress_arg) {
  if (first < 0 || end > r.lines || end < first) throw GeoError("no such lines: " + std::to_string(first) + " to " +
                                                                std::to_string(end));
  const std::vector<Band> bands = plan_bands(first, end, r.band_height, r.options.n, r.lines);
  using Queue = BandQueue<std::unique_ptr<BandWork>>;
  Queue to_smooth(1), to_write(1);
  Failure failure;
  SmoothTally read_tally, smooth_tally;

  // Finished bands come back to the reader with their buffers: a few bands
  // are ever allocated, whatever the lines.
  BandQueue<std::unique_ptr<BandWork>> spare(bands.size());

  std::thread reader([&] {
    try {
      BandReader reading(r);
      for (const Band &band : bands) {
        std::unique_ptr<BandWork> work;
        if (!spare.try_pop(work)) work = std::make_unique<BandWork>();
        reading.read(band, work.get(), read_tally);
        if (!to_smooth.push(std::move(work))) break;
      }
    } catch (...) {
      failure.set(std::current_exception(), to_smooth, to_write);
    }
    to_smooth.close();
  });
  std::thread writer([&] {
    try {
      std::unique_ptr<BandWork> work;
      while (to_write.pop(work)) {
        if (!work->refused) sink(BandConverter::output_of(r, *work));
        const double done = static_cast<double>(work->band.end - first) / std::max(1, end - first);
        spare.push(std::move(work));
        if (progress != nullptr && !progress(done, "", progress_arg))
          throw GeoError("cancelled; " + r.options.out + " was not written");
      }
    } catch (...) {
      failure.set(std::current_exception(), to_smooth, to_write);
    }
  });
  try {
    BandConverter converting(r);
    std::unique_ptr<BandWork> work;
    while (to_smooth.pop(work)) {
      if (!work->refused) {
        smooth_band(r, *work, smooth_tally);
        converting.convert(*work);
      }
      if (!to_write.push(std::move(work))) break;
    }
  } catch (...) {
    failure.set(std::current_exception(), to_smooth, to_write);
  }
  to_write.close();
  reader.join();
  writer.join();
  failure.rethrow();
  read_tally.add(smooth_tally);
  return read_tally;
}

void refuse(const SmoothingRequest &r, const SmoothTally &tally) {
  refuse_missing(r.rule, tally.cells);
  refuse_outside(r.rule, tally.cells);
  if (r.rivers && tally.river_cells == 0)
    throw GeoError("no feature of " + r.options.rivers + " crosses the grid of " + r.options.dem +
                   "; nothing was written");
}

void settle_output_type(SmoothingRequest &r, const SmoothTally &tally) {
  r.output_type = output_type(r.reference_type, r.options.scale, tally.low, tally.high);
  warn_wider_cells(r.reference_type, r.output_type, tally.low, tally.high, r.options.dem);
  r.needs_extremes = false;
}

std::vector<std::string> output_options(const SmoothingRequest &r) {
  CPLStringList options;
  for (const std::string &option : creation_options(r.output_type)) options.AddString(option.c_str());
  options.SetNameValue("NUM_THREADS", r.options.threads > 0 ? std::to_string(r.options.threads).c_str() : "ALL_CPUS");
  for (const std::string &option : r.options.creation) {
    const std::size_t equals = option.find('=');
    options.SetNameValue(option.substr(0, equals).c_str(), option.substr(equals + 1).c_str());
  }
  std::vector<std::string> all;
  for (int k = 0; k < options.size(); ++k) all.emplace_back(options[k]);
  return all;
}

namespace {

// GDAL's block cache holds a few lines of tiles of the DEM and of the
// output, never a share of the machine's memory: it must not grow with the
// lines. A GDAL_CACHEMAX given by the user stands.
void bound_block_cache(const SmoothingRequest &r) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  GDALRasterBand &band = *r.dem->GetRasterBand(1);
  int block_columns = 0, block_lines = 0;
  band.GetBlockSize(&block_columns, &block_lines);
  const long long columns = r.columns;
  const long long input = static_cast<long long>(std::max(1, block_lines)) * columns *
                          GDALGetDataTypeSizeBytes(band.GetRasterDataType());
  // A band's held lines span at most two lines of the DEM's tiles; the
  // output's line of tiles being filled, and the one being compressed.
  const long long output = 256 * columns * std::max(2, GDALGetDataTypeSizeBytes(r.output_type));
  GDALSetCacheMax64(std::clamp(2 * (input + output) + (16LL << 20), 32LL << 20, 256LL << 20));
}

// Decoding on every core as well, unless the user said otherwise.
void decode_on_every_core(const SmoothingRequest &r) {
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
      : band_(*file.GetRasterBand(1)), shown_as_(shown_as), lines_(file.GetRasterYSize()) {
    band_.GetBlockSize(&block_columns_, &block_lines_);
    missing_.resize(static_cast<std::size_t>((lines_ + block_lines_ - 1) / block_lines_));
    for (std::size_t row = 0; row < missing_.size(); ++row)
      missing_[row] = std::min(block_lines_, lines_ - static_cast<int>(row) * block_lines_);
  }

  void operator()(const OutputBand &out) {
    CPLErrorReset();
    if (band_.RasterIO(GF_Write, 0, out.first_line, out.columns, out.lines, const_cast<void *>(out.cells),
                       out.columns, out.lines, out.type, 0, 0, nullptr) != CE_None)
      fail();
    const int across = (out.columns + block_columns_ - 1) / block_columns_;
    const int end = out.first_line + out.lines;
    for (int row = out.first_line / block_lines_; row * block_lines_ < end; ++row) {
      const int overlap = std::min(end, (row + 1) * block_lines_) - std::max(out.first_line, row * block_lines_);
      if ((missing_[static_cast<std::size_t>(row)] -= overlap) > 0) continue;
      for (int x = 0; x < across; ++x)
        if (band_.FlushBlock(x, row) != CE_None) fail();
    }
  }

 private:
  [[noreturn]] void fail() { throw GeoError("cannot write " + shown_as_ + gdal_reason()); }

  GDALRasterBand &band_;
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

}  // namespace

void tune_gdal(const SmoothingRequest &r) {
  bound_block_cache(r);
  decode_on_every_core(r);
}

struct SmoothOutput::Parts {
  AtomicOutput output;  // declared first, so the file is closed before it is removed
  Dataset file;
  GeoTiffSink sink;
  explicit Parts(const SmoothingRequest &r)
      : output(r.options.out), file(create_geotiff(r, output.temporary(), r.options.out)), sink(*file, r.options.out) {}
};

SmoothOutput::SmoothOutput(const SmoothingRequest &r) : parts_(std::make_unique<Parts>(r)) {}
SmoothOutput::~SmoothOutput() = default;
void SmoothOutput::write(const OutputBand &band) { parts_->sink(band); }

void SmoothOutput::commit() {
  close_written(parts_->file, parts_->output.path());
  parts_->output.commit();
}

SmoothReport smooth_report(const SmoothingRequest &r, const SmoothTally &tally) {
  SmoothReport report;
  report.type = r.output_type;
  report.lines = r.lines;
  report.columns = r.columns;
  report.nodata = tally.cells.missing;
  report.clamped = tally.cells.outside;
  report.river_cells = tally.river_cells;
  return report;
}

SmoothReport smooth_dem(const SmoothOptions &options, GDALProgressFunc progress, void *progress_arg) {
  SmoothingRequest r = prepare_smoothing(options);
  tune_gdal(r);
  double share = 0;  // of the progress taken by a first pass
  if (r.needs_extremes) {
    share = 0.5;
    void *scaled = GDALCreateScaledProgress(0, share, progress, progress_arg);
    SmoothTally first;
    try {
      first = smooth_lines(r, 0, r.lines, [](const OutputBand &) {}, progress ? GDALScaledProgress : nullptr, scaled);
    } catch (...) {
      GDALDestroyScaledProgress(scaled);
      throw;
    }
    GDALDestroyScaledProgress(scaled);
    refuse(r, first);
    settle_output_type(r, first);
  }

  SmoothOutput output(r);
  void *scaled = GDALCreateScaledProgress(share, 1, progress, progress_arg);
  SmoothTally tally;
  try {
    tally = smooth_lines(
        r, 0, r.lines, [&output](const OutputBand &band) { output.write(band); }, progress ? GDALScaledProgress : nullptr,
        scaled);
  } catch (...) {
    GDALDestroyScaledProgress(scaled);
    throw;
  }
  GDALDestroyScaledProgress(scaled);
  refuse(r, tally);
  output.commit();
  return smooth_report(r, tally);
}
