#include "overview_levels.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common/gdal_support.h"
#include "common/machine_limits.h"

std::vector<LevelSize> overview_sizes(int columns, int lines, int tile, int count) {
  std::vector<LevelSize> sizes;
  LevelSize size{columns, lines};
  while (count < 0 ? size.columns > tile || size.lines > tile
                   : static_cast<int>(sizes.size()) < count && (size.columns > 1 || size.lines > 1)) {
    size = {std::max(1, size.columns / 2), std::max(1, size.lines / 2)};
    sizes.push_back(size);
  }
  return sizes;
}

namespace {

// The source lines a level's resampling may still read below the first
// source line of the destination lines it has not finished: more than the
// widest kernel (Lanczos, 3 destination cells either side) at a ratio of 2.
constexpr int kept_below = 64;

// The lines of its chunks GDAL's resampling asks for at a time: the
// destination lines of a block of the level being made.
constexpr int chunk_lines = 64;

// A level's writer runs ahead of the lines its reader has asked for by up
// to this many bytes of lines (from 64 to 256 lines): the next chunk is
// then mostly made when the reader asks for it, and neither waits for the
// other, while a wide raster's lines still take little memory.
constexpr std::size_t ahead_bytes = 8u << 20;

int ahead_lines(LevelSize size, GDALDataType type) {
  const std::size_t line = static_cast<std::size_t>(size.columns) * GDALGetDataTypeSizeBytes(type);
  return static_cast<int>(std::clamp<std::size_t>(ahead_bytes / std::max<std::size_t>(line, 1), 64, 256));
}

// The threads of GDAL's pool that resample each level's chunks at once: up
// to 4 (and the run's threads) for each, from the first overview down, as
// long as their chunks (the source lines as 4-byte cells, twice the chunk's
// lines and the kernel's) fit together in 48 MiB; at least 1. The first
// overview of a 10,000-column raster takes 4 and the next ones 1, of a
// 30,000-column raster every level 1.
std::vector<int> resampling_threads(LevelSize full, const std::vector<LevelSize> &overviews, int threads) {
  std::size_t left = std::size_t{48} << 20;
  std::vector<int> counts;
  LevelSize above = full;
  for (const LevelSize &level : overviews) {
    const std::size_t chunk = static_cast<std::size_t>(above.columns) * 4 * (2 * chunk_lines + 2 * kept_below);
    const std::size_t fitting = left / std::max<std::size_t>(chunk, 1);
    const int count = static_cast<int>(std::clamp<std::size_t>(fitting, 1, static_cast<std::size_t>(std::clamp(threads, 1, 4))));
    left -= std::min(left, chunk * static_cast<std::size_t>(count));
    counts.push_back(count);
    above = level;
  }
  return counts;
}
}  // namespace

LevelLines::LevelLines(LevelSize size, GDALDataType type, bool read, int ahead)
    : size_(size), type_(type), read_(read), ahead_(static_cast<std::size_t>(ahead)) {}

std::size_t LevelLines::line_bytes() const {
  return static_cast<std::size_t>(size_.columns) * static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type_));
}

bool LevelLines::append(const std::byte *cells, int count) {
  if (!read_) return true;
  std::unique_lock lock(mutex_);
  for (int k = 0; k < count; ++k) {
    changed_.wait(lock, [&] {
      return abandoned_ || reader_waiting_ || first_held_ + held_.size() < static_cast<std::size_t>(asked_) + ahead_;
    });
    if (abandoned_) return false;
    const std::byte *line = cells + static_cast<std::size_t>(k) * line_bytes();
    // The lines released serve again: the same few buffers hold every line.
    if (spare_.empty()) {
      held_.emplace_back(line, line + line_bytes());
    } else {
      held_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      std::memcpy(held_.back().data(), line, line_bytes());
    }
    changed_.notify_all();
  }
  return true;
}

void LevelLines::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void LevelLines::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

void LevelLines::release_below(int line) {
  std::lock_guard lock(mutex_);
  while (first_held_ < line && !held_.empty()) {
    spare_.push_back(std::move(held_.front()));
    held_.pop_front();
    ++first_held_;
  }
  changed_.notify_all();
}

