// The overviews of a Cloud Optimized GeoTIFF made while its lines stream
// in: each level is GDAL's own resampling (GDALRegenerateOverviews) of the
// level above it, as GDAL's COG driver makes them, led by a thread of its
// own, its chunks resampled on GDAL's pool.
// GDAL sees each level as a whole raster; its reads wait for the lines
// that the level above has not made yet, and its writes hand each finished
// line on. Only the lines a level still needs are held, so the memory does
// not grow with the raster.
#pragma once

#include <gdal.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The sizes of the overviews of a raster of `columns` x `lines` in tiles
// of `tile` cells, as GDAL's COG driver makes them: halved (rounded down,
// at least 1) until a tile holds the level, or `count` levels when given
// (not below 1 x 1).
struct LevelSize {
  int columns;
  int lines;
};
std::vector<LevelSize> overview_sizes(int columns, int lines, int tile, int count = -1);

// The lines of one level as it is made, kept until the level below has read
// them. A level with no reader keeps none.
class LevelLines {
 public:
  // A writer may run `ahead` lines beyond the lines the reader has asked for.
  LevelLines(LevelSize size, GDALDataType type, bool read, int ahead);

  // The next `count` lines, whole. Waits while it is `ahead` lines beyond
  // the reader's asking and the reader is not waiting for them; false once the writing is abandoned.
  bool append(const std::byte *cells, int count);
  void finish();
  void abandon();
  // The lines before `line` are no longer needed.
  void release_below(int line);

  // Copies lines [first, first + count), columns [x, x + columns), into
  // `out` as GDAL's RasterIO would; waits until they are made; the lines
  // before `first` are not read again. False when the level was abandoned
  // before they were made, or they were released already.
  bool read(int first, int count, int x, int columns, void *out, GDALDataType type, long long pixel_spacing,
            long long line_spacing);

  LevelSize size() const { return size_; }
  GDALDataType type() const { return type_; }

 private:
  std::size_t line_bytes() const;

  const LevelSize size_;
  const GDALDataType type_;
  const bool read_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::byte>> held_;
  std::vector<std::vector<std::byte>> spare_;  // released lines, whose buffers serve again
  int first_held_ = 0;
  int asked_ = 0;  // the end of the lines the reader has asked for
  bool finished_ = false;
  bool abandoned_ = false;
  bool reader_waiting_ = false;
};

// Where a level's finished lines go, in order: `count` whole lines from
// `first`. Throws on failure.
using LineConsumer = std::function<void(int first, int count, const std::byte *cells)>;

// Every overview level, each made from the one above by GDAL on a thread
// of its own; the full resolution's lines come through add().
class OverviewLevels {
 public:
  // `consumers[k]` takes level k's lines (k = 0 the full resolution, as
  // add() gives them). GDAL's RESAMPLING name, the nodata value if any,
  // the run's threads, of which GDAL's pool resamples a level's chunks.
  OverviewLevels(LevelSize full, const std::vector<LevelSize> &overviews, GDALDataType type, const std::string &resampling,
                 bool has_nodata, double nodata, int threads, std::vector<LineConsumer> consumers);
  ~OverviewLevels();  // abandons the levels not finished, joins the threads
  OverviewLevels(const OverviewLevels &) = delete;
  OverviewLevels &operator=(const OverviewLevels &) = delete;

  // The next lines of the full resolution, in order.
  void add(int first, int count, const std::byte *cells);
  // Every level made and handed on; the first failure of a level thrown.
  void finish();

 private:
  struct Level;
  void make(std::size_t level);
  void fail(std::exception_ptr error);

  std::vector<std::unique_ptr<LevelLines>> lines_;  // by level, the full resolution first
  std::vector<LineConsumer> consumers_;
  std::vector<std::unique_ptr<Level>> levels_;
  std::string resampling_;
  std::vector<int> resampling_threads_;  // by level made, the first overview first
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
  int next_line_ = 0;
};
