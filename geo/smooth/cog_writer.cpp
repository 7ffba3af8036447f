#include "cog_writer.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/dem_type.h"
#include "common/machine_limits.h"
#include "common/tiff_directory.h"
#include "overview_levels.h"
#include "smooth_output.h"

namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool one_of(const std::string &value, std::initializer_list<const char *> names) {
  return std::any_of(names.begin(), names.end(), [&](const char *name) { return value == name; });
}

// The predictor GDAL's COG driver gives the tiles for PREDICTOR=value.
std::optional<std::string> predictor_of(const std::string &value, GDALDataType type) {
  if (one_of(value, {"YES", "ON", "TRUE"})) return GDALDataTypeIsFloating(type) ? "3" : "2";
  if (one_of(value, {"STANDARD", "2"})) return "2";
  if (one_of(value, {"FLOATING_POINT", "3"})) return "3";
  if (one_of(value, {"NO", "OFF", "FALSE", "NONE", "1"})) return "";
  return std::nullopt;
}

}  // namespace

CogLayout cog_layout(const SmoothingRequest &r, std::string &refused) {
  CogLayout layout;
  refused.clear();
  bool overview_resampling = false;  // given, it wins over RESAMPLING, as in GDAL's COG driver
  // Signed bytes are declared through the plain GeoTIFF's own option.
  if (r.signed_bytes) refused = "signed bytes";
  for (const std::string &option : output_options(r)) {
    const std::size_t equals = option.find('=');
    const std::string name = upper(option.substr(0, equals));
    const std::string value = equals == std::string::npos ? "" : upper(option.substr(equals + 1));
    bool honoured = true;
    if (name == "COMPRESS") {
      honoured = one_of(value, {"NONE", "DEFLATE", "LZW", "ZSTD", "LZMA", "PACKBITS"});
      layout.compress = value;
    } else if (name == "LEVEL") {
      layout.level = value;
    } else if (name == "PREDICTOR") {
      const std::optional<std::string> predictor = predictor_of(value, r.output_type);
      honoured = predictor.has_value();
      layout.predictor = predictor.value_or("");
    } else if (name == "BLOCKSIZE") {
      layout.tile = std::atoi(value.c_str());
      honoured = layout.tile >= 16 && layout.tile % 16 == 0 && layout.tile <= 4096;
    } else if (name == "BIGTIFF") {
      honoured = one_of(value, {"YES", "NO", "IF_NEEDED", "IF_SAFER"});
      layout.bigtiff = value;
    } else if (name == "RESAMPLING" || name == "OVERVIEW_RESAMPLING") {
      honoured = one_of(value, {"NEAREST", "AVERAGE", "BILINEAR", "CUBIC", "CUBICSPLINE", "LANCZOS"});
      if (name == "OVERVIEW_RESAMPLING" || !overview_resampling) layout.resampling = value;
      overview_resampling = overview_resampling || name == "OVERVIEW_RESAMPLING";
    } else if (name == "OVERVIEWS") {
      honoured = one_of(value, {"AUTO", "IGNORE_EXISTING", "NONE", "FORCE_USE_EXISTING"});
      // The result has no overviews of its own to use.
      layout.overviews = value == "AUTO" || value == "IGNORE_EXISTING";
    } else if (name == "OVERVIEW_COUNT") {
      layout.overview_count = std::atoi(value.c_str());
      honoured = layout.overview_count >= 0;
    } else if (name == "NUM_THREADS") {
      layout.threads = value;
    } else if (name == "STATISTICS") {
      honoured = value == "AUTO";  // the statistics are the result's own
    } else {
      honoured = false;
    }
    if (!honoured && refused.empty()) refused = option;
  }
  if (layout.compress == "NONE" && !layout.level.empty() && refused.empty()) refused = "LEVEL=" + layout.level;
  return layout;
}