bool LevelLines::read(int first, int count, int x, int columns, void *out, GDALDataType type, long long pixel_spacing,
                      long long line_spacing) {
  std::unique_lock lock(mutex_);
  const auto made = [&] { return first_held_ + static_cast<int>(held_.size()); };
  reader_waiting_ = true;
  asked_ = std::max(asked_, first + count);
  changed_.notify_all();
  changed_.wait(lock, [&] { return abandoned_ || made() >= first + count || finished_; });
  reader_waiting_ = false;
  if (abandoned_ || made() < first + count || first < first_held_) return false;
  const int size = GDALGetDataTypeSizeBytes(type_);
  for (int line = first; line < first + count; ++line) {
    const std::vector<std::byte> &held = held_[static_cast<std::size_t>(line - first_held_)];
    GDALCopyWords64(held.data() + static_cast<std::size_t>(x) * size, type_, size,
                    static_cast<std::byte *>(out) + (line - first) * line_spacing, type,
                    static_cast<int>(pixel_spacing), columns);
  }
  return true;
}

namespace {

// A raster of GDAL's that is one level being made.
class LevelDataset : public GDALDataset {
 public:
  explicit LevelDataset(LevelSize size) {
    eAccess = GA_Update;  // GDAL writes the overview through it
    nRasterXSize = size.columns;
    nRasterYSize = size.lines;
  }
  void set_channel(GDALRasterBand *channel) { SetBand(1, channel); }
};

// The level above, as GDAL reads it: lines as they are made.
class SourceChannel : public GDALRasterBand {
 public:
  SourceChannel(GDALDataset *dataset, LevelLines &lines, bool has_nodata, double nodata)
      : lines_(lines), has_nodata_(has_nodata), nodata_(nodata) {
    poDS = dataset;
    nBand = 1;
    nRasterXSize = lines.size().columns;
    nRasterYSize = lines.size().lines;
    eDataType = lines.type();
    nBlockXSize = nRasterXSize;
    nBlockYSize = 1;
    eAccess = GA_ReadOnly;
  }

  double GetNoDataValue(int *found) override {
    if (found != nullptr) *found = has_nodata_;
    return has_nodata_ ? nodata_ : 0;
  }

 protected:
  CPLErr IReadBlock(int, int line, void *cells) override {
    const int size = GDALGetDataTypeSizeBytes(eDataType);
    return fetched(lines_.read(line, 1, 0, nRasterXSize, cells, eDataType, size,
                               static_cast<long long>(size) * nRasterXSize));
  }

  CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int columns, int lines, void *cells, int buffer_columns,
                   int buffer_lines, GDALDataType type, GSpacing pixel_spacing, GSpacing line_spacing,
                   GDALRasterIOExtraArg *extra) override {
    if (flag != GF_Read || buffer_columns != columns || buffer_lines != lines)
      return GDALRasterBand::IRasterIO(flag, x, y, columns, lines, cells, buffer_columns, buffer_lines, type,
                                       pixel_spacing, line_spacing, extra);
    return fetched(lines_.read(y, lines, x, columns, cells, type, pixel_spacing, line_spacing));
  }

 private:
  static CPLErr fetched(bool done) {
    if (done) return CE_None;
    CPLError(CE_Failure, CPLE_AppDefined, "the lines of an overview's level were not made");
    return CE_Failure;
  }

  LevelLines &lines_;
  bool has_nodata_;
  double nodata_;
};

}  // namespace

// A level being made: GDAL writes its lines, in blocks or regions of any
// width, and each line goes on once all its columns are written.
struct OverviewLevels::Level {
  class Channel;
  std::size_t index;
  LevelDataset source_dataset;
  LevelDataset dataset;
  SourceChannel *source = nullptr;
  Channel *channel = nullptr;
  LevelLines *above = nullptr;
  OverviewLevels *owner = nullptr;
  double ratio = 2;
  int next = 0;                                // the first line not yet handed on
  std::deque<std::vector<std::byte>> pending;  // from `next`
  std::deque<int> written;                     // the columns written of each
  std::vector<std::vector<std::byte>> spare;   // lines handed on, whose buffers serve again

