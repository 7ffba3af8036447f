// import then export: the sample GeoTIFF comes back cell for cell with its
// georeferencing, scaled floats come back to the centimetre, and nodata or
// out-of-range cells are refused, filled or clamped as asked.
#include <cmath>
#include <cstring>

#include "tools/export.h"
#include "geo_fixture.h"
#include "tools/import.h"

namespace {

// Holds what the round-trip checks compare. Cells are widened to double, which holds Int16 and
// Float32 values exactly, so one comparison serves both; the type is kept apart because the
// widening would hide a change of it.
struct Georeferenced {
  GDALDataType type;
  double geotransform[6];
  std::vector<double> cells;
};

Georeferenced read_tif(const fs::path &path) {
  Dataset dataset = open_raster(path.string());
  Georeferenced g;
  g.type = dataset->GetRasterBand(1)->GetRasterDataType();
  dataset->GetGeoTransform(g.geotransform);
  g.cells = read_channel<double>(*dataset->GetRasterBand(1), nullptr);
  return g;
}

// Compares the first channel's nodata and the file's placement exactly, with no tolerance. The
// expected file must itself carry a coordinate system, since it is dereferenced unchecked. A
// failed ASSERT here leaves only this helper; the calling test goes on.
void expect_same_georeferencing(const fs::path &expected, const fs::path &actual) {
  Dataset a = open_raster(expected.string());
  Dataset b = open_raster(actual.string());
  double ga[6], gb[6];
  ASSERT_EQ(a->GetGeoTransform(ga), CE_None);
  ASSERT_EQ(b->GetGeoTransform(gb), CE_None);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(ga[k], gb[k]) << "geotransform term " << k;
  // Fatal, because the next line hands this pointer to IsSame.
  ASSERT_NE(b->GetSpatialRef(), nullptr);
  EXPECT_TRUE(a->GetSpatialRef()->IsSame(b->GetSpatialRef()));
  int has_a = 0, has_b = 0;
  const double nodata_a = a->GetRasterBand(1)->GetNoDataValue(&has_a);
  const double nodata_b = b->GetRasterBand(1)->GetNoDataValue(&has_b);
  EXPECT_EQ(has_a, has_b);
  // A value means something only when its flag is set; one file having nodata and the other not is
  // already reported by the flags.
  if (has_a && has_b) {
    EXPECT_EQ(nodata_a, nodata_b);
  }
}

// The defaults give 16-bit cells at scale 1, where a cell is the elevation rounded to a whole
// number.
ImportOptions importing(const fs::path &dem, const fs::path &site, const char *name, int bits = 16, double scale = 1) {
  ImportOptions options;
  options.dem = dem.string();
  options.site = site;
  options.name = name;
  options.bits = bits;
  options.scale = scale;
  return options;
}

// The parameter is the width of a site cell in bits.
class SampleRoundTrip : public GeoTest, public ::testing::WithParamInterface<int> {};

TEST_P(SampleRoundTrip, ImportThenExportGivesTheGeoTiffBack) {
  const int bits = GetParam();
  ImportOptions options = importing(sample / "dem.tif", site, "dem", bits);
  const ImportReport report = import_dem(options, GDALDummyProgress);

  // In the order of fields(): lines, columns, bytes per cell, minimum, maximum, pixel size. With
  // 16 bits the raster is 344 x 403 x 2 = 277,264 bytes.
  EXPECT_EQ(fields(descr_at(descr_of(report.raster))), (std::vector<int>{344, 403, bits / 8, 236, 1076, 83}));
  // The sample's reference raster has two bytes per cell, so a 32-bit import cannot match it byte
  // for byte.
  if (bits == 16) {
    EXPECT_EQ(bytes_of(report.raster), bytes_of(sample / "dem_m2.raw"));
  }

  // The header beside the raster places it for GIS software.
  Dataset envi = open_raster(report.raster.string());
  // The raster is bare cells, so GDAL can recognise it as ENVI only through the header.
  EXPECT_STREQ(envi->GetDriver()->GetDescription(), "ENVI");
  double envi_gt[6], tif_gt[6];
  envi->GetGeoTransform(envi_gt);
  open_raster((sample / "dem.tif").string())->GetGeoTransform(tif_gt);
  // An ENVI header stores its numbers as decimal text, hence a tolerance here where the GeoTIFFs
  // are compared exactly.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(envi_gt[k], tif_gt[k], 1e-12);

  const fs::path out = images / "out.tif";
  const ExportReport exported = export_result({site, "dem", (sample / "dem.tif").string(), out.string()}, GDALDummyProgress);
  // Int16 is expected for both cell widths: the type follows the model GeoTIFF, not the site's
  // cells.
  EXPECT_EQ(exported.type, GDT_Int16);
  const Georeferenced original = read_tif(sample / "dem.tif");
  const Georeferenced back = read_tif(out);
  EXPECT_EQ(back.type, original.type);
  EXPECT_EQ(back.cells, original.cells);
  expect_same_georeferencing(sample / "dem.tif", out);

  Dataset tif = open_raster(out.string());
  EXPECT_STREQ(tif->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
  int block_columns = 0, block_lines = 0;
  tif->GetRasterBand(1)->GetBlockSize(&block_columns, &block_lines);
  // Square blocks show that the file is tiled; strips would be as wide as the raster.
  EXPECT_EQ(block_columns, 256);
  EXPECT_EQ(block_lines, 256);
}

INSTANTIATE_TEST_SUITE_P(Bits, SampleRoundTrip, ::testing::Values(16, 32));

TEST_F(GeoTest, ScaledFloatsComeBackToTheCentimetre) {
  // Elevations in centimetres come back exactly; any other float within half a centimetre.
  const std::vector<float> elevations = {236.37f, 1076.05f, -12.5f, 0.01f, 812.123456f, 333.3333f};
  make_geotiff(images / "float.tif", 2, 3, GDT_Float32, elevations);
  ImportOptions options = importing(images / "float.tif", site, "dem", 32, 100);
  const ImportReport report = import_dem(options, GDALDummyProgress);
  const SiteRaster cells = read_site_dem(site, "dem");
  // Each elevation is multiplied by 100 and rounded: 236.37 gives 23637, and 812.123456 gives
  // 81212.3456, stored as 81212.
  EXPECT_EQ(cells.cells, (std::vector<std::int32_t>{23637, 107605, -1250, 1, 81212, 33333}));
  // The recorded range is in scaled units: -12.5 becomes -1250.
  EXPECT_EQ(report.descr.minimum, -1250);
  EXPECT_EQ(report.descr.maximum, 107605);

  const fs::path out = images / "out.tif";
  // No scale is passed, yet elevations must come back divided by 100, so export has to find the
  // scale in the site.
  export_result({site, "dem", (images / "float.tif").string(), out.string()}, GDALDummyProgress);
  const Georeferenced back = read_tif(out);
  EXPECT_EQ(back.type, GDT_Float32);
  // The first four elevations are whole centimetres and the rest are not: 81212 comes back as
  // 812.12, about 0.0035 off. Keep that order when adding values, or move the 4 in both loops.
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(static_cast<float>(back.cells[k]), elevations[k]) << k;
  for (std::size_t k = 4; k < elevations.size(); ++k) EXPECT_NEAR(back.cells[k], elevations[k], 0.005) << k;
  expect_same_georeferencing(images / "float.tif", out);
}

TEST_F(GeoTest, NodataCellsComeBackAsNodata) {
  const std::vector<std::int16_t> elevations = {-9999, 300, 310, 320, 330, -9999, 350, 360, 370, 380, 390, 400};
  make_geotiff(images / "holes.tif", 3, 4, GDT_Int16, elevations, -9999.0);
  ImportOptions options = importing(images / "holes.tif", site, "dem");
  // Without a fill or a replacement, import would refuse the two holes.
  options.nodata_fill = true;
  EXPECT_EQ(import_dem(options, GDALDummyProgress).nodata, 2);
  const fs::path out = images / "out.tif";
  EXPECT_EQ(export_result({site, "dem", options.dem, out.string()}, GDALDummyProgress).nodata, 2);
  const Georeferenced back = read_tif(out);
  // Both holes must be -9999 again, a value that 16-bit site cells, 0 to 65535, cannot hold.
  EXPECT_EQ(back.cells, std::vector<double>(elevations.begin(), elevations.end()));
  expect_same_georeferencing(images / "holes.tif", out);
}

// What import does with cells that are nodata or do not fit the cell type.
struct CellCase {
  const char *name;
  std::vector<float> elevations;  // 2 lines x 3 columns
  // Empty when the file declares no nodata value; NaN cells count as nodata even then.
  std::optional<double> nodata;
  int bits;
  double scale;
  bool fill;
  // In elevation units, before scaling: 7 at scale 10 is stored as 70.
  std::optional<double> replacement;
  bool clamp;
  std::vector<std::int32_t> cells;  // empty: refused
  // Searched for only when cells is empty.
  const char *refusal;              // part of the message
};

// GoogleTest finds this by argument type, so it must stay in CellCase's namespace; failures then
// show the case's name.
void PrintTo(const CellCase &c, std::ostream *out) { *out << c.name; }

class ImportCells : public GeoTest, public ::testing::WithParamInterface<CellCase> {};

TEST_P(ImportCells, RefusedFilledOrClampedAsAsked) {
  const CellCase &c = GetParam();
  make_geotiff(images / "dem.tif", 2, 3, GDT_Float32, c.elevations, c.nodata);
  ImportOptions options = importing(images / "dem.tif", site, "dem", c.bits, c.scale);
  options.nodata_fill = c.fill;
  options.nodata_replacement = c.replacement;
  options.clamp = c.clamp;
  if (c.cells.empty()) {
    try {
      import_dem(options, GDALDummyProgress);
      // FAIL returns from the test rather than throwing, so the handler below sees only import's
      // own refusal.
      FAIL() << "not refused";
    } catch (const GeoError &error) {
      EXPECT_NE(std::strstr(error.what(), c.refusal), nullptr) << error.what();
    }
    // A refusal must leave neither the raster nor its description; the raster's name depends on
    // the cell width.
    EXPECT_FALSE(fs::exists(dem_raster(site, "dem", c.bits)));
    EXPECT_FALSE(fs::exists(descr_of(dem_raster(site, "dem", c.bits))));
    return;
  }
  import_dem(options, GDALDummyProgress);
  EXPECT_EQ(read_site_dem(site, "dem").cells, c.cells);
}

// Serves as an elevation in the case that declares no nodata value.
const float nan = std::nanf("");

// Range checks apply to rounded values: -0.4 becomes 0 and fits, so NegativeRefusedIn16Bits counts
// only -3. Halves round away from zero: 0.5 gives 1, 1.5 gives 2 and -0.5 gives -1. At scale 100,
// 600 becomes 60000 and fits, while 1076.05 becomes 107605 and does not. Clamping takes -3 to 0
// and 70000 to 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportCells,
    ::testing::Values(
        CellCase{"NodataRefused", {-1, 10, 20, 30, -1, 50}, -1.0, 16, 1, false, {}, false, {}, "has 2 nodata cells"},
        CellCase{"NanRefused", {nan, 10, 20, 30, 40, 50}, {}, 16, 1, false, {}, false, {}, "has 1 nodata cell;"},
        CellCase{"NodataReplaced", {-1, 10, 20, 30, -1, 50}, -1.0, 16, 10, false, 7.0, false, {70, 100, 200, 300, 70, 500}, ""},
        // Surrounded by one elevation, a hole fills with it.
        CellCase{"NodataFilled", {30, 30, -1, 30, 30, 30}, -1.0, 16, 1, true, {}, false, {30, 30, 30, 30, 30, 30}, ""},
        CellCase{"AllNodataRefused", {-1, -1, -1, -1, -1, -1}, -1.0, 16, 1, true, {}, false, {}, "no elevation at all"},
        CellCase{"NegativeRefusedIn16Bits", {-3, 10, -0.4f, 30, 40, 50}, {}, 16, 1, false, {}, false, {},
                 "has 1 cell (scaled values from -3 to -3) outside 0..65535"},
        CellCase{"ScaledBeyond16Bits", {236.37f, 1076.05f, 600, 0, 1, 2}, {}, 16, 100, false, {}, false, {},
                 "has 1 cell (scaled values from 107605 to 107605) outside 0..65535 of 16-bit cells; use --bits 32"},
        CellCase{"ClampedIn16Bits", {-3, 70000, 0.5f, 65535.4f, 1.5f, 2}, {}, 16, 1, false, {}, true, {0, 65535, 1, 65535, 2, 2}, ""},
        CellCase{"NegativeKeptIn32Bits", {-3, 10, -0.5f, 30, 40, 50}, {}, 32, 1, false, {}, false, {-3, 10, -1, 30, 40, 50}, ""},
        CellCase{"Beyond32BitsRefused", {3e9f, 10, 20, 30, 40, 50}, {}, 32, 1, false, {}, false, {}, "outside -2147483648..2147483647"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GeoTest, ImportRefusesToOverwriteItsInput) {
  fs::create_directories(site);
  // A GeoTIFF despite its name, placed exactly where a 16-bit import called "dem" writes its
  // raster. GDAL identifies it by content, so import can read it.
  make_geotiff(site / "dem_m2.raw", 2, 3, GDT_UInt16, std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6});
  const auto before = bytes_of(site / "dem_m2.raw");
  ImportOptions options = importing(site / "dem_m2.raw", site, "dem");
  EXPECT_THROW(import_dem(options, GDALDummyProgress), GeoError);
  EXPECT_EQ(bytes_of(site / "dem_m2.raw"), before);
}

TEST_F(GeoTest, ASiteKeepsOneScale) {
  make_geotiff(images / "dem.tif", 2, 3, GDT_Float32, std::vector<float>{1, 2, 3, 4, 5, 6});
  import_dem(importing(images / "dem.tif", site, "dem", 32, 100), GDALDummyProgress);
  // The first import fixed the site's scale at 100. Were 10 accepted for the whole site, the
  // stored 100 of the first DEM would read as 10 instead of 1.
  EXPECT_THROW(import_dem(importing(images / "dem.tif", site, "other", 32, 10), GDALDummyProgress), GeoError);
  EXPECT_FALSE(fs::exists(dem_raster(site, "other", 32)));
  EXPECT_EQ(read_site_scale(site), 100);
}

TEST_F(GeoTest, ExportRefusesAnotherGrid) {
  make_geotiff(images / "small.tif", 2, 3, GDT_Int16, std::vector<std::int16_t>{1, 2, 3, 4, 5, 6});
  import_dem(importing(sample / "dem.tif", site, "dem"), GDALDummyProgress);
  // The model has 2 x 3 cells and the site's DEM 344 x 403, so cells and georeferencing cannot be
  // paired; the refusal must also leave no output file.
  EXPECT_THROW(export_result({site, "dem", (images / "small.tif").string(), (images / "out.tif").string()},
                             GDALDummyProgress),
               GeoError);
  EXPECT_FALSE(fs::exists(images / "out.tif"));
}

}  // namespace
