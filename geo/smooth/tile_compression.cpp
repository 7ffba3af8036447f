/*
 * Turns a level's lines into compressed tiles on several threads and writes them, in order, to a
 * staged file. TileStage::take() gathers lines until a tile row is full, submit() posts one job a
 * tile to TileJobs, and the TileEncoder of the share that runs it has GDAL compress the tile in a
 * raster in memory and copies the bytes out. The job that ends a row's last tile writes the
 * finished rows at the front. The stage's mutex guards its rows, counters and first failure. The
 * caller takes the level's lines, then calls close_file().
 */
#include "tile_compression.h"

#include <cpl_vsi.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_writes.h"
#include "common/gdal_support.h"
#include "common/machine_limits.h"
#include "pool.h"

namespace {

// The counter is atomic because encoders on several threads ask for names at once, and /vsimem/ is
// shared by the whole process.
std::string tile_name() {
  static std::atomic<unsigned long long> next{0};
  return "/vsimem/dorvelune-cog-tile-" + std::to_string(getpid()) + "-" + std::to_string(next++) + ".tif";
}

GDALDriver &gtiff() {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw GeoError("this GDAL has no GTiff driver");
  return *driver;
}

// Lowest byte first, whatever the machine's own order: 258 in 4 bytes gives 2, 1, 0, 0.
void put_little(std::vector<std::byte> &out, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::byte>((value >> (8 * k)) & 0xFF));
}


// The whole tiles of an encoder's raster, one above the other: its file
// holds their bytes.
constexpr int tiles_a_raster = 4;

}  // namespace

TileEncoder::TileEncoder(const CPLStringList &options, GDALDataType type, int tile)
    : options_(options), type_(type), tile_(tile) {}

TileEncoder::~TileEncoder() { close(whole_); }

TileEncoder::Raster TileEncoder::open(int columns, int lines, int tiles, const std::string &shown_as) const {
  Raster raster{nullptr, tile_name(), 0, tiles};
  CPLErrorReset();
  raster.file = gtiff().Create(raster.name.c_str(), columns, lines * tiles, 1, type_, options_.List());
  if (raster.file == nullptr) throw GeoError("cannot write " + shown_as + gdal_reason());
  return raster;
}

// Its tiles not yet written are filled in, as GDAL fills a raster's: only
// a run of whole tiles cut short ever has them.
void TileEncoder::close(Raster &raster) {
  if (raster.file == nullptr) return;
  GDALClose(GDALDataset::ToHandle(raster.file));
  raster.file = nullptr;
  VSIUnlink(raster.name.c_str());
}

std::vector<std::byte> TileEncoder::encode(const std::byte *cells, int columns, int lines, std::size_t line_bytes,
                                           const std::string &shown_as) {
  // Edge tiles leave whole_ as it is, so the run of whole tiles goes on after them.
  if (columns != tile_ || lines != tile_) {
    // A tile cut by the raster's edge, padded as GDAL pads it: alone in a
    // raster of its size.
    Raster alone = open(columns, lines, 1, shown_as);
    try {
      std::vector<std::byte> tile = encode_into(alone, cells, columns, lines, line_bytes, shown_as);
      close(alone);
      return tile;
    } catch (...) {
      close(alone);
      throw;
    }
  }
  if (whole_.file == nullptr || whole_.next == whole_.tiles) {
    close(whole_);
    whole_ = open(columns, lines, tiles_a_raster, shown_as);
  }
  try {
    return encode_into(whole_, cells, columns, lines, line_bytes, shown_as);
  } catch (...) {
    // A raster that failed is dropped, so that the next whole tile starts in a new one.
    close(whole_);
    throw;
  }
}

