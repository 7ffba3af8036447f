/*
 * Makes the compressed tiles of one tile row by having GDAL write the row as a small GeoTIFF in
 * memory. output_tile_lines() finds how many lines a tile has under the request's options, or 0
 * when there are no tiles to make this way. encode_tile_row() then writes a row's lines, closes
 * the file, reads its TIFF directory and returns the tiles' bytes end to end with their sizes.
 */
#include "tile_rows.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/tiff_directory.h"
#include "smooth_output.h"

namespace {

// A name of GDAL's memory file system that no other call uses.
std::string memory_file(const char *what) {
  static std::atomic<unsigned long long> next{0};
  return "/vsimem/dorvelune-" + std::string(what) + "-" + std::to_string(getpid()) + "-" + std::to_string(next++) +
         ".tif";
}

// The whole memory file, removed.
std::vector<std::byte> take_memory_file(const std::string &name) {
  // Stays 0 if there is no such file, and the result is then empty. The bytes are copied before
  // the unlink frees them.
  vsi_l_offset length = 0;
  const GByte *data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
  std::vector<std::byte> bytes;
  if (data != nullptr) {
    const auto *first = reinterpret_cast<const std::byte *>(data);
    bytes.assign(first, first + length);
  }
  VSIUnlink(name.c_str());
  return bytes;
}

}  // namespace

int output_tile_lines(const SmoothingRequest &r) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) return 0;
  CPLStringList options;
  for (const std::string &option : output_options(r)) options.AddString(option.c_str());
  // Lets the probe close without its unwritten blocks being filled in and compressed.
  options.SetNameValue("SPARSE_OK", "TRUE");
  const std::string name = memory_file("probe");
  // In the output's cell type, which its predictor must suit. A refusal
  // here is the single writer's to report, with its own words.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // Left at 0 when the probe cannot be created, which gives the answer 0 below.
  int block_columns = 0, block_lines = 0;
  {
    Dataset probe(driver->Create(name.c_str(), r.columns, 1, 1, r.output_type, options.List()));
    if (probe) probe->GetRasterBand(1)->GetBlockSize(&block_columns, &block_lines);
  }
  CPLPopErrorHandler();
  // The quiet handler only hides the message; the error itself stays set until it is cleared here.
  CPLErrorReset();
  VSIUnlink(name.c_str());
  // A one-line raster in strips has strips of one line; tiles are 16 lines or more.
  return block_lines > 1 ? block_lines : 0;
}

EncodedRow encode_tile_row(const SmoothingRequest &r, const void *cells, int lines) {
  const std::string name = memory_file("row");
  {
    Dataset file = create_smooth_geotiff(r, name, r.options.out, {}, lines);
    // Cleared here because the last error is what tells, after the close, whether writing failed.
    CPLErrorReset();
    if (file->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, r.columns, lines, const_cast<void *>(cells), r.columns, lines,
                                         r.output_type, 0, 0, nullptr) != CE_None)
      throw GeoError("cannot write " + r.options.out + gdal_reason());
    // Closing writes out what GDAL still holds, tiles and directory, so the file can be read only
    // after this. It returns no status.
    file.reset();
    if (CPLGetLastErrorType() >= CE_Failure) throw GeoError("cannot write " + r.options.out + gdal_reason());
  }
  const std::vector<std::byte> file = take_memory_file(name);
  const TiffDirectory directory = read_tiff_directory(file);
  const std::vector<std::uint64_t> offsets = directory.numbers(tile_offsets), sizes = directory.numbers(tile_sizes);
  if (offsets.empty() || offsets.size() != sizes.size())
    throw GeoError("cannot write " + r.options.out + ": no tiles made");
  EncodedRow row;
  row.sizes = sizes;
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    // Compared by subtraction so that no sum can overflow: offset 900 and size 200 in a file of
    // 1000 bytes leave 100, and the tile is refused.
    if (offsets[k] > file.size() || file.size() - offsets[k] < sizes[k])
      throw GeoError("cannot write " + r.options.out + ": a tile lies beyond its file");
    const auto from = file.begin() + static_cast<std::ptrdiff_t>(offsets[k]);
    // Packed without gaps, so the sizes alone locate the tiles: with sizes 30 and 50, the second
    // begins at byte 30.
    row.bytes.insert(row.bytes.end(), from, from + static_cast<std::ptrdiff_t>(sizes[k]));
  }
  return row;
}