namespace {

// The GTiff creation options that make the tiles of a level as GDAL's COG
// driver makes them.
CPLStringList tile_options(const CogLayout &layout) {
  CPLStringList options;
  options.SetNameValue("TILED", "YES");
  options.SetNameValue("BLOCKXSIZE", std::to_string(layout.tile).c_str());
  options.SetNameValue("BLOCKYSIZE", std::to_string(layout.tile).c_str());
  options.SetNameValue("COMPRESS", layout.compress.c_str());
  if (!layout.predictor.empty()) options.SetNameValue("PREDICTOR", layout.predictor.c_str());
  if (!layout.level.empty()) {
    const char *name = layout.compress == "DEFLATE" ? "ZLEVEL"
                       : layout.compress == "ZSTD"  ? "ZSTD_LEVEL"
                       : layout.compress == "LZMA"  ? "LZMA_PRESET"
                                                    : nullptr;
    if (name != nullptr) options.SetNameValue(name, layout.level.c_str());
  }
  options.SetNameValue("NUM_THREADS", layout.threads.c_str());
  return options;
}

std::string memory_name(const char *what) {
  static std::atomic<unsigned long long> next{0};
  return "/vsimem/dorvelune-cog-" + std::string(what) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(next++) + ".tif";
}

std::vector<std::byte> take_memory_file(const std::string &name) {
  vsi_l_offset length = 0;
  const GByte *data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
  std::vector<std::byte> bytes;
  if (data != nullptr) bytes.assign(reinterpret_cast<const std::byte *>(data), reinterpret_cast<const std::byte *>(data) + length);
  VSIUnlink(name.c_str());
  return bytes;
}

GDALDriver &gtiff() {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw GeoError("this GDAL has no GTiff driver");
  return *driver;
}

int thread_count(const std::string &value) {
  if (value == "ALL_CPUS") return CPLGetNumCPUs();
  return std::atoi(value.c_str());
}

[[noreturn]] void cannot_write(const std::string &shown_as, int error) {
  throw GeoError("cannot write " + shown_as + ": " + std::strerror(error));
}

void write_all(int file, const std::string &shown_as, const std::byte *bytes, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t done = pwrite(file, bytes, size, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) cannot_write(shown_as, errno);
    if (done == 0) cannot_write(shown_as, ENOSPC);
    bytes += done;
    size -= static_cast<std::size_t>(done);
    at += static_cast<std::uint64_t>(done);
  }
}

void put_little(std::vector<std::byte> &out, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::byte>((value >> (8 * k)) & 0xFF));
}