// The tile written into the next tile row of the raster, and its bytes as
// GDAL compressed them, taken from the raster's file.
std::vector<std::byte> TileEncoder::encode_into(Raster &raster, const std::byte *cells, int columns, int lines,
                                                std::size_t line_bytes, const std::string &shown_as) const {
  const int row = raster.next++;
  GDALRasterBand &channel = *raster.file->GetRasterBand(1);
  const int size = GDALGetDataTypeSizeBytes(type_);
  // Cleared because the last error is tested below: one left over from an earlier call would fail
  // this tile.
  CPLErrorReset();
  // The tile is compressed and appended to the raster's file as GDAL's
  // cache lets it go.
  const bool written = channel.RasterIO(GF_Write, 0, row * lines, columns, lines, const_cast<std::byte *>(cells), columns,
                                     lines, type_, size, static_cast<GSpacing>(line_bytes), nullptr) == CE_None;
  // Without the flush the tile could still sit uncompressed in GDAL's cache, and have no offset or
  // size to ask for.
  if (written) raster.file->FlushCache(false);
  if (!written || CPLGetLastErrorType() >= CE_Failure) throw GeoError("cannot write " + shown_as + gdal_reason());
  const std::string block = "_0_" + std::to_string(row);
  const char *offset = channel.GetMetadataItem(("BLOCK_OFFSET" + block).c_str(), "TIFF");
  const char *bytes = channel.GetMetadataItem(("BLOCK_SIZE" + block).c_str(), "TIFF");
  const std::uint64_t at = offset == nullptr ? 0 : std::strtoull(offset, nullptr, 10);
  const std::uint64_t count = bytes == nullptr ? 0 : std::strtoull(bytes, nullptr, 10);
  vsi_l_offset length = 0;
  // FALSE leaves the buffer with the memory file, so the bytes are copied out before the raster is
  // written to again or closed.
  const auto *data = reinterpret_cast<const std::byte *>(VSIGetMemFileBuffer(raster.name.c_str(), &length, FALSE));
  // Testing at > length first keeps length - at from wrapping below zero. A count above 32 bits
  // would not fit the 4 bytes of size put before the tile.
  if (offset == nullptr || bytes == nullptr || data == nullptr || at > length || length - at < count || count == 0 ||
      count > 0xFFFFFFFFull)
    throw GeoError("cannot write " + shown_as + ": a compressed tile is not where GDAL says");
  const std::byte *tile = data + at;
  std::vector<std::byte> out;
  out.reserve(count + 8);
  put_little(out, count, 4);
  out.insert(out.end(), tile, tile + count);
  // A tile shorter than 4 bytes has zeros in front: with count 3 the trailer is 0, tile[0],
  // tile[1], tile[2].
  for (std::uint64_t b = 0; b < 4; ++b) out.push_back(count >= 4 - b ? tile[count - 4 + b] : std::byte{0});
  return out;
}

CPLStringList cog_tile_options(const CogLayout &layout, const std::string &threads) {
  CPLStringList options;
  options.SetNameValue("TILED", "YES");
  options.SetNameValue("BLOCKXSIZE", std::to_string(layout.tile).c_str());
  options.SetNameValue("BLOCKYSIZE", std::to_string(layout.tile).c_str());
  options.SetNameValue("COMPRESS", layout.compress.c_str());
  if (!layout.predictor.empty()) options.SetNameValue("PREDICTOR", layout.predictor.c_str());
  if (!layout.level.empty()) {
    // GTiff names the level differently for each codec, so DEFLATE at level 9 becomes ZLEVEL=9.
    // For a codec not listed here the level is left out.
    const char *name = layout.compress == "DEFLATE" ? "ZLEVEL"
                       : layout.compress == "ZSTD"  ? "ZSTD_LEVEL"
                       : layout.compress == "LZMA"  ? "LZMA_PRESET"
                                                    : nullptr;
    if (name != nullptr) options.SetNameValue(name, layout.level.c_str());
  }
  options.SetNameValue("NUM_THREADS", threads.c_str());
  return options;
}

// GDAL gets one thread for each encoder, since the shares already run side by side. The pool's run
// is started from runner_ so that the constructor returns while the shares serve.
TileJobs::TileJobs(const CogLayout &layout, GDALDataType type, int threads)
    : options_(cog_tile_options(layout, "1")), type_(type), tile_(layout.tile),
      runner_(start_thread([this, threads] {
        try {
          default_pool().run(std::max(1, threads), [this](int) { serve(); });
        } catch (...) {
          // Some of the pool's threads could not start: the jobs left are
          // run here, so that none is waited for in vain.
          serve();
        }
      })) {}

TileJobs::~TileJobs() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes every idle share: each returns from serve() only once the queue is empty too, which
    // lets the join end.
    changed_.notify_all();
  }
  runner_.join();
}

void TileJobs::post(Job job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  changed_.notify_one();
}

// The loop of one share. Its encoder is used by this thread alone and needs no lock, and the mutex
// is released before the job runs, so other shares can take jobs meanwhile.
void TileJobs::serve() {
  TileEncoder encoder(options_, type_, tile_);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job(encoder);
  }
}

// One tile row on its way to the file. Each job fills its own element of `tiles` without the lock,
// which works because the vector gets its full size before the first job is posted; `left` changes
// only under the mutex.
struct TileStage::Row {
  int lines = 0;
  std::vector<std::byte> cells;
  std::vector<std::vector<std::byte>> tiles;  // as the COG holds them
  int left = 0;                               // the tiles not yet compressed
};

TileStage::TileStage(const SmoothingRequest &r, const CogLayout &layout, LevelSize size, std::string path,
                     TileJobs &jobs, int rows_in_flight)
    : r_(r), layout_(layout), size_(size), path_(std::move(path)),
      line_bytes_(static_cast<std::size_t>(size.columns) * GDALGetDataTypeSizeBytes(r.output_type)),
      across_((size.columns + layout.tile - 1) / layout.tile),
      rows_in_flight_(static_cast<std::size_t>(std::max(1, rows_in_flight))),
      jobs_(jobs) {
  // O_EXCL makes a file already at the path an error instead of writing over it.
  file_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file_ < 0) cannot_write(r.options.out, errno);
}

