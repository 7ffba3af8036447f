// The tiles of a Cloud Optimized GeoTIFF's levels, compressed one tile a
// job on shares of the engine's pool (TileJobs), every level's on the same
// threads, and staged level by level in files of their own (TileStage).
// The lines of a tile row are gathered as they come; once the row is whole
// its tiles are queued at once, so the tiles of the next row, and of the
// overviews, keep the threads busy while a row's last tiles finish.
#pragma once

#include <cpl_string.h>
#include <gdal.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cog_writer.h"
#include "overview_levels.h"
#include "smooth_request.h"

class GDALDataset;

// The GTiff creation options that make a level's tiles as GDAL's COG driver
// makes them, compressed on `threads` of GDAL's own ("1": by the caller).
CPLStringList cog_tile_options(const CogLayout &layout, const std::string &threads);

// GDAL's compression of one thread's tiles, one after the other, each as
// the tile of a raster of its own size: whole tiles go into the tile rows
// of a raster in memory in turn, so that the raster, GDAL's buffers and the
// codec's state serve a run of tiles instead of being made again for each.
class TileEncoder {
 public:
  TileEncoder(const CPLStringList &options, GDALDataType type, int tile);
  ~TileEncoder();
  TileEncoder(const TileEncoder &) = delete;
  TileEncoder &operator=(const TileEncoder &) = delete;

  // The tile of `columns` x `lines` cells (lines `line_bytes` apart), as
  // the COG holds it: its size (4 bytes), its bytes, its last 4 bytes
  // again. Throws GeoError, naming `shown_as`.
  std::vector<std::byte> encode(const std::byte *cells, int columns, int lines, std::size_t line_bytes,
                                const std::string &shown_as);

 private:
  struct Raster {
    GDALDataset *file = nullptr;
    std::string name;
    int next = 0;   // the next tile row
    int tiles = 0;  // its tile rows
  };
  Raster open(int columns, int lines, int tiles, const std::string &shown_as) const;
  static void close(Raster &raster);
  std::vector<std::byte> encode_into(Raster &raster, const std::byte *cells, int columns, int lines,
                                     std::size_t line_bytes, const std::string &shown_as) const;

  const CPLStringList options_;
  const GDALDataType type_;
  const int tile_;
  Raster whole_;  // for whole tiles, a run of them
};

// The jobs queued, run in order by `threads` shares of the engine's pool
// (the first on a thread of its own) until the queue is destroyed, each
// share with an encoder of its own for the COG's tiles. A job catches what
// it throws.
class TileJobs {
 public:
  TileJobs(const CogLayout &layout, GDALDataType type, int threads);
  ~TileJobs();  // the jobs queued still run
  TileJobs(const TileJobs &) = delete;
  TileJobs &operator=(const TileJobs &) = delete;

  using Job = std::function<void(TileEncoder &)>;
  void post(Job job);

 private:
  void serve();

  const CPLStringList options_;
  const GDALDataType type_;
  const int tile_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread runner_;  // last: started once the rest is ready
};

// One level's tiles, each as the COG holds it: its size (4 bytes), its
// bytes, its last 4 bytes again, appended row by row, in order, to a file of
// their own. At most `rows_in_flight` rows are being compressed at once
// beside the one being gathered.
class TileStage {
 public:
  TileStage(const SmoothingRequest &r, const CogLayout &layout, LevelSize size, std::string path, TileJobs &jobs,
            int rows_in_flight);
  ~TileStage();  // waits for its jobs, which skip their tiles
  TileStage(const TileStage &) = delete;
  TileStage &operator=(const TileStage &) = delete;

  // The next `count` lines, whole. Waits while `rows_in_flight` rows are
  // being compressed; rethrows the first failure of a tile.
  void take(int count, const std::byte *cells);
  // Every row written and the file closed. Throws GeoError.
  void close_file();

  const std::string &path() const { return path_; }
  std::uint64_t bytes() const { return end_; }
  LevelSize size() const { return size_; }
  // In the staged file: where each tile's bytes begin, and how many.
  const std::vector<std::uint64_t> &offsets() const { return offsets_; }
  const std::vector<std::uint64_t> &sizes() const { return sizes_; }

 private:
  struct Row;
  void submit();
  void compress(Row &row, int tile, TileEncoder &encoder);
  void write_rows();  // with mutex_ held
  std::vector<std::byte> take_spare();

  const SmoothingRequest &r_;
  const CogLayout &layout_;
  const LevelSize size_;
  const std::string path_;
  const std::size_t line_bytes_;
  const int across_;  // tiles in a row
  const std::size_t rows_in_flight_;
  TileJobs &jobs_;
  int file_ = -1;
  std::vector<std::byte> held_;  // the lines of the row being gathered
  int lines_ = 0;
  int taken_ = 0;  // the lines submitted
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Row>> rows_;      // submitted, not yet written, in order
  std::vector<std::vector<std::byte>> spare_;  // the cells of rows written, which serve again
  int written_lines_ = 0;
  int running_ = 0;  // this stage's jobs queued or running
  bool abandoned_ = false;
  std::exception_ptr failure_;
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> sizes_;
};
