// smooth streams a raster in bands of lines cut into blocks of columns: the
// output, byte for byte, and the report must not depend on where the bands
// and blocks cut the windows. The real binary, wide and tall rasters with
// nodata and protection, cut at every line and every column, against the
// same run in whole lines.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <map>

#include "geo_fixture.h"
#include "run_binary.h"

namespace {

std::vector<std::string> geo(std::vector<std::string> args) {
  args.insert(args.begin(), DORVELUNE_GEO);
  return args;
}

enum class Holes { none, declared, nan };
enum class Protection { none, mask, rivers };

struct Cut {
  const char *name;
  int lines;
  int columns;
  GDALDataType type;
  Holes holes;
  Protection protection;
  int n;
};

// Rough terrain, neighbours a few metres apart.
double rough(int i, int j) {
  const std::uint32_t h = (static_cast<std::uint32_t>(i) * 7919u + static_cast<std::uint32_t>(j) * 104729u) * 2654435761u;
  return 300 + static_cast<double>(h % 2001) / 250.0 + 0.75 * i - 0.5 * j;
}

// A hole at scattered cells, and a ragged run of them along the left border.
bool hole(int i, int j) { return (i * 31 + j * 17) % 23 == 0 || j < (i % 5); }

void make_dem(const Cut &c, const fs::path &path) {
  std::vector<double> cells;
  for (int i = 0; i < c.lines; ++i)
    for (int j = 0; j < c.columns; ++j) {
      double z = c.type == GDT_Float32 ? rough(i, j) : std::round(rough(i, j));
      if (c.holes == Holes::declared && hole(i, j)) z = -9999;
      if (c.holes == Holes::nan && hole(i, j)) z = std::nan("");
      cells.push_back(z);
    }
  make_geotiff(path, c.lines, c.columns, c.type, cells,
               c.holes == Holes::declared ? std::optional<double>(-9999) : std::nullopt);
}

// A Byte mask raster on the DEM's grid: 1 on a diagonal band of cells.
void make_mask(const Cut &c, const fs::path &path) {
  std::vector<std::uint8_t> cells;
  for (int i = 0; i < c.lines; ++i)
    for (int j = 0; j < c.columns; ++j) cells.push_back((i + 2 * j) % 19 < 3 ? 1 : 0);
  make_geotiff(path, c.lines, c.columns, GDT_Byte, cells);
}

// Rivers across the grid (make_geotiff's): a zigzag over every line and column.
void make_rivers(const Cut &c, const fs::path &path) {
  const double west = -84.4, north = 36.7, cell = 1.0 / 1200;
  std::ofstream out(path);
  out << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
      << R"("geometry":{"type":"LineString","coordinates":[)";
  for (int k = 0; k <= 8; ++k) {
    const double x = west + cell * (c.columns - 0.5) * k / 8.0;
    const double y = north - cell * (k % 2 == 0 ? 0.5 : c.lines - 0.5);
    out << (k > 0 ? "," : "") << "[" << std::setprecision(12) << x << "," << y << "]";
  }
  out << "]}}]}\n";
}

class CutEverywhere : public GeoTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutEverywhere, BlocksOfAnySizeGiveTheBytesOfWholeLines) {
  const Cut &c = GetParam();
  const fs::path dem = images / "dem.tif";
  make_dem(c, dem);
  // Output tiles of 16 x 16: blocks end inside tiles and tiles inside blocks.
  std::vector<std::string> args = {"smooth", dem.string(), "", "-n", std::to_string(c.n), "--co", "BLOCKXSIZE=16",
                                   "--co", "BLOCKYSIZE=16"};
  if (c.protection == Protection::mask) {
    make_mask(c, images / "mask.tif");
    args.insert(args.end(), {"--mask", (images / "mask.tif").string()});
  } else if (c.protection == Protection::rivers) {
    make_rivers(c, images / "rivers.geojson");
    args.insert(args.end(), {"--rivers", (images / "rivers.geojson").string()});
  }
  const auto run = [&](const std::string &name, const std::string &lines, const std::string &columns,
                       const std::vector<std::string> &extra) {
    std::vector<std::string> command = args;
    command[2] = (images / (name + ".tif")).string();
    command.insert(command.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env = {{"DORVELUNE_GEO_BAND_LINES", lines}};
    if (!columns.empty()) env["DORVELUNE_GEO_BLOCK_COLUMNS"] = columns;
    const Outcome done = run_binary({geo(command), images, "", env, 0});
    EXPECT_EQ(done.status, 0) << name << ": " << done.err;
    // The report names the output: the same name for every run.
    std::string report = done.out;
    for (std::size_t at; (at = report.find(name + ".tif")) != std::string::npos;)
      report.replace(at, name.size() + 4, "OUT.tif");
    return std::make_pair(bytes_of(images / (name + ".tif")), report);
  };
  // Blocks of one column cut the windows at every column, bands of one line
  // at every line; the others cut them at offsets that drift. Each is
  // written as bands of whole lines of its height write it (GDAL fills the
  // tiles beyond the raster's edge by how they were first written), and
  // reports what the whole raster in one band reports.
  const std::vector<std::string> widths = {"1", "2", "7", std::to_string(c.n), std::to_string(c.n + 1), "40"};
  const std::string all = std::to_string(c.columns);
  const auto whole = run("whole", "0", all, {});
  ASSERT_FALSE(whole.first.empty());
  for (const std::string height : {"1", "5", "0"}) {
    // On two threads the stages take turns on one thread; else they overlap.
    const std::vector<std::string> threads =
        height == std::string("5") ? std::vector<std::string>{"--threads", "2"} : std::vector<std::string>{};
    const auto lines = run("lines_" + height, height, all, threads);
    EXPECT_EQ(lines.second, whole.second) << "bands of " << height << " lines";
    for (const std::string &width : widths) {
      const std::string name = "cut_" + height + "x" + width;
      const auto cut = run(name, height, width, threads);
      EXPECT_TRUE(cut.first == lines.first) << name << ": the output's bytes differ";
      EXPECT_EQ(cut.second, whole.second) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rasters, CutEverywhere,
    ::testing::Values(Cut{"wide_int16_nodata_mask_n5", 12, 150, GDT_Int16, Holes::declared, Protection::mask, 5},
                      Cut{"tall_int16_nodata_rivers_n5", 150, 12, GDT_Int16, Holes::declared, Protection::rivers, 5},
                      Cut{"wide_float_nan_rivers_n33", 36, 120, GDT_Float32, Holes::nan, Protection::rivers, 33},
                      Cut{"tall_float_nan_mask_n33", 120, 36, GDT_Float32, Holes::nan, Protection::mask, 33},
                      Cut{"wide_uint16_n4", 9, 140, GDT_UInt16, Holes::none, Protection::none, 4}),
    [](const auto &info) { return std::string(info.param.name); });

// smooth -n 5 of images/dem.tif under images/mask.tif with `extra`, once for
// each width of the column blocks ("": smooth's own), each output's bytes
// in `outputs`.
void smooth_in_blocks(const fs::path &images, const std::vector<std::string> &widths,
                      const std::vector<std::string> &extra, const std::map<std::string, std::string> &env,
                      std::vector<std::vector<char>> &outputs) {
  for (const std::string &columns : widths) {
    const fs::path out = images / ("out" + columns + ".tif");
    std::vector<std::string> args = {"-q", "smooth", (images / "dem.tif").string(), out.string(), "-n",
                                     "5",  "--mask", (images / "mask.tif").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> environment = env;
    if (!columns.empty()) environment["DORVELUNE_GEO_BLOCK_COLUMNS"] = columns;
    const Outcome done = run_binary({geo(args), images, "", environment, 0});
    ASSERT_EQ(done.status, 0) << done.err;
    outputs.push_back(bytes_of(out));
  }
}

// A raster too wide for bands of whole lines of a tile's height is cut
// into blocks by smooth itself: the same bytes as whole lines in the bands
// it would have cut them into.
TEST_F(GeoTest, AWideRasterStreamedInItsOwnBlocksGivesTheBytesOfWholeLines) {
  const Cut c{"wide", 40, 60000, GDT_Int16, Holes::declared, Protection::mask, 5};
  make_dem(c, images / "dem.tif");
  make_mask(c, images / "mask.tif");
  std::vector<std::vector<char>> outputs;
  ASSERT_NO_FATAL_FAILURE(smooth_in_blocks(images, {"", "60000"}, {}, {}, outputs));
  EXPECT_TRUE(outputs[0] == outputs[1]);
}

// GDAL fills an edge tile beyond the raster by how the tile was first
// written: each tile is written whole, so that the file is the one of a
// single band whatever the band height (the default one follows the bytes a
// band holds for each cell), here with edge tiles on the right and at the
// bottom, and nodata.
TEST_F(GeoTest, EveryBandHeightGivesTheBytesOfOneBand) {
  const Cut c{"edges", 301, 277, GDT_Int16, Holes::declared, Protection::none, 5};
  make_dem(c, images / "dem.tif");
  std::vector<std::vector<char>> outputs;
  for (const std::string height : {"301", "0", "1", "7", "100", "256", "300"}) {
    const fs::path out = images / ("out" + height + ".tif");
    const Outcome done = run_binary({geo({"-q", "smooth", (images / "dem.tif").string(), out.string(), "-n", "5"}),
                                     images, "", {{"DORVELUNE_GEO_BAND_LINES", height}}, 0});
    ASSERT_EQ(done.status, 0) << done.err;
    outputs.push_back(bytes_of(out));
    EXPECT_TRUE(outputs.back() == outputs.front()) << "bands of " << height << " lines";
  }
}

// A COG's overviews are made from whole lines: the blocks of a band are
// joined into them, and the file is the one of whole lines.
TEST_F(GeoTest, ACogStreamedInBlocksIsTheCogOfWholeLines) {
  const Cut c{"wide_cog", 40, 700, GDT_Int16, Holes::declared, Protection::mask, 5};
  make_dem(c, images / "dem.tif");
  make_mask(c, images / "mask.tif");
  std::vector<std::vector<char>> outputs;
  ASSERT_NO_FATAL_FAILURE(smooth_in_blocks(images, {"700", "7", "256"}, {"--of", "COG", "--co", "BLOCKSIZE=128"},
                                           {{"DORVELUNE_GEO_BAND_LINES", "16"}}, outputs));
  EXPECT_TRUE(outputs[0] == outputs[1]) << "blocks of 7 columns";
  EXPECT_TRUE(outputs[0] == outputs[2]) << "blocks of 256 columns";
}

}  // namespace