// Queued jobs hold pointers to this stage and its rows, so nothing may go before running_ is 0.
// Jobs that see abandoned_ skip the compression but still count themselves off.
TileStage::~TileStage() {
  std::unique_lock lock(mutex_);
  abandoned_ = true;
  changed_.wait(lock, [&] { return running_ == 0; });
  if (file_ >= 0) close(file_);
}

void TileStage::take(int count, const std::byte *cells) {
  for (int k = 0; k < count; ++k) {
    const std::byte *line = cells + static_cast<std::size_t>(k) * line_bytes_;
    held_.insert(held_.end(), line, line + line_bytes_);
    ++lines_;
    // The level's last row may be short: with 1000 lines and tiles of 512, rows are submitted at
    // 512 lines and at 512 + 488.
    if (lines_ == layout_.tile || taken_ + lines_ == size_.lines) submit();
  }
}

std::vector<std::byte> TileStage::take_spare() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::vector<std::byte> cells = std::move(spare_.back());
  spare_.pop_back();
  return cells;
}

void TileStage::submit() {
  auto owned = std::make_unique<Row>();
  Row &row = *owned;
  row.lines = lines_;
  row.cells = std::move(held_);
  row.tiles.resize(static_cast<std::size_t>(across_));
  row.left = across_;
  {
    std::unique_lock lock(mutex_);
    // Holds the caller back while too many rows are in memory. A failure ends the wait as well,
    // since rows are no longer written after one.
    changed_.wait(lock, [&] { return rows_.size() < rows_in_flight_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    rows_.push_back(std::move(owned));
  }
  taken_ += lines_;
  lines_ = 0;
  for (int tile = 0; tile < across_; ++tile) {
    {
      std::lock_guard lock(mutex_);
      // Counted before the post, because the job may run and count itself off before post()
      // returns.
      ++running_;
    }
    try {
      jobs_.post([this, &row, tile](TileEncoder &encoder) { compress(row, tile, encoder); });
    } catch (...) {
      std::lock_guard lock(mutex_);
      --running_;
      throw;
    }
  }
  held_ = take_spare();
  // Drops the old cells but keeps the buffer's capacity for the next row.
  held_.clear();
}

// Runs on a share's thread. Only the encoding is done outside the lock; the counters go down even
// when the tile was skipped or failed, or the destructor would wait forever.
void TileStage::compress(Row &row, int tile, TileEncoder &encoder) {
  bool skip = false;
  {
    std::lock_guard lock(mutex_);
    skip = abandoned_ || failure_;
  }
  std::exception_ptr failure;
  if (!skip) {
    try {
      const int x = tile * layout_.tile;
      const std::size_t size = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(r_.output_type));
      row.tiles[static_cast<std::size_t>(tile)] =
          encoder.encode(row.cells.data() + static_cast<std::size_t>(x) * size, std::min(layout_.tile, size_.columns - x),
                         row.lines, line_bytes_, r_.options.out);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::lock_guard lock(mutex_);
  if (failure && !failure_) failure_ = failure;
  --row.left;
  --running_;
  if (row.left == 0 && !failure_ && !abandoned_) {
    try {
      write_rows();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  // Submit(), close_file() and the destructor wait on this one condition. Notifying with the mutex
  // held keeps the destructor from finishing before this call is done.
  changed_.notify_all();
}

// The rows whose tiles are all compressed, in order, from the first.
void TileStage::write_rows() {
  // If the second row finishes first, nothing is written until the first does; then both go out in
  // one call.
  while (!rows_.empty() && rows_.front()->left == 0) {
    Row &row = *rows_.front();
    for (const std::vector<std::byte> &tile : row.tiles) {
      write_at(file_, r_.options.out, tile.data(), tile.size(), end_);
      // Offset and size leave out the 4 bytes on either side: a first tile of 100 bytes takes 108,
      // with offset 4, and the next tile's offset is 112.
      offsets_.push_back(end_ + 4);
      sizes_.push_back(tile.size() - 8);
      end_ += tile.size();
    }
    written_lines_ += row.lines;
    // The row's buffer serves again: a few buffers hold every row.
    spare_.push_back(std::move(row.cells));
    // Destroys the row, so compress() must not touch it after this call.
    rows_.pop_front();
  }
}

void TileStage::close_file() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rows_.empty() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
  }
  // Lines of a row never filled were not submitted and are missed here: 600 lines taken of 1000,
  // in tiles of 512, leave 512 written.
  if (written_lines_ != size_.lines) throw GeoError("cannot write " + r_.options.out + ": a level's lines are missing");
  const int file = file_;
  // Cleared before closing, so that the destructor does not close the descriptor again if this
  // fails.
  file_ = -1;
  if (close(file) != 0) cannot_write(r_.options.out, errno);
}