// One level's tiles, compressed a line of tiles at a time on a thread of
// its own while the next line of tiles is gathered (at most two are held)
// and appended to a file of their own, each as the COG holds it: its size
// (4 bytes), its bytes, its last 4 bytes again.
class TileStage {
 public:
  TileStage(const SmoothingRequest &r, const CogLayout &layout, LevelSize size, std::string path)
      : r_(r), layout_(layout), size_(size), path_(std::move(path)),
        line_bytes_(static_cast<std::size_t>(size.columns) * GDALGetDataTypeSizeBytes(r.output_type)) {
    file_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file_ < 0) cannot_write(r.options.out, errno);
    compressor_ = start_thread([this] { compress_rows(); });
  }
  ~TileStage() {
    stop(true);
    if (compressor_.joinable()) compressor_.join();
    if (file_ >= 0) close(file_);
  }
  TileStage(const TileStage &) = delete;
  TileStage &operator=(const TileStage &) = delete;

  void take(int count, const std::byte *cells) {
    for (int k = 0; k < count; ++k) {
      const std::byte *line = cells + static_cast<std::size_t>(k) * line_bytes_;
      held_.insert(held_.end(), line, line + line_bytes_);
      ++lines_;
      if (lines_ < layout_.tile && taken_ + lines_ < size_.lines) continue;
      taken_ += lines_;
      hand_over(Row{lines_, std::move(held_)});
      held_ = take_spare();
      lines_ = 0;
    }
  }

  void close_file() {
    stop(false);
    compressor_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (next_line_ != size_.lines) throw GeoError("cannot write " + r_.options.out + ": a level's lines are missing");
    const int file = file_;
    file_ = -1;
    if (close(file) != 0) cannot_write(r_.options.out, errno);
  }

  const std::string &path() const { return path_; }
  std::uint64_t bytes() const { return end_; }
  LevelSize size() const { return size_; }
  // In the staged file: where each tile's bytes begin, and how many.
  const std::vector<std::uint64_t> &offsets() const { return offsets_; }
  const std::vector<std::uint64_t> &sizes() const { return sizes_; }

 private:
  struct Row {
    int lines = 0;
    std::vector<std::byte> cells;
  };

  // Waits while the compressor is still busy with the line of tiles before.
  void hand_over(Row row) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_ || failure_ || stopped_; });
    if (failure_) std::rethrow_exception(failure_);
    waiting_ = std::move(row);
    busy_ = true;
    changed_.notify_all();
  }

  std::vector<std::byte> take_spare() {
    std::lock_guard lock(mutex_);
    std::vector<std::byte> buffer = std::move(spare_);
    spare_ = {};
    return buffer;
  }

  void stop(bool abandon) {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    abandoned_ = abandon;
    changed_.notify_all();
  }

  void compress_rows() {
    try {
      for (;;) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return (busy_ && waiting_.lines > 0) || abandoned_ || (stopped_ && !busy_); });
        if (abandoned_ || !busy_) return;
        Row row = std::move(waiting_);
        waiting_ = {};
        lock.unlock();
        compress(row);
        lock.lock();
        // Its buffer serves again: the same two buffers hold every line of tiles.
        row.cells.clear();
        spare_ = std::move(row.cells);
        busy_ = false;
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      changed_.notify_all();
    }
  }

 private:
  // The line of tiles compressed a few tiles at a time (one for each of
  // GDAL's compression threads): the bytes of a tile do not depend on the
  // tiles beside it, and GDAL's memory for the tiles being compressed
  // stays that of a few tiles.
  void compress(const Row &row) {
    const int across = (size_.columns + layout_.tile - 1) / layout_.tile;
    const int group = std::max(1, thread_count(layout_.threads));
    std::vector<std::byte> &out = out_;
    out.clear();
    for (int first = 0; first < across; first += group) {
      const int tiles = std::min(group, across - first);
      compress_tiles(row, first * layout_.tile, std::min(size_.columns - first * layout_.tile, tiles * layout_.tile), out);
    }
    write_all(file_, r_.options.out, out.data(), out.size(), end_);
    end_ += out.size();
    next_line_ += row.lines;
  }

  void compress_tiles(const Row &row, int x, int columns, std::vector<std::byte> &out) {
    const int lines = row.lines;
    const int size = GDALGetDataTypeSizeBytes(r_.output_type);
    const std::string name = memory_name("tiles");
    {
      CPLErrorReset();
      Dataset file(gtiff().Create(name.c_str(), columns, lines, 1, r_.output_type, tile_options(layout_).List()));
      if (!file) throw GeoError("cannot write " + r_.options.out + gdal_reason());
      if (file->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, columns, lines,
                                           const_cast<std::byte *>(row.cells.data()) + static_cast<std::size_t>(x) * size,
                                           columns, lines, r_.output_type, size, static_cast<GSpacing>(line_bytes_),
                                           nullptr) != CE_None)
        throw GeoError("cannot write " + r_.options.out + gdal_reason());
      file.reset();
      if (CPLGetLastErrorType() >= CE_Failure) throw GeoError("cannot write " + r_.options.out + gdal_reason());
    }
    vsi_l_offset length = 0;
    const auto *data = reinterpret_cast<const std::byte *>(VSIGetMemFileBuffer(name.c_str(), &length, FALSE));
    try {
      const TiffDirectory directory = read_tiff_directory(std::vector<std::byte>(data, data + length));
      const std::vector<std::uint64_t> at = directory.numbers(tile_offsets), sizes = directory.numbers(tile_sizes);
      for (std::size_t k = 0; k < at.size() && k < sizes.size(); ++k) {
        if (at[k] > length || length - at[k] < sizes[k] || sizes[k] > 0xFFFFFFFFull)
          throw GeoError("cannot write " + r_.options.out + ": a tile lies beyond its file");
        const std::byte *tile = data + at[k];
        put_little(out, sizes[k], 4);
        offsets_.push_back(end_ + out.size());
        sizes_.push_back(sizes[k]);
        out.insert(out.end(), tile, tile + sizes[k]);
        for (std::uint64_t b = 0; b < 4; ++b) out.push_back(sizes[k] >= 4 - b ? tile[sizes[k] - 4 + b] : std::byte{0});
      }
    } catch (...) {
      VSIUnlink(name.c_str());
      throw;
    }
    VSIUnlink(name.c_str());
  }

  const SmoothingRequest &r_;
  const CogLayout &layout_;
  LevelSize size_;
  std::string path_;
  std::size_t line_bytes_;
  int file_ = -1;
  std::vector<std::byte> held_;  // the lines of the line of tiles being gathered
  int lines_ = 0;
  int taken_ = 0;      // the lines handed to the compressor
  int next_line_ = 0;  // the lines compressed, by the compressor
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> sizes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Row waiting_;        // the line of tiles handed over
  std::vector<std::byte> spare_;  // the buffer of the last line of tiles compressed
  std::vector<std::byte> out_;    // the compressor's, for the tiles of a line of tiles
  bool busy_ = false;  // from the hand-over until it is compressed
  bool stopped_ = false;
  bool abandoned_ = false;
  std::exception_ptr failure_;
  std::thread compressor_;  // last: started once the rest is ready
};

