// smooth --of COG as the streaming writer makes it: GDAL's COG validator
// passes it with its full check, and every level equals, cell for cell,
// what GDAL's COG driver makes of the plain GeoTIFF of the same run with
// the same options, for every resampling; the full resolution's tiles are
// GDAL's own bytes.
#include <gdal_utils.h>

#include <cpl_string.h>

#include <cstring>
#include <tuple>

#include "geo_fixture.h"
#include "run_binary.h"

namespace {

struct Size {
  const char *name;
  int lines;
  int columns;
  GDALDataType type;
  std::vector<std::string> options;  // --co, besides RESAMPLING
  int overviews;                     // GDAL's: halved until a tile holds the level
  int hole;                          // the side of a square of nodata at the top left, or 0
};

void PrintTo(const Size &size, std::ostream *out) { *out << size.name; }

const Size sizes[] = {
    // One tile of the default 512 cells: no overviews.
    {"OneTile", 200, 300, GDT_Int16, {}, 0, 0},
    // Tiles cut at the right and bottom edges of every level, down to 68 x 65.
    {"TileUnaligned", 1050, 1100, GDT_Int16, {"BLOCKSIZE=128"}, 4, 0},
    // Float cells with nodata, in a BigTIFF.
    {"BigTiff", 600, 700, GDT_Float32, {"BLOCKSIZE=256", "BIGTIFF=YES"}, 2, 0},
    // A strip of a raster: its levels run down to 2 lines.
    {"Wide", 90, 2000, GDT_UInt16, {"BLOCKSIZE=64", "LEVEL=9"}, 5, 0},
    // OVERVIEW_RESAMPLING wins over a RESAMPLING given after it.
    {"OverviewResampling", 1050, 1100, GDT_Int16, {"OVERVIEW_RESAMPLING=AVERAGE", "BLOCKSIZE=256"}, 3, 0},
    // Whole tiles of nodata at the full resolution and the first overview,
    // which GDAL writes as any other tile.
    {"NodataTiles", 1050, 1100, GDT_Int16, {"BLOCKSIZE=128"}, 4, 300},
    // An option the writer leaves to GDAL's COG driver, which then copies the plain GeoTIFF.
    {"CopiedByGdal", 1050, 1100, GDT_Int16, {"BLOCKSIZE=128", "SPARSE_OK=TRUE"}, 4, 0},
};

const char *const resamplings[] = {"", "NEAREST", "AVERAGE", "BILINEAR", "CUBIC", "CUBICSPLINE", "LANCZOS"};

// A rough terrain with nodata holes.
template <typename T>
std::vector<T> terrain(const Size &size, T hole) {
  std::vector<T> cells(static_cast<std::size_t>(size.lines) * size.columns);
  for (int line = 0; line < size.lines; ++line)
    for (int column = 0; column < size.columns; ++column) {
      const std::size_t k = static_cast<std::size_t>(line) * size.columns + column;
      const bool in_hole =
          ((line / 37 + column / 53) % 11 == 3 && (line + column) % 5 != 0) || (line < size.hole && column < size.hole);
      cells[k] = in_hole ? hole : static_cast<T>(200 + (line * 7 + column * 3) % 300 + (k * 7919) % 17);
    }
  return cells;
}

std::vector<std::string> geo_args(std::vector<std::string> args) {
  args.insert(args.begin(), DORVELUNE_GEO);
  return args;
}

// Every cell of a band, as bytes: NaN compared as NaN.
std::vector<std::byte> cells_of(GDALRasterBand &band) {
  const int size = GDALGetDataTypeSizeBytes(band.GetRasterDataType());
  std::vector<std::byte> cells(static_cast<std::size_t>(band.GetXSize()) * band.GetYSize() * size);
  EXPECT_EQ(band.RasterIO(GF_Read, 0, 0, band.GetXSize(), band.GetYSize(), cells.data(), band.GetXSize(),
                          band.GetYSize(), band.GetRasterDataType(), 0, 0, nullptr),
            CE_None);
  return cells;
}

std::vector<std::string> metadata_of(GDALMajorObject &object, const char *domain = nullptr) {
  std::vector<std::string> items;
  for (char **item = object.GetMetadata(domain); item != nullptr && *item != nullptr; ++item) items.emplace_back(*item);
  return items;
}

class CogWriter : public GeoTest, public ::testing::WithParamInterface<std::tuple<Size, const char *>> {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    const Size &size = std::get<0>(GetParam());
    dem = images / "dem.tif";
    if (size.type == GDT_Float32)
      make_geotiff(dem, size.lines, size.columns, size.type, terrain<float>(size, -1e4f), -1e4);
    else if (size.type == GDT_UInt16)
      make_geotiff(dem, size.lines, size.columns, size.type, terrain<std::uint16_t>(size, 0), 0.0);
    else
      make_geotiff(dem, size.lines, size.columns, size.type, terrain<std::int16_t>(size, -9999), -9999.0);
  }

