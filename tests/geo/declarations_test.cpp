// smooth honours what a DEM declares: a nodata value, scale, offset, unit
// and description from the file or from its .aux.xml sidecar, carried to
// OUT; statistics written only where they are those of OUT's cells.
#include <algorithm>
#include <cmath>

#include "geo_fixture.h"
#include "run_binary.h"

namespace {

constexpr int lines = 30;
constexpr int columns = 40;

std::vector<std::string> geo(std::vector<std::string> args) {
  args.insert(args.begin(), DORVELUNE_GEO);
  return args;
}

// Stored values of an Int16 DEM whose elevations are value x 0.1 + 50 m,
// with two cells of -9999 declared nodata only in the sidecar.
std::vector<std::int16_t> stored_values() {
  std::vector<std::int16_t> cells;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) cells.push_back(static_cast<std::int16_t>(1000 + 7 * i - 3 * j + (i * j) % 5));
  cells[5] = cells[600] = -9999;
  return cells;
}

constexpr const char *sidecar =
    "<PAMDataset>\n  <PAMRasterBand band=\"1\">\n    <Description>bare earth</Description>\n"
    "    <NoDataValue>-9999</NoDataValue>\n    <Offset>50</Offset>\n    <Scale>0.1</Scale>\n"
    "    <UnitType>m</UnitType>\n  </PAMRasterBand>\n</PAMDataset>\n";

class Declarations : public GeoTest {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    make_geotiff(images / "dem.tif", lines, columns, GDT_Int16, stored_values());
    std::ofstream(images / "dem.tif.aux.xml") << sidecar;
  }

  Outcome smooth(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-q", "smooth", (images / "dem.tif").string(), (images / "out.tif").string(),
                                     "-n", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_binary({geo(args), images, "", {}, 0});
  }
};

TEST_F(Declarations, TheSidecarsNodataScaleOffsetUnitAndDescriptionReachTheOutput) {
  const Outcome done = smooth();
  ASSERT_EQ(done.status, 0) << done.err;
  Dataset out = open_raster((images / "out.tif").string());
  GDALRasterBand &band = *out->GetRasterBand(1);
  int has = FALSE;
  EXPECT_EQ(band.GetNoDataValue(&has), -9999);
  EXPECT_TRUE(has);
  EXPECT_EQ(band.GetScale(), 0.1);
  EXPECT_EQ(band.GetOffset(), 50);
  EXPECT_STREQ(band.GetUnitType(), "m");
  EXPECT_STREQ(band.GetDescription(), "bare earth");
  // The nodata cells stayed nodata and entered no window: every smoothed
  // cell lies within the valid cells' range, far above -9999.
  const std::vector<double> cells = read_channel<double>(band, nullptr);
  std::vector<std::int16_t> valid = stored_values();
  valid.erase(valid.begin() + 600);
  valid.erase(valid.begin() + 5);
  const auto [low, high] = std::minmax_element(valid.begin(), valid.end());
  EXPECT_EQ(cells[5], -9999);
  EXPECT_EQ(cells[600], -9999);
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (k == 5 || k == 600) continue;
    ASSERT_GE(cells[k], *low) << k;
    ASSERT_LE(cells[k], *high) << k;
  }
  // The sidecar is read, never written: no new one beside the DEM or OUT.
  const std::vector<char> after = bytes_of(images / "dem.tif.aux.xml");
  EXPECT_EQ(std::string(after.begin(), after.end()), sidecar);
  EXPECT_FALSE(fs::exists(images / "out.tif.aux.xml"));
  EXPECT_STREQ(band.GetMetadataItem("STATISTICS_VALID_PERCENT"), "99.83");
}

TEST_F(Declarations, ALossyCodecLeavesTheStatisticsOutAndTheReportSaysSo) {
  const Outcome lossless = smooth();
  ASSERT_EQ(lossless.status, 0) << lossless.err;
  Dataset kept = open_raster((images / "out.tif").string());
  EXPECT_NE(kept->GetRasterBand(1)->GetMetadataItem("STATISTICS_MEAN"), nullptr);
  kept.reset();

  std::vector<std::string> args = {"smooth", (images / "dem.tif").string(), (images / "out.tif").string(), "-n", "3",
                                   "--co", "COMPRESS=LERC", "--co", "MAX_Z_ERROR=2"};
  const Outcome lossy = run_binary({geo(args), images, "", {}, 0});
  ASSERT_EQ(lossy.status, 0) << lossy.err;
  EXPECT_NE(lossy.out.find("no statistics written: COMPRESS=LERC with MAX_Z_ERROR=2 is lossy, so the cells of " +
                           (images / "out.tif").string() + " are not those smoothed\n"),
            std::string::npos)
      << lossy.out;
  Dataset out = open_raster((images / "out.tif").string());
  EXPECT_EQ(out->GetRasterBand(1)->GetMetadataItem("STATISTICS_MEAN"), nullptr);
}