// GDAL's structural metadata, as its COG driver writes it after the header.
std::string structural_metadata() {
  const std::string body =
      "LAYOUT=IFDS_BEFORE_DATA\nBLOCK_ORDER=ROW_MAJOR\nBLOCK_LEADER=SIZE_AS_UINT4\n"
      "BLOCK_TRAILER=LAST_4_BYTES_REPEATED\nKNOWN_INCOMPATIBLE_EDITION=NO\n ";
  char size[64];
  std::snprintf(size, sizeof size, "GDAL_STRUCTURAL_METADATA_SIZE=%06d bytes\n", static_cast<int>(body.size()));
  return size + body;
}

// The directory of one level as GDAL makes it, without tiles: the full
// resolution's with the georeferencing, nodata, metadata and statistics;
// an overview's with its nodata and marked as a reduced image.
TiffDirectory level_directory(const SmoothingRequest &r, const CogLayout &layout, LevelSize size, bool big,
                              const OutputStatistics *statistics) {
  const std::string name = memory_name("directory");
  CPLStringList options = tile_options(layout);
  options.SetNameValue("SPARSE_OK", "TRUE");
  options.SetNameValue("BIGTIFF", big ? "YES" : "NO");
  {
    CPLErrorReset();
    Dataset file = statistics != nullptr
                       ? create_geotiff(r, name, r.options.out, options, 0)
                       : Dataset(gtiff().Create(name.c_str(), size.columns, size.lines, 1, r.output_type, options.List()));
    if (!file) throw GeoError("cannot write " + r.options.out + gdal_reason());
    if (statistics != nullptr)
      statistics->write_into(*file->GetRasterBand(1));
    else if (r.has_nodata && !declare_nodata(*file->GetRasterBand(1), r.nodata_value))
      throw GeoError("cannot write " + r.options.out + gdal_reason());
    file.reset();
    if (CPLGetLastErrorType() >= CE_Failure) {
      VSIUnlink(name.c_str());
      throw GeoError("cannot write " + r.options.out + gdal_reason());
    }
  }
  TiffDirectory directory = read_tiff_directory(take_memory_file(name));
  if (statistics == nullptr) {
    TiffEntry reduced{254, 4, 1, {}};  // NewSubfileType: a reduced-resolution image
    const std::uint32_t one = 1;
    for (int k = 0; k < 4; ++k)
      reduced.value.push_back(static_cast<std::byte>(directory.little ? (one >> (8 * k)) & 0xFF : (one >> (8 * (3 - k))) & 0xFF));
    directory.entries.insert(directory.entries.begin(), reduced);
  }
  return directory;
}