  // The creation options of the case, as --co pairs and as a list.
  std::vector<std::string> options() const {
    std::vector<std::string> all = std::get<0>(GetParam()).options;
    if (*std::get<1>(GetParam()) != '\0') all.push_back(std::string("RESAMPLING=") + std::get<1>(GetParam()));
    return all;
  }

  Outcome smooth(const fs::path &out, bool cog) const {
    std::vector<std::string> args = {"-q", "smooth", dem.string(), out.string(), "-n", "5"};
    if (cog) {
      args.insert(args.end(), {"--of", "COG"});
      for (const std::string &option : options()) args.insert(args.end(), {"--co", option});
    }
    return run_binary({geo_args(args), images, "", {}, 0});
  }

  fs::path dem;
};

TEST_P(CogWriter, IsValidAndHoldsGdalsOverviewsOfThePlainGeoTiff) {
  const Size &size = std::get<0>(GetParam());
  const fs::path plain = images / "plain.tif", cog = images / "cog.tif", gdals = images / "gdal.tif";
  for (const auto &[out, as_cog] : {std::pair{plain, false}, std::pair{cog, true}}) {
    const Outcome done = smooth(out, as_cog);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
  }
  for (const auto &entry : fs::directory_iterator(images))
    EXPECT_NE(entry.path().filename().string().rfind(".dorvelune-", 0), 0u) << entry.path();

  // GDAL's validator, reading every tile's leader and trailer.
  const Outcome valid = run_binary({{"/usr/bin/python3", DORVELUNE_COG_VALIDATOR, "--full-check=yes", cog.string()},
                                    images, "", {}, 0});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_NE(valid.out.find(cog.string() + " is a valid cloud optimized GeoTIFF"), std::string::npos) << valid.out;
  const std::vector<char> bytes = bytes_of(cog);
  const bool big = std::find(size.options.begin(), size.options.end(), "BIGTIFF=YES") != size.options.end();
  ASSERT_GT(bytes.size(), 64u);
  EXPECT_EQ(std::string(bytes.data(), 4), big ? std::string("II+\0", 4) : std::string("II*\0", 4));
  EXPECT_EQ(std::string(bytes.data() + (big ? 16 : 8), 43), "GDAL_STRUCTURAL_METADATA_SIZE=000140 bytes\n");

  // GDAL's COG driver's copy of the plain GeoTIFF, with the options smooth
  // gives it (DEFLATE, the predictor of the cell type), then the case's.
  CPLStringList argv;
  for (const char *arg : {"-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co", "BIGTIFF=IF_SAFER"}) argv.AddString(arg);
  argv.AddString("-co");
  argv.AddString(GDALDataTypeIsFloating(size.type) ? "PREDICTOR=3" : "PREDICTOR=2");
  for (const std::string &option : options()) {
    argv.AddString("-co");
    argv.AddString(option.c_str());
  }
  {
    Dataset source = open_raster(plain.string());
    GDALTranslateOptions *translate = GDALTranslateOptionsNew(argv.List(), nullptr);
    Dataset copy(GDALDataset::FromHandle(GDALTranslate(gdals.c_str(), GDALDataset::ToHandle(source.get()), translate, nullptr)));
    GDALTranslateOptionsFree(translate);
    ASSERT_TRUE(copy);
  }

  Dataset ours = open_raster(cog.string()), theirs = open_raster(gdals.string());
  EXPECT_EQ(metadata_of(*ours), metadata_of(*theirs));
  EXPECT_STREQ(ours->GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG");
  EXPECT_EQ(metadata_of(*ours, "IMAGE_STRUCTURE"), metadata_of(*theirs, "IMAGE_STRUCTURE"));
  GDALRasterBand &our_band = *ours->GetRasterBand(1), &their_band = *theirs->GetRasterBand(1);
  EXPECT_EQ(metadata_of(our_band), metadata_of(their_band));
  int found = 0;
  EXPECT_EQ(our_band.GetNoDataValue(&found), their_band.GetNoDataValue());
  EXPECT_TRUE(found);
  ASSERT_EQ(their_band.GetOverviewCount(), size.overviews);
  ASSERT_EQ(our_band.GetOverviewCount(), size.overviews);
  for (int level = -1; level < size.overviews; ++level) {
    GDALRasterBand &mine = level < 0 ? our_band : *our_band.GetOverview(level);
    GDALRasterBand &gdal = level < 0 ? their_band : *their_band.GetOverview(level);
    ASSERT_EQ(mine.GetXSize(), gdal.GetXSize()) << "level " << level;
    ASSERT_EQ(mine.GetYSize(), gdal.GetYSize()) << "level " << level;
    EXPECT_TRUE(cells_of(mine) == cells_of(gdal)) << "the cells of level " << level + 1;
    // Every tile compressed as GDAL compresses it.
    int block_columns = 0, block_lines = 0;
    mine.GetBlockSize(&block_columns, &block_lines);
    for (int y = 0; y * block_lines < mine.GetYSize(); ++y)
      for (int x = 0; x * block_columns < mine.GetXSize(); ++x) {
        const std::string tile = "BLOCK_SIZE_" + std::to_string(x) + "_" + std::to_string(y);
        const char *a = mine.GetMetadataItem(tile.c_str(), "TIFF"), *b = gdal.GetMetadataItem(tile.c_str(), "TIFF");
        ASSERT_TRUE(a != nullptr && b != nullptr) << tile;
        EXPECT_STREQ(a, b) << tile << " of level " << level + 1;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CogWriter, ::testing::Combine(::testing::ValuesIn(sizes), ::testing::ValuesIn(resamplings)),
                         [](const auto &info) {
                           const char *resampling = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + (*resampling ? resampling : "Default");
                         });

// A COG that outgrows the files the process may write fails in one line and
// leaves nothing: neither its staged tiles nor a part of OUT.
TEST_F(GeoTest, ACogThatCannotBeWrittenLeavesNothing) {
  const Size size{"", 1050, 1100, GDT_Int16, {}, 0, 0};
  const fs::path dem = images / "dem.tif", out = images / "out.tif";
  make_geotiff(dem, size.lines, size.columns, size.type, terrain<std::int16_t>(size, -9999), -9999.0);
  for (long limit : {200'000L, 2'500'000L}) {  // while the tiles are staged, and as OUT is assembled
    const Outcome failed = run_binary(
        {geo_args({"-q", "smooth", dem.string(), out.string(), "-n", "5", "--of", "COG", "--co", "COMPRESS=NONE"}),
         images, "", {}, limit});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.err.rfind("dorvelune-geo: cannot write " + out.string() + ": ", 0), 0u) << failed.err;
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(images)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dem.tif", "stderr.txt", "stdin.txt", "stdout.txt"}));
  }
}

}  // namespace