  Level(std::size_t k, LevelLines &above_lines, LevelSize size) : index(k), source_dataset(above_lines.size()), dataset(size) {}

  void put(int x, int y, int columns, int lines, const void *cells, GDALDataType type, long long pixel_spacing,
           long long line_spacing);
};

class OverviewLevels::Level::Channel : public GDALRasterBand {
 public:
  Channel(Level &level, GDALDataType type, int block_lines, bool has_nodata, double nodata)
      : level_(level), has_nodata_(has_nodata), nodata_(nodata) {
    poDS = &level.dataset;
    nBand = 1;
    nRasterXSize = level.dataset.GetRasterXSize();
    nRasterYSize = level.dataset.GetRasterYSize();
    eDataType = type;
    nBlockXSize = nRasterXSize;
    nBlockYSize = std::min(block_lines, nRasterYSize);
    eAccess = GA_Update;
  }

  double GetNoDataValue(int *found) override {
    if (found != nullptr) *found = has_nodata_;
    return has_nodata_ ? nodata_ : 0;
  }

 protected:
  CPLErr IReadBlock(int, int, void *) override {
    CPLError(CE_Failure, CPLE_AppDefined, "an overview being made is not read back");
    return CE_Failure;
  }

  CPLErr IWriteBlock(int, int block, void *cells) override {
    const int size = GDALGetDataTypeSizeBytes(eDataType);
    const int first = block * nBlockYSize;
    const int lines = std::min(nBlockYSize, nRasterYSize - first);
    return written([&] {
      level_.put(0, first, nRasterXSize, lines, cells, eDataType, size, static_cast<long long>(size) * nBlockXSize);
    });
  }

  CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int columns, int lines, void *cells, int buffer_columns,
                   int buffer_lines, GDALDataType type, GSpacing pixel_spacing, GSpacing line_spacing,
                   GDALRasterIOExtraArg *extra) override {
    if (flag != GF_Write || buffer_columns != columns || buffer_lines != lines)
      return GDALRasterBand::IRasterIO(flag, x, y, columns, lines, cells, buffer_columns, buffer_lines, type,
                                       pixel_spacing, line_spacing, extra);
    return written([&] { level_.put(x, y, columns, lines, cells, type, pixel_spacing, line_spacing); });
  }

 private:
  template <typename Put>
  CPLErr written(const Put &put) {
    try {
      put();
      return CE_None;
    } catch (...) {
      level_.owner->fail(std::current_exception());
      CPLError(CE_Failure, CPLE_AppDefined, "an overview could not be written");
      return CE_Failure;
    }
  }

  Level &level_;
  bool has_nodata_;
  double nodata_;
};

void OverviewLevels::Level::put(int x, int y, int columns, int lines, const void *cells, GDALDataType type,
                                long long pixel_spacing, long long line_spacing) {
  const int width = dataset.GetRasterXSize();
  const GDALDataType own = channel->GetRasterDataType();
  const int size = GDALGetDataTypeSizeBytes(own);
  if (y < next || x < 0 || x + columns > width) throw GeoError("an overview's line was written twice");
  for (int line = y; line < y + lines; ++line) {
    const std::size_t at = static_cast<std::size_t>(line - next);
    while (pending.size() <= at) {
      if (spare.empty()) {
        pending.emplace_back(static_cast<std::size_t>(width) * size);
      } else {
        pending.push_back(std::move(spare.back()));
        spare.pop_back();
      }
      written.push_back(0);
    }
    GDALCopyWords64(static_cast<const std::byte *>(cells) + (line - y) * line_spacing, type,
                    static_cast<int>(pixel_spacing), pending[at].data() + static_cast<std::size_t>(x) * size, own,
                    size, columns);
    written[at] += columns;
  }
  while (!pending.empty() && written.front() >= width) {
    owner->consumers_[index](next, 1, pending.front().data());
    if (!owner->lines_[index]->append(pending.front().data(), 1)) throw GeoError("the overviews were abandoned");
    spare.push_back(std::move(pending.front()));
    pending.pop_front();
    written.pop_front();
    ++next;
    above->release_below(static_cast<int>(std::floor(next * ratio)) - kept_below);
  }
}