// Points a directory's last word, the next directory's place, at `next`.
void point_next(std::vector<std::byte> &bytes, const TiffDirectory &directory, std::uint64_t next) {
  const std::size_t count = directory.entries.size();
  const std::size_t at = directory.big ? 8 + 20 * count : 2 + 12 * count;
  const int word = directory.big ? 8 : 4;
  for (int k = 0; k < word; ++k) {
    const int shift = 8 * (directory.little ? k : word - 1 - k);
    bytes[at + static_cast<std::size_t>(k)] = static_cast<std::byte>((next >> shift) & 0xFF);
  }
}

// The staged file `from` appended to `to` at `at`, in the kernel where it can.
void append_file(const std::string &from, int to, std::uint64_t at, std::uint64_t bytes, const std::string &shown_as) {
  const int source = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) cannot_write(shown_as, errno);
  off_t in = 0;
  off_t out = static_cast<off_t>(at);
  std::uint64_t left = bytes;
  while (left > 0) {
    const ssize_t done = copy_file_range(source, &in, to, &out, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    left -= static_cast<std::uint64_t>(done);
  }
  // Where the kernel cannot copy between these files, by hand.
  std::vector<std::byte> buffer(std::min<std::uint64_t>(left, 8u << 20));
  while (left > 0) {
    const ssize_t got = pread(source, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), in);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;
      close(source);
      cannot_write(shown_as, error);
    }
    try {
      write_all(to, shown_as, buffer.data(), static_cast<std::size_t>(got), static_cast<std::uint64_t>(out));
    } catch (...) {
      close(source);
      throw;
    }
    in += got;
    out += got;
    left -= static_cast<std::uint64_t>(got);
  }
  close(source);
}

}  // namespace

struct CogWriter::Parts {
  const SmoothingRequest &r;
  const CogLayout layout;
  const AtomicOutput &output;
  std::vector<std::unique_ptr<TileStage>> stages;  // by level, the full resolution first
  std::optional<OverviewLevels> levels;

  Parts(const SmoothingRequest &request, const CogLayout &cog, const AtomicOutput &out)
      : r(request), layout(cog), output(out) {
    const LevelSize full{r.columns, r.lines};
    const std::vector<LevelSize> overviews =
        layout.overviews ? overview_sizes(full.columns, full.lines, layout.tile, layout.overview_count)
                         : std::vector<LevelSize>{};
    std::vector<LineConsumer> consumers;
    for (std::size_t k = 0; k <= overviews.size(); ++k) {
      const LevelSize size = k == 0 ? full : overviews[k - 1];
      stages.push_back(std::make_unique<TileStage>(r, layout, size, output.temporary() + ".tiles-" + std::to_string(k)));
      TileStage *stage = stages.back().get();
      consumers.push_back([stage](int, int count, const std::byte *cells) { stage->take(count, cells); });
    }
    levels.emplace(full, overviews, r.output_type, layout.resampling, r.has_nodata, r.nodata_value, layout.tile,
                   std::move(consumers));
  }

  void assemble(const OutputStatistics &statistics);
};

void return_large_buffers_to_the_system() { mallopt(M_MMAP_THRESHOLD, 128 << 10); }

