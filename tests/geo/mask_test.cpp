// mask: the sample's river lines, in any vector format and coordinate
// system, burn the stream cells of the sample's own river raster to within
// one cell (the buffer: buffer_test.cpp).
#include <gdal_utils.h>

#include <cstring>

#include "geo_fixture.h"
#include "tools/mask.h"

namespace {

// The raw rasters carry no dimensions of their own, so these two must match the sample's grid:
// cell (i, j) is read at i * columns + j, and 344 x 403 makes 138,632 cells.
constexpr int lines = 344;
constexpr int columns = 403;

std::vector<std::uint8_t> mask_cells(const fs::path &raster) {
  const auto bytes = bytes_of(raster);
  return {bytes.begin(), bytes.end()};
}

// Cells of `a` with no cell of `b` among themselves and their eight neighbours.
long long farther_than_one_cell(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
  long long far = 0;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      // Zero cells of `a` are passed over, so an empty `a` gives 0 whatever `b` holds. One call
      // therefore proves little; the test calls it in both directions.
      if (a[i * columns + j] == 0) continue;
      bool near = false;
      for (int di = -1; di <= 1; ++di)
        for (int dj = -1; dj <= 1; ++dj) {
          const int y = i + di, x = j + dj;
          // The bounds come before the index, as cells on the edge have neighbours off the grid:
          // for (0, 0) four of the nine positions are looked at.
          if (y >= 0 && y < lines && x >= 0 && x < columns && b[y * columns + x] != 0) near = true;
        }
      if (!near) ++far;
    }
  return far;
}

// The sample's rivers written in another format and coordinate system.
fs::path converted(const fs::path &directory, const char *format, const char *file, const char *srs) {
  const fs::path out = directory / file;
  CPLStringList args;
  for (const char *arg : {"-f", format, "-t_srs", srs}) args.AddString(arg);
  GDALVectorTranslateOptions *options = GDALVectorTranslateOptionsNew(args.List(), nullptr);
  Dataset source = open_vector((sample / "rivers.gpkg").string());
  GDALDatasetH handle = GDALDataset::ToHandle(source.get());
  // GDAL creates the output itself from the path, as no destination dataset is passed. `done` goes
  // out of scope on return, which closes the file before the caller opens it.
  Dataset done(GDALDataset::FromHandle(GDALVectorTranslate(out.c_str(), nullptr, 1, &handle, options, nullptr)));
  GDALVectorTranslateOptionsFree(options);
  // EXPECT, because GoogleTest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(done) << CPLGetLastErrorMsg();
  return out;
}

MaskOptions masking(const fs::path &rivers, const fs::path &site) {
  MaskOptions options;
  options.dem = (sample / "dem.tif").string();
  options.rivers = rivers.string();
  options.site = site;
  options.name = "river";
  return options;
}

struct RiverSource {
  const char *name;
  const char *format;  // nullptr: the sample's GeoPackage itself
  const char *file;
  const char *srs;
  bool all_touched;
};

void PrintTo(const RiverSource &s, std::ostream *out) { *out << s.name; }

class RiverSources : public GeoTest, public ::testing::WithParamInterface<RiverSource> {};

TEST_P(RiverSources, CoverTheStreamCellsWithinOneCell) {
  const RiverSource &source = GetParam();
  const fs::path rivers =
      source.format == nullptr ? sample / "rivers.gpkg" : converted(images, source.format, source.file, source.srs);
  MaskOptions options = masking(rivers, site);
  options.all_touched = source.all_touched;
  const MaskReport report = rasterize_rivers(options, GDALDummyProgress);

  const auto burnt = mask_cells(report.raster);
  const auto streams = mask_cells(sample / "river.raw");
  // Both vectors are indexed with the same positions below, so a difference in size has to stop
  // the test here.
  ASSERT_EQ(burnt.size(), streams.size());
  // The first direction finds streams that were missed, the second burnt cells away from any
  // stream. A raster burnt all over would pass the first alone, an empty one the second alone.
  EXPECT_EQ(farther_than_one_cell(streams, burnt), 0);
  EXPECT_EQ(farther_than_one_cell(burnt, streams), 0);
  EXPECT_GT(report.river_cells, 4000);
  for (std::uint8_t cell : burnt) ASSERT_LE(cell, 1);
  EXPECT_EQ(fields(descr_at(descr_of(report.raster))), (std::vector<int>{lines, columns, 1, 0, 1, 83}));
  EXPECT_STREQ(open_raster(report.raster.string())->GetDriver()->GetDescription(), "ENVI");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RiverSources,
    ::testing::Values(RiverSource{"GeoPackage", nullptr, "", "", false},
                      RiverSource{"GeoPackageAllTouched", nullptr, "", "", true},
                      RiverSource{"GeoJsonInConusAlbers", "GeoJSON", "rivers.geojson", "EPSG:5070", false},
                      RiverSource{"ShapefileInWebMercator", "ESRI Shapefile", "rivers.shp", "EPSG:3857", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GeoTest, RiversOutsideTheGridAreRefused) {
  const fs::path far = images / "far.geojson";
  // The stream is a temporary, closed at the end of the statement, so the file is complete when it
  // is read.
  std::ofstream(far) << R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {},
      "geometry": {"type": "LineString", "coordinates": [[-80.0, 40.0], [-80.1, 40.1]]}}]})";
  try {
    rasterize_rivers(masking(far, site), GDALDummyProgress);
    FAIL() << "not refused";
  } catch (const GeoError &error) {
    EXPECT_NE(std::strstr(error.what(), "crosses the grid"), nullptr) << error.what();
  }
  // The refusal must come before a raster is left in the site.
  EXPECT_FALSE(fs::exists(site / "river.raw"));
}

}  // namespace