OverviewLevels::OverviewLevels(LevelSize full, const std::vector<LevelSize> &overviews, GDALDataType type,
                               const std::string &resampling, bool has_nodata, double nodata, int threads,
                               std::vector<LineConsumer> consumers)
    : consumers_(std::move(consumers)), resampling_(resampling),
      resampling_threads_(resampling_threads(full, overviews, threads)) {
  // A level runs ahead of the one below: its reader asks for a chunk of
  // lines at a time (a level's chunks are 64 lines, of about 128 lines
  // above), and a writer never waits on a reader that waits for it; the
  // lines of tiles are compressed on the pool.
  lines_.push_back(std::make_unique<LevelLines>(full, type, !overviews.empty(), ahead_lines(full, type)));
  for (std::size_t k = 0; k < overviews.size(); ++k)
    lines_.push_back(
        std::make_unique<LevelLines>(overviews[k], type, k + 1 < overviews.size(), ahead_lines(overviews[k], type)));
  for (std::size_t k = 1; k < lines_.size(); ++k) {
    auto level = std::make_unique<Level>(k, *lines_[k - 1], overviews[k - 1]);
    level->owner = this;
    level->above = lines_[k - 1].get();
    level->ratio = static_cast<double>(lines_[k - 1]->size().lines) / overviews[k - 1].lines;
    level->source = new SourceChannel(&level->source_dataset, *lines_[k - 1], has_nodata, nodata);
    level->source_dataset.set_channel(level->source);
    level->channel = new Level::Channel(*level, type, chunk_lines, has_nodata, nodata);
    level->dataset.set_channel(level->channel);
    levels_.push_back(std::move(level));
  }
  try {
    for (std::size_t k = 0; k < levels_.size(); ++k) threads_.push_back(start_thread([this, k] { make(k); }));
  } catch (...) {
    for (auto &lines : lines_) lines->abandon();
    for (std::thread &thread : threads_) thread.join();
    throw;
  }
}

OverviewLevels::~OverviewLevels() {
  for (auto &lines : lines_) lines->abandon();
  for (std::thread &thread : threads_)
    if (thread.joinable()) thread.join();
}

void OverviewLevels::make(std::size_t k) {
  Level &level = *levels_[k];
  GDALRasterBandH target = GDALRasterBand::ToHandle(level.channel);
  // A level abandoned (the run failed or stopped) says nothing of its own;
  // a failure of GDAL's is told as the run's.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // GDAL resamples the chunks of a level on its pool (its multi-threaded
  // overviews, whose cells do not depend on the threads); the run's
  // threads, 1 under an address-space limit, bound them.
  const std::string resamplers = std::to_string(resampling_threads_[k]);
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", resamplers.c_str());
  CPLErrorReset();
  const CPLErr made =
      GDALRegenerateOverviews(GDALRasterBand::ToHandle(level.source), 1, &target, resampling_.c_str(), nullptr, nullptr);
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
  CPLPopErrorHandler();
  if (made == CE_None && level.channel->FlushCache(false) == CE_None && level.next == level.dataset.GetRasterYSize()) {
    lines_[k + 1]->finish();
    return;
  }
  // Memory that ran out is told as the run's, in the same words wherever
  // it ran out.
  const std::string reason = gdal_reason();
  if (reason == ": not enough memory") return fail(std::make_exception_ptr(std::bad_alloc()));
  fail(std::make_exception_ptr(GeoError("cannot make an overview" + reason)));
}

void OverviewLevels::fail(std::exception_ptr error) {
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = error;
  }
  for (auto &lines : lines_) lines->abandon();
}

void OverviewLevels::add(int first, int count, const std::byte *cells) {
  if (first != next_line_) throw GeoError("the lines of a COG came out of order");
  consumers_[0](first, count, cells);
  next_line_ += count;
  if (!lines_[0]->append(cells, count)) {
    std::lock_guard lock(failure_mutex_);
    if (failure_) std::rethrow_exception(failure_);
    throw GeoError("the overviews were abandoned");
  }
}

void OverviewLevels::finish() {
  lines_[0]->finish();
  for (std::thread &thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard lock(failure_mutex_);
  if (failure_) std::rethrow_exception(failure_);
}