CogWriter::CogWriter(const SmoothingRequest &r, const CogLayout &layout, const AtomicOutput &output)
    : parts_(std::make_unique<Parts>(r, layout, output)) {}
CogWriter::~CogWriter() = default;

void CogWriter::write(const OutputBand &band) {
  parts_->levels->add(band.first_line, band.lines, static_cast<const std::byte *>(band.cells));
}

void CogWriter::finish(const OutputStatistics &statistics) {
  Parts &p = *parts_;
  p.levels->finish();
  for (auto &stage : p.stages) stage->close_file();
  stop_point("written");
  p.assemble(statistics);
  for (auto &stage : p.stages) unlink(stage->path().c_str());
}

void CogWriter::Parts::assemble(const OutputStatistics &statistics) {
  const std::string metadata = structural_metadata();
  std::uint64_t data_bytes = 0;
  for (const auto &stage : stages) data_bytes += stage->bytes();
  // The places of the directories, which do not depend on the tiles' places.
  struct Placed {
    TiffDirectory directory;
    std::uint64_t at = 0;
    std::uint64_t bytes = 0;
  };
  const auto place = [&](bool big) {
    std::vector<Placed> placed;
    std::uint64_t at = (big ? 16 : 8) + metadata.size();
    at += at % 2;
    for (std::size_t k = 0; k < stages.size(); ++k) {
      Placed level{level_directory(r, layout, stages[k]->size(), big, k == 0 ? &statistics : nullptr), at, 0};
      const std::vector<std::uint64_t> zeros(stages[k]->offsets().size(), 0);
      level.bytes = placed_directory(level.directory, at, zeros, zeros).size();
      at += level.bytes;
      placed.push_back(std::move(level));
    }
    return placed;
  };
  bool big = layout.bigtiff == "YES";
  std::vector<Placed> placed = place(big);
  const std::uint64_t data_at = placed.back().at + placed.back().bytes;
  if (!big && data_at + data_bytes > classic_tiff_limit) {
    if (layout.bigtiff == "NO")
      throw GeoError("cannot write " + r.options.out + ": its tiles need a BigTIFF, and BIGTIFF=NO was given");
    big = true;
    placed = place(true);
  }
  // The tiles: the smallest overview first, the full resolution last.
  std::vector<std::uint64_t> level_at(stages.size());
  std::uint64_t at = placed.back().at + placed.back().bytes;
  for (std::size_t k = stages.size(); k-- > 0;) {
    level_at[k] = at;
    at += stages[k]->bytes();
  }

  const int file = open(output.temporary().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) cannot_write(r.options.out, errno);
  try {
    std::vector<std::byte> head = tiff_header(placed.front().directory, placed.front().at);
    for (char c : metadata) head.push_back(static_cast<std::byte>(c));
    head.resize(placed.front().at, std::byte{0});
    for (std::size_t k = 0; k < placed.size(); ++k) {
      std::vector<std::uint64_t> offsets = stages[k]->offsets();
      for (std::uint64_t &offset : offsets) offset += level_at[k];
      std::vector<std::byte> bytes = placed_directory(placed[k].directory, placed[k].at, offsets, stages[k]->sizes());
      if (bytes.size() != placed[k].bytes) throw GeoError("cannot write " + r.options.out + ": a directory moved");
      point_next(bytes, placed[k].directory, k + 1 < placed.size() ? placed[k + 1].at : 0);
      head.insert(head.end(), bytes.begin(), bytes.end());
    }
    write_all(file, r.options.out, head.data(), head.size(), 0);
    for (std::size_t k = stages.size(); k-- > 0;)
      append_file(stages[k]->path(), file, level_at[k], stages[k]->bytes(), r.options.out);
  } catch (...) {
    close(file);
    throw;
  }
  if (close(file) != 0) cannot_write(r.options.out, errno);
}
