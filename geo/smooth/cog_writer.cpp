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

#include "file_writes.h"
#include "common/dem_type.h"
#include "common/machine_limits.h"
#include "common/tiff_directory.h"
#include "overview_levels.h"
#include "tile_compression.h"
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

// The threads that compress the tiles of every level: NUM_THREADS.
int compression_threads(const std::string &value) {
  if (value == "ALL_CPUS") return CPLGetNumCPUs();
  return std::max(1, std::atoi(value.c_str()));
}

// The rows of a level's tiles compressed at once beside the one being
// gathered: two while a row is small (up to 12 MiB), so that the next
// row's tiles start while a row's last ones finish; one beyond, where a
// row's tiles are many and keep the threads busy on their own.
int rows_in_flight(LevelSize size, GDALDataType type, int tile) {
  const std::size_t row = static_cast<std::size_t>(size.columns) * GDALGetDataTypeSizeBytes(type) * tile;
  return row <= (std::size_t{12} << 20) ? 2 : 1;
}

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
  CPLStringList options = cog_tile_options(layout, layout.threads);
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
      write_at(to, shown_as, buffer.data(), static_cast<std::size_t>(got), static_cast<std::uint64_t>(out));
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
  TileJobs jobs;  // before the stages, whose jobs it runs
  std::vector<std::unique_ptr<TileStage>> stages;  // by level, the full resolution first
  std::optional<OverviewLevels> levels;

  Parts(const SmoothingRequest &request, const CogLayout &cog, const AtomicOutput &out)
      : r(request), layout(cog), output(out), jobs(cog, request.output_type, compression_threads(cog.threads)) {
    const LevelSize full{r.columns, r.lines};
    const std::vector<LevelSize> overviews =
        layout.overviews ? overview_sizes(full.columns, full.lines, layout.tile, layout.overview_count)
                         : std::vector<LevelSize>{};
    std::vector<LineConsumer> consumers;
    for (std::size_t k = 0; k <= overviews.size(); ++k) {
      const LevelSize size = k == 0 ? full : overviews[k - 1];
      stages.push_back(std::make_unique<TileStage>(r, layout, size, output.temporary() + ".tiles-" + std::to_string(k),
                                                   jobs, rows_in_flight(size, r.output_type, layout.tile)));
      TileStage *stage = stages.back().get();
      consumers.push_back([stage](int, int count, const std::byte *cells) { stage->take(count, cells); });
    }
    levels.emplace(full, overviews, r.output_type, layout.resampling, r.has_nodata, r.nodata_value,
                   compression_threads(layout.threads), std::move(consumers));
  }

  void assemble(const OutputStatistics &statistics);
};

namespace {

std::atomic<bool> owns_allocator{false};

// A raster up to 12,000 columns wide takes the buffers of up to 16 MiB
// that its levels take and give back all the time (GDAL's resampling
// chunks, 5 to 8 MiB each, and the tiles' buffers) from the heap, where
// they serve again: taken from the system, each one's pages would fault in
// anew, seconds of system time for a 10,000 x 10,000 COG. What two arenas
// keep of them stays under 130 MiB there (410 MiB at the peak), but grows
// with the columns: a wider raster keeps the threshold of 128 KiB, as does
// a run under an address-space limit.
void fit_allocator_to(int columns) {
  if (!owns_allocator || columns > 12000 || address_space_limited()) return;
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
}

}  // namespace

void return_large_buffers_to_the_system() {
  owns_allocator = true;
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

CogWriter::CogWriter(const SmoothingRequest &r, const CogLayout &layout, const AtomicOutput &output) {
  fit_allocator_to(r.columns);
  parts_ = std::make_unique<Parts>(r, layout, output);
}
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
    write_at(file, r.options.out, head.data(), head.size(), 0);
    for (std::size_t k = stages.size(); k-- > 0;)
      append_file(stages[k]->path(), file, level_at[k], stages[k]->bytes(), r.options.out);
  } catch (...) {
    close(file);
    throw;
  }
  if (close(file) != 0) cannot_write(r.options.out, errno);
}
