/*
 * Lets several writers fill one GeoTIFF by giving each a separate stretch of a temporary file and
 * writing the TIFF directory last. The constructor creates that file and sizes the tile tables
 * from a tile-less file that GDAL makes in memory. For each line of tiles, reserve() moves the end
 * of the file on, place_tiles() writes the bytes at the offset it gave, and record() stores where
 * each tile lies. commit() must come last: it writes the directory after the reserved space and
 * the header at byte 0, then commits the temporary file.
 */
#include "placed_output.h"

#include <cpl_vsi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "file_writes.h"
#include "common/tiff_directory.h"
#include "smooth_output.h"

namespace {

// The header's room at the start of the file: a BigTIFF's header is 16 bytes.
constexpr std::uint64_t header_room = 16;
constexpr std::uint64_t page = 4096;

// Integer division drops the remainder, so a multiple of `step` stays as it is: with a step of
// 4096, 16 gives 4096 and 4096 gives 4096.
std::uint64_t round_up(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

// The directory GDAL makes for OUT.tif, without tiles (with the statistics
// when given), read back.
TiffDirectory skeleton(const SmoothingRequest &r, const std::vector<std::string> &extra,
                       const OutputStatistics *statistics = nullptr) {
  // A name of its own: the Python module may assemble several files at once.
  static std::atomic<unsigned long long> next{0};
  const std::string name =
      "/vsimem/dorvelune-skeleton-" + std::to_string(getpid()) + "-" + std::to_string(next++) + ".tif";
  // With SPARSE_OK, GDAL leaves out the blocks never written, so the file in memory stays small
  // however large the raster is.
  std::vector<std::string> options = {"SPARSE_OK=TRUE"};
  options.insert(options.end(), extra.begin(), extra.end());
  {
    Dataset file = create_smooth_geotiff(r, name, r.options.out, options);
    if (statistics != nullptr) statistics->write_into(*file->GetRasterBand(1));
    // Closing the dataset writes what is still pending and returns no status, so the error state
    // is cleared first and read afterwards.
    CPLErrorReset();
    file.reset();
    if (CPLGetLastErrorType() >= CE_Failure) {
      VSIUnlink(name.c_str());
      throw GeoError("cannot write " + r.options.out + gdal_reason());
    }
  }
  vsi_l_offset length = 0;
  // FALSE leaves the buffer with the in-memory file, so its bytes are copied before the unlink
  // frees them.
  const GByte *data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
  std::vector<std::byte> bytes;
  if (data != nullptr)
    bytes.assign(reinterpret_cast<const std::byte *>(data), reinterpret_cast<const std::byte *>(data) + length);
  VSIUnlink(name.c_str());
  return read_tiff_directory(bytes);
}

// The BIGTIFF creation option the request gives, upper case, or "".
std::string bigtiff_option(const SmoothingRequest &r) {
  std::string value;
  // The key matches in any case, an option with nothing after the equals sign is passed over, and
  // the last match wins.
  for (const std::string &option : output_options(r))
    if (option.size() > 8 && std::equal(option.begin(), option.begin() + 8, "BIGTIFF=", [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == b;
        }))
      value = option.substr(8);
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::toupper(c); });
  return value;
}

}  // namespace

PlacedOutput::PlacedOutput(const SmoothingRequest &r, int tile_lines)
    : request_(r), output_(r.options.out, r.failures), tile_lines_(tile_lines), end_(round_up(header_room, page)) {
  // O_EXCL makes this fail if the name already exists; later opens have no O_CREAT and rely on
  // this file.
  const int file = open(output_.temporary().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0 || close(file) != 0) cannot_write(r.options.out, errno);
  const TiffDirectory directory = skeleton(r, {});
  // Rounded up so that a partly filled last row counts: 1000 lines in tiles of 256 give 4 rows.
  const long long tile_rows = (r.lines + (tile_lines - 1LL)) / tile_lines;  // in 64 bits: it may pass INT_MAX
  across_ = directory.numbers(tile_offsets).size() / static_cast<std::size_t>(tile_rows);
  offsets_.assign(directory.numbers(tile_offsets).size(), 0);
  sizes_.assign(offsets_.size(), 0);
}

std::uint64_t PlacedOutput::reserve(std::uint64_t bytes) {
  const std::uint64_t at = end_;
  // From 4096, reserving 5000 bytes returns 4096 and moves the end from 9096 up to 12288.
  end_ = round_up(end_ + bytes, page);
  return at;
}

void PlacedOutput::record(int first_line, std::uint64_t offset, const std::vector<std::uint64_t> &sizes) {
  const std::size_t first = static_cast<std::size_t>(first_line / tile_lines_) * across_;
  // Checked before anything is stored, so a line of tiles that is refused leaves both tables
  // unchanged.
  if (first_line % tile_lines_ != 0 || sizes.size() != across_ || first + across_ > offsets_.size())
    throw GeoError("a line of tiles at line " + std::to_string(first_line) + " does not fit " + request_.options.out);
  for (std::size_t k = 0; k < across_; ++k) {
    // Tiles lie back to back: sizes 100, 50 and 70 at 4096 give offsets 4096, 4196 and 4246.
    offsets_[first + k] = offset;
    sizes_[first + k] = sizes[k];
    offset += sizes[k];
  }
}

void PlacedOutput::commit(const OutputStatistics &statistics) {
  const SmoothingRequest &r = request_;
  TiffDirectory directory = skeleton(r, {}, &statistics);
  const std::uint64_t at = round_up(end_, 8);
  // Where GDAL would not have made a BigTIFF (it cannot know how well the
  // tiles compress), the tiles may still need one.
  const std::uint64_t directory_bytes = placed_directory(directory, 0, offsets_, sizes_).size();
  // The first directory is built at offset 0 only to learn its length; the real one is built
  // below, once the choice of format is settled.
  if (!directory.big && at + directory_bytes > classic_tiff_limit) {
    if (bigtiff_option(r) == "NO")
      throw GeoError("cannot write " + r.options.out + ": its tiles need a BigTIFF, and BIGTIFF=NO was given");
    directory = skeleton(r, {"BIGTIFF=YES"}, &statistics);
  }
  const std::vector<std::byte> tail = placed_directory(directory, at, offsets_, sizes_);
  const std::vector<std::byte> header = tiff_header(directory, at);
  const int file = open(output_.temporary().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) cannot_write(r.options.out, errno);
  try {
    write_at(file, r.options.out, tail.data(), tail.size(), at);
    write_at(file, r.options.out, header.data(), header.size(), 0);
  } catch (...) {
    close(file);
    throw;
  }
  if (close(file) != 0) cannot_write(r.options.out, errno);
  output_.commit();
}

void place_tiles(const std::string &path, const std::string &shown_as, const std::vector<std::byte> &bytes,
                 std::uint64_t offset) {
  const int file = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) cannot_write(shown_as, errno);
  try {
    write_at(file, shown_as, bytes.data(), bytes.size(), offset);
  } catch (...) {
    close(file);
    throw;
  }
  if (close(file) != 0) cannot_write(shown_as, errno);
}