// On a coastal DEM whose nodata is 0, land and sea cells of +1 and -1
// smooth to 0: such a cell is moved one unit beside it, toward its own
// elevation, so that no valid cell reads as nodata.
TEST_F(GeoTest, AnEstimateEqualToTheNodataValueIsMovedBesideIt) {
  std::vector<std::int16_t> cells;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) cells.push_back(static_cast<std::int16_t>(j < 3 ? 0 : (i + j) % 2 ? 1 : -1));
  make_geotiff(images / "coast.tif", lines, columns, GDT_Int16, cells, 0.0);
  const fs::path out = images / "out.tif";
  const Outcome done = run_binary(
      {geo({"smooth", (images / "coast.tif").string(), out.string(), "-n", "4"}), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  Dataset written = open_raster(out.string());
  const std::vector<double> result = read_channel<double>(*written->GetRasterBand(1), nullptr);
  long long moved = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (cells[k] == 0) {
      EXPECT_EQ(result[k], 0) << k;
      continue;
    }
    ASSERT_NE(result[k], 0) << k;
    moved += std::abs(result[k]) == 1 ? 1 : 0;
  }
  EXPECT_GT(moved, 0);
  EXPECT_NE(done.out.find(" smoothed cells came out as the nodata value 0 and were moved beside it\n"),
            std::string::npos)
      << done.out;
}

// Rivers that cross nodata: their cells there are nodata, not kept, in the
// report's counts. The sample with its first 150 columns nodata; the rivers
// burnt by mask, which burns them as smooth does.
TEST_F(GeoTest, RiverCellsInNodataAreCountedAsNodata) {
  const fs::path dem = images / "dem.tif", out = images / "out.tif";
  fs::copy_file(sample / "dem.tif", dem);
  int lines = 0, columns = 0;
  {
    Dataset raster(GDALDataset::Open(dem.string().c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    ASSERT_TRUE(raster);
    GDALRasterBand &band = *raster->GetRasterBand(1);
    lines = band.GetYSize();
    columns = band.GetXSize();
    std::vector<std::int16_t> cells = read_channel<std::int16_t>(band, nullptr);
    for (std::size_t k = 0; k < cells.size(); ++k)
      if (static_cast<int>(k % columns) < 150) cells[k] = -32768;
    write_channel(band, cells);
    ASSERT_EQ(band.SetNoDataValue(-32768), CE_None);
  }
  const std::string rivers = (sample / "rivers.gpkg").string();
  const Outcome burnt = run_binary({geo({"-q", "mask", dem.string(), rivers, "site", "river"}), images, "", {}, 0});
  ASSERT_EQ(burnt.status, 0) << burnt.err;
  const std::vector<char> river = bytes_of(site / "river.raw");
  ASSERT_EQ(river.size(), static_cast<std::size_t>(lines) * columns);
  long long inside = 0, outside = 0;
  for (std::size_t k = 0; k < river.size(); ++k)
    if (river[k] == 1) ++(static_cast<int>(k % columns) < 150 ? inside : outside);
  ASSERT_GT(inside, 0);
  ASSERT_GT(outside, 0);

  const Outcome done =
      run_binary({geo({"smooth", dem.string(), out.string(), "-n", "5", "--rivers", rivers}), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  const long long nodata = 150LL * lines, kept = outside;
  const long long smoothed = static_cast<long long>(lines) * columns - nodata - kept;
  EXPECT_NE(done.out.find(std::to_string(smoothed) + " cells smoothed, " + std::to_string(kept) +
                          " kept (rivers or mask), " + std::to_string(nodata) + " nodata; "),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("\n" + std::to_string(kept) + " river cells kept\n"), std::string::npos) << done.out;
}

}  // namespace
