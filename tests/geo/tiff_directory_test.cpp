// The directory of a GeoTIFF that GDAL made, written again after its tiles
// (or strips) moved elsewhere in the file: GDAL reads the same cells and
// metadata, in both byte orders, classic and BigTIFF; bytes that are no
// such TIFF are refused.
#include "common/tiff_directory.h"

#include <cstring>

#include "geo_fixture.h"

namespace {

// One way for GDAL to lay out the original file. The name becomes the end of the test's name, so
// it must be unique and hold only letters and digits.
struct Layout {
  std::string name;
  std::vector<std::string> options;  // GDAL's creation options
};

// Lets GoogleTest name the layout in its messages instead of dumping the struct's bytes.
void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class TiffPlacing : public GeoTest, public ::testing::WithParamInterface<Layout> {};

std::vector<std::byte> file_bytes(const fs::path &path) {
  const std::vector<char> chars = bytes_of(path);
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

void write_file(const fs::path &path, const std::vector<std::byte> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes over what is there and grows the file where needed; resize fills the gap with zeros. With
// 16 bytes in the file, 5 bytes put at 19 make it 24 long, and bytes 16 to 18 stay zero.
void put_at(std::vector<std::byte> &file, std::size_t at, const std::vector<std::byte> &bytes) {
  if (file.size() < at + bytes.size()) file.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

// The blocks of `original` copied last first, a few bytes apart, after a
// header's room; then the directory after them, then the header.
TEST_P(TiffPlacing, ReadsAsTheOriginal) {
  const fs::path original = images / "original.tif", placed = images / "placed.tif";
  const int lines = 50, columns = 70;
  std::vector<std::int16_t> cells;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) cells.push_back(static_cast<std::int16_t>(i * 131 - j * 17 + (i * j) % 7));
  {
    Dataset grid = memory_raster(lines, columns, 1, GDT_Int16);
    write_channel(*grid->GetRasterBand(1), cells);
    double geotransform[6] = {-84.4, 1.0 / 1200, 0, 36.7, 0, -1.0 / 1200};
    grid->SetGeoTransform(geotransform);
    grid->GetRasterBand(1)->SetNoDataValue(-9999);
    write_copy("GTiff", *grid, original.string(), GetParam().options, GDALDummyProgress);
  }
  const std::vector<std::byte> bytes = file_bytes(original);
  const TiffDirectory directory = read_tiff_directory(bytes);
  // A TIFF lists its blocks either as tiles or as strips, each under tags of its own, so the tags
  // to read depend on the layout.
  const bool tiled = directory.tiled();
  const std::vector<std::uint64_t> offsets = directory.numbers(tiled ? tile_offsets : strip_offsets);
  const std::vector<std::uint64_t> sizes = directory.numbers(tiled ? tile_sizes : strip_sizes);
  // With a single block, copying last first would change no order and the test would show little.
  // Tiles of 16 x 16 give 5 x 4 = 20 blocks, strips of 7 lines give 8.
  ASSERT_GT(offsets.size(), 1u);
  ASSERT_EQ(sizes.size(), offsets.size());

  // A BigTIFF header takes 16 bytes and a classic one 8, so the room kept here does for both.
  std::vector<std::byte> file(16, std::byte{0});
  std::vector<std::uint64_t> moved(offsets.size());
  // The test comes before the decrement, so k runs from the last block down to 0 and the unsigned
  // index never wraps inside the loop.
  for (std::size_t k = offsets.size(); k-- > 0;) {
    // The last block lands at 16 + 3 = 19. Offsets are stored by block number, not by place in the
    // file, so the table keeps the order of the blocks while their bytes lie in reverse.
    moved[k] = file.size() + 3;
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(offsets[k]);
    put_at(file, moved[k], {from, from + static_cast<std::ptrdiff_t>(sizes[k])});
  }
  // Rounds up to a multiple of 8: 1001 becomes 1008, and 1008 stays. The directory has to know its
  // own place, since values too long for an entry are found by their offset from the start of the
  // file.
  const std::uint64_t at = (file.size() + 7) / 8 * 8;
  put_at(file, at, placed_directory(directory, at, moved, sizes));
  put_at(file, 0, tiff_header(directory, at));
  write_file(placed, file);

  Dataset a = open_raster(original.string()), b = open_raster(placed.string());
  GDALRasterBand &x = *a->GetRasterBand(1), &y = *b->GetRasterBand(1);
  // Compared with the cells first made, not with the original file read back, so a fault shared by
  // both files would still show.
  EXPECT_EQ(read_channel<std::int16_t>(y, nullptr), cells);
  int has = FALSE;
  EXPECT_EQ(y.GetNoDataValue(&has), -9999);
  EXPECT_TRUE(has);
  double gx[6], gy[6];
  a->GetGeoTransform(gx);
  b->GetGeoTransform(gy);
  EXPECT_TRUE(std::equal(gx, gx + 6, gy));
  int block_columns = 0, block_lines = 0, other_columns = 0, other_lines = 0;
  x.GetBlockSize(&block_columns, &block_lines);
  y.GetBlockSize(&other_columns, &other_lines);
  EXPECT_EQ(other_columns, block_columns);
  EXPECT_EQ(other_lines, block_lines);
  // GDAL gives a null pointer when the item is absent, from which no std::string may be built.
  auto compression = [](GDALDataset &d) {
    const char *value = d.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    return std::string(value == nullptr ? "none" : value);
  };
  EXPECT_EQ(compression(*b), compression(*a));
  EXPECT_EQ(read_tiff_directory(file).big, directory.big);
}

// The blocks are copied without being decoded, so the new header must keep the byte order of the
// old one; the big-endian layouts would read back wrong otherwise.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffPlacing,
    ::testing::Values(
        Layout{"ClassicTiles", {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE", "PREDICTOR=2"}},
        Layout{"BigTiffTiles", {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16", "COMPRESS=LZW", "BIGTIFF=YES"}},
        Layout{"BigEndianClassicTiles", {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=32", "ENDIANNESS=BIG"}},
        Layout{"BigEndianBigTiffTiles",
               {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "ENDIANNESS=BIG", "BIGTIFF=YES", "COMPRESS=DEFLATE"}},
        Layout{"ClassicStrips", {"TILED=NO", "BLOCKYSIZE=7", "COMPRESS=DEFLATE"}}),
    [](const auto &info) { return info.param.name; });

TEST(TiffDirectory, RefusesWhatIsNoOneImageTiff) {
  // Takes a std::string, not a C string, because the texts hold zero bytes; for the same reason
  // the literals below give their lengths.
  auto bytes = [](const std::string &text) {
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
  };
  // Little-endian: a count of one entry, then tag 256, type 3 (a 16-bit number), one value, 5. The
  // offset of the next directory is left out, for each use to add its own.
  const std::string directory_of_one =
      std::string("\x01\x00", 2) + std::string("\x00\x01\x03\x00\x01\x00\x00\x00\x05\x00\x00\x00", 12);
  // Each case departs from a readable file in one respect: the offset 0xff points past 8 bytes,
  // the next directory's offset is 8 where 0 would end the chain, and type 0x63 is 99.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"too short", "II*"},
      {"no byte order", std::string("IM*\0\x08\0\0\0", 8)},
      {"no magic number", std::string("II\x2b\x01\x08\0\0\0", 8)},
      {"directory beyond the end", std::string("II*\0\xff\0\0\0", 8)},
      {"a second image", std::string("II*\0\x08\0\0\0", 8) + directory_of_one + std::string("\x08\0\0\0", 4)},
      {"a type unknown", std::string("II*\0\x08\0\0\0", 8) +
                             std::string("\x01\x00\x00\x01\x63\x00\x01\x00\x00\x00\x05\x00\x00\x00", 14) +
                             std::string(4, '\0')},
  };
  for (const auto &[name, text] : cases) EXPECT_THROW(read_tiff_directory(bytes(text)), GeoError) << name;
  // The same directory as in the second-image case, now ended by a zero offset, is accepted; so it
  // was that offset that was refused.
  const TiffDirectory one =
      read_tiff_directory(bytes(std::string("II*\0\x08\0\0\0", 8) + directory_of_one + std::string(4, '\0')));
  EXPECT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.numbers(256), std::vector<std::uint64_t>{5});
  // Classic TIFF keeps offsets in 32 bits. One past the limit must throw, for the directory's own
  // offset here and for a block's below, rather than be cut short.
  EXPECT_THROW(tiff_header(one, classic_tiff_limit + 1), GeoError);
  EXPECT_THROW(placed_directory(one, 16, {classic_tiff_limit + 1}, {1}), GeoError);
}

}  // namespace
