// The directory of a one-image TIFF (classic or BigTIFF, either byte
// order) as bytes: read from a file that GDAL made, and written again
// elsewhere with the places of its tiles replaced. That is how tiles
// compressed apart are placed in one GeoTIFF: GDAL makes the file without
// tiles (every tag it writes, georeferencing and nodata included), the tiles
// go at offsets of their own, and the directory that points at them is
// written after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The tags that place the tiles (or strips) in the file.
enum TiffPlaceTag : std::uint16_t { strip_offsets = 273, strip_sizes = 279, tile_offsets = 324, tile_sizes = 325 };

struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::vector<std::byte> value;  // count values, in the file's byte order
};

struct TiffDirectory {
  bool big = false;                // BigTIFF
  bool little = true;              // "II"
  std::vector<TiffEntry> entries;  // in the file's order, ascending tags

  // The values of an entry of unsigned integers (SHORT, LONG, LONG8), such
  // as the offsets and sizes of the tiles or strips.
  std::vector<std::uint64_t> numbers(std::uint16_t tag) const;
  // Whether the image is tiled: tiles are placed by TileOffsets and
  // TileByteCounts, strips by StripOffsets and StripByteCounts.
  bool tiled() const;
};

// Reads the one directory of a whole TIFF file; throws GeoError on bytes
// that are not one, or hold more than one image.
TiffDirectory read_tiff_directory(const std::vector<std::byte> &file);

// The first bytes of the file, which point at a directory at `at`: 8 for a
// classic TIFF, 16 for a BigTIFF.
std::vector<std::byte> tiff_header(const TiffDirectory &directory, std::uint64_t at);

// The directory written at `at`, followed by the values that do not fit in
// its entries, with the tiles (or strips) at `offsets` of `sizes` bytes.
// Throws GeoError when a classic TIFF cannot point that far.
std::vector<std::byte> placed_directory(const TiffDirectory &directory, std::uint64_t at,
                                        const std::vector<std::uint64_t> &offsets,
                                        const std::vector<std::uint64_t> &sizes);

// The most a classic TIFF can address.
constexpr std::uint64_t classic_tiff_limit = 0xFFFFFFFFull;
