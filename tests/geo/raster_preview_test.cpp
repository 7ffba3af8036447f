// preview of two rasters of one grid: nodata cells transparent and no cliff
// beside them, every cell type read as its elevations, the rivers burnt as
// mask burns them, a raster too large for memory read at the picture's
// resolution, and the refusals.
#include <gdal_utils.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "geo_fixture.h"
#include "run_binary.h"
#include "tools/mask.h"
#include "tools/raster_preview.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

struct Rgba {
  std::uint8_t red, green, blue, alpha;
  bool operator==(const Rgba &) const = default;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> red, green, blue, alpha;
  Rgba at(int x, int y) const {
    const std::size_t k = static_cast<std::size_t>(y) * width + x;
    return {red[k], green[k], blue[k], alpha[k]};
  }
};

Picture read_rgba(const fs::path &path) {
  Dataset png = open_raster(path.string());
  EXPECT_STREQ(png->GetDriver()->GetDescription(), "PNG");
  EXPECT_EQ(png->GetRasterCount(), 4);
  return {png->GetRasterXSize(), png->GetRasterYSize(), read_channel<std::uint8_t>(*png->GetRasterBand(1), nullptr),
          read_channel<std::uint8_t>(*png->GetRasterBand(2), nullptr),
          read_channel<std::uint8_t>(*png->GetRasterBand(3), nullptr),
          read_channel<std::uint8_t>(*png->GetRasterBand(4), nullptr)};
}

constexpr Rgba transparent{nodata_grey.red, nodata_grey.green, nodata_grey.blue, 0};
constexpr Rgba white{unchanged.red, unchanged.green, unchanged.blue, 255};

// A GeoTIFF in UTM 16N with cells of 30 m, `origin` cells east and south of
// a fixed corner, its cells given as GDAL stores them.
void make_utm(const fs::path &path, int lines, int columns, GDALDataType type, const std::vector<double> &stored,
              std::optional<double> nodata = std::nullopt, int origin = 0, std::vector<std::string> options = {}) {
  Dataset grid = memory_raster(lines, columns, 1, type);
  write_channel(*grid->GetRasterBand(1), stored);
  double geotransform[6] = {700000.0 + 30.0 * origin, 30, 0, 4060000.0 - 30.0 * origin, 0, -30};
  grid->SetGeoTransform(geotransform);
  OGRSpatialReference utm;
  utm.importFromEPSG(32616);
  grid->SetSpatialRef(&utm);
  if (nodata) grid->GetRasterBand(1)->SetNoDataValue(*nodata);
  write_copy("GTiff", *grid, path.string(), options, GDALDummyProgress);
}

double hills(int i, int j) { return 300 + 40 * std::sin(i / 6.0) * std::cos(j / 9.0) + 0.5 * i; }

class RasterPreview : public GeoTest {
 protected:
  PreviewReport preview(const fs::path &before, const fs::path &after, const fs::path &out,
                        const std::string &rivers = "") {
    return write_raster_preview({before.string(), after.string(), out.string(), rivers, ""}, GDALDummyProgress);
  }
};

// The same hills alone, and inside a border of nodata cells: inside the
// border the two pictures are the same pixel for pixel, but for the cells
// beside nodata, which are shaded from their valid neighbours, not as a
// cliff down to the nodata value; the border is transparent.
TEST_F(RasterPreview, NodataIsTransparentAndNoCliff) {
  constexpr int lines = 60, columns = 80, border = 5;
  constexpr double nodata = -9999;
  std::vector<double> alone, raised_alone;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      alone.push_back(hills(i, j));
      raised_alone.push_back(hills(i, j) + (i >= 20 && i < 30 && j >= 30 && j < 50 ? 2.5 : 0));
    }
  const int wide = columns + 2 * border, tall = lines + 2 * border;
  std::vector<double> bordered(static_cast<std::size_t>(tall) * wide, nodata), raised_bordered = bordered;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const std::size_t k = static_cast<std::size_t>(i + border) * wide + j + border;
      bordered[k] = alone[i * columns + j];
      raised_bordered[k] = raised_alone[i * columns + j];
    }
  make_utm(images / "alone.tif", lines, columns, GDT_Float32, alone, nodata, border);
  make_utm(images / "raised_alone.tif", lines, columns, GDT_Float32, raised_alone, nodata, border);
  make_utm(images / "bordered.tif", tall, wide, GDT_Float32, bordered, nodata);
  make_utm(images / "raised_bordered.tif", tall, wide, GDT_Float32, raised_bordered, nodata);

  const PreviewReport a = preview(images / "alone.tif", images / "raised_alone.tif", images / "alone.png");
  const PreviewReport b = preview(images / "bordered.tif", images / "raised_bordered.tif", images / "bordered.png");
  EXPECT_EQ(a.legend_metres, 3);
  EXPECT_EQ(b.legend_metres, 3);
  ASSERT_EQ(b.layout.shrink, 1);
  const Picture pa = read_rgba(images / "alone.png");
  const Picture pb = read_rgba(images / "bordered.png");
  long long inside = 0, cleared = 0;
  for (int panel = 0; panel < 3; ++panel)
    for (int i = 0; i < tall; ++i)
      for (int j = 0; j < wide; ++j) {
        const Rgba got = pb.at(b.layout.left(panel) + j, b.layout.top + i);
        const int ai = i - border, aj = j - border;
        if (ai < 0 || aj < 0 || ai >= lines || aj >= columns) {
          ASSERT_EQ(got, transparent) << panel << " " << i << " " << j;
          ++cleared;
          continue;
        }
        const Rgba alone_pixel = pa.at(a.layout.left(panel) + aj, a.layout.top + ai);
        ASSERT_EQ(got.alpha, 255);
        const bool edge = ai == 0 || aj == 0 || ai == lines - 1 || aj == columns - 1;
        if (!edge || panel == 2) {
          ASSERT_EQ(got, alone_pixel) << panel << " " << i << " " << j;
        } else {
          // At the raster's edge GDAL extrapolates the missing neighbours;
          // beside nodata the cell itself stands in for them: near, never
          // the black or white of a fall of 10 km.
          ASSERT_NEAR(got.red, alone_pixel.red, 24) << panel << " " << i << " " << j;
          ASSERT_TRUE(got.red == got.green && got.green == got.blue);
        }
        ++inside;
      }
  EXPECT_EQ(inside, 3LL * lines * columns);
  EXPECT_EQ(cleared, 3LL * (tall * wide - lines * columns));
}

// Every cell type holds elevations: a rise of 1 on the western half, none
// on the eastern half, whatever the type. Signed bytes cross zero, where
// reading them as unsigned would make changes of 255.
struct TypeCase {
  const char *name;
  GDALDataType type;
  double base;
  bool signed_bytes;
};

class PreviewCellTypes : public RasterPreview, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(PreviewCellTypes, TheDifferenceIsTheRise) {
  const TypeCase &c = GetParam();
  constexpr int lines = 40, columns = 50;
  std::vector<double> before, after;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const double value = c.base + (i + j) % 5 - 2;
      const double raised = value + (j < columns / 2 ? 1 : 0);
      before.push_back(c.signed_bytes ? std::fmod(value + 256, 256) : value);
      after.push_back(c.signed_bytes ? std::fmod(raised + 256, 256) : raised);
    }
  std::vector<std::string> options;
  if (c.signed_bytes) options.emplace_back("PIXELTYPE=SIGNEDBYTE");
  make_utm(images / "before.tif", lines, columns, c.type, before, std::nullopt, 0, options);
  make_utm(images / "after.tif", lines, columns, c.type, after, std::nullopt, 0, options);
  const PreviewReport report = preview(images / "before.tif", images / "after.tif", images / "out.png");
  EXPECT_EQ(report.legend_metres, 1);
  const Picture png = read_rgba(images / "out.png");
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const Rgba d = png.at(report.layout.left(2) + j, report.layout.top + i);
      if (j < columns / 2)
        ASSERT_EQ(d, (Rgba{178, 24, 43, 255})) << i << " " << j;
      else
        ASSERT_EQ(d, white) << i << " " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Preview, PreviewCellTypes,
                         ::testing::Values(TypeCase{"Byte", GDT_Byte, 100, false},
                                           TypeCase{"SignedBytes", GDT_Byte, 0, true},
                                           TypeCase{"UInt16", GDT_UInt16, 1000, false},
                                           TypeCase{"Int16", GDT_Int16, -20, false},
                                           TypeCase{"Int32", GDT_Int32, -100000, false},
                                           TypeCase{"Float32", GDT_Float32, 250.5, false},
                                           TypeCase{"Float64", GDT_Float64, 1234.25, false}),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<std::string> geo(std::initializer_list<std::string> args) {
  std::vector<std::string> all = {DORVELUNE_GEO};
  all.insert(all.end(), args);
  return all;
}

Outcome run(const std::vector<std::string> &args, const fs::path &images, long address_space = 0) {
  Launch launch{args, images, "", {}, 0};
  launch.address_space_limit = address_space;
  return run_binary(launch);
}

// The blue pixels of both hillshades are the cells mask burns, for the
// sample's rivers and for the same rivers in another coordinate system.
TEST_F(RasterPreview, RiversAreTheCellsMaskBurns) {
  const fs::path dem = sample / "dem.tif";
  const fs::path moved = images / "rivers_3857.geojson";
  {
    Dataset source = open_vector((sample / "rivers.gpkg").string());
    const char *args[] = {"-t_srs", "EPSG:3857", "-f", "GeoJSON", nullptr};
    GDALVectorTranslateOptions *options = GDALVectorTranslateOptionsNew(const_cast<char **>(args), nullptr);
    GDALDatasetH handle = GDALDataset::ToHandle(source.get());
    Dataset done(GDALDataset::FromHandle(GDALVectorTranslate(moved.c_str(), nullptr, 1, &handle, options, nullptr)));
    GDALVectorTranslateOptionsFree(options);
    ASSERT_TRUE(done);
  }
  for (const fs::path &rivers : {sample / "rivers.gpkg", moved}) {
    SCOPED_TRACE(rivers.string());
    MaskOptions mask;
    mask.dem = dem.string();
    mask.rivers = rivers.string();
    mask.site = site;
    mask.name = "river";
    const MaskReport burnt = rasterize_rivers(mask, GDALDummyProgress);
    const SiteRaster cells = read_site_mask(site, "river");
    const fs::path out = images / "rivers.png";
    const PreviewReport report = preview(dem, dem, out, rivers.string());
    const Picture png = read_rgba(out);
    long long blue = 0;
    for (int panel : {0, 1})
      for (int i = 0; i < 344; ++i)
        for (int j = 0; j < 403; ++j) {
          const Rgba shade = png.at(report.layout.left(panel) + j, report.layout.top + i);
          const bool river = cells.cells[i * 403 + j] == 1;
          ASSERT_EQ(shade.blue > shade.red, river) << panel << " " << i << " " << j;
          if (!river) {
            ASSERT_TRUE(shade.red == shade.green && shade.green == shade.blue);
          }
          blue += river;
        }
    EXPECT_EQ(blue, 2 * burnt.river_cells);
    // The command line draws the same picture, its options after the names.
    const fs::path again = images / "again.png";
    const Outcome done = run(geo({"-q", "preview", dem.string(), dem.string(), again.string(), "--rivers",
                                  rivers.string()}), images);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, again.string() + ": 1257 x 434 pixels, colour scale from -1 to +1 m\n");
    EXPECT_EQ(bytes_of(again), bytes_of(out));
    fs::remove_all(site);
  }
}

// 20000 x 20000 cells (800 MB as Int16, 3.2 GB as the doubles a whole read
// would take) of a tilted plane, read in less than 400 MiB of memory.
TEST_F(RasterPreview, ARasterLargerThanMemoryIsReadAtThePicturesResolution) {
  constexpr int size = 20000, strip = 256;
  const fs::path big = images / "big.tif";
  {
    // A child's peak counts the pages it shares with this process at the
    // fork: the tiles written stay out of this process's cache.
    const GIntBig cache = GDALGetCacheMax64();
    GDALSetCacheMax64(16 << 20);
    struct Restore {
      GIntBig bytes;
      ~Restore() { GDALSetCacheMax64(bytes); }
    } restore{cache};
    GDALDriver *gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char *options[] = {"TILED=YES", "COMPRESS=DEFLATE", nullptr};
    Dataset raster(gtiff->Create(big.c_str(), size, size, 1, GDT_Int16, const_cast<char **>(options)));
    ASSERT_TRUE(raster);
    double geotransform[6] = {700000.0, 30, 0, 4060000.0, 0, -30};
    raster->SetGeoTransform(geotransform);
    std::vector<std::int16_t> cells(static_cast<std::size_t>(size) * strip);
    for (int top = 0; top < size; top += strip) {
      const int rows = std::min(strip, size - top);
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < size; ++j)
          cells[static_cast<std::size_t>(i) * size + j] = static_cast<std::int16_t>((top + i + j) / 40);
      ASSERT_EQ(raster->GetRasterBand(1)->RasterIO(GF_Write, 0, top, size, rows, cells.data(), size, rows, GDT_Int16,
                                                   0, 0, nullptr),
                CE_None);
    }
  }
  const fs::path out = images / "big.png";
  const PreviewLayout layout = preview_layout(size, size, raster_panel);
  EXPECT_EQ(layout.shrink, 40);
  EXPECT_EQ(layout.panel_columns, 500);
  EXPECT_LE(layout.width, 1600);
  const std::string said = out.string() + ": " + std::to_string(layout.width) + " x " +
                           std::to_string(layout.height) + " pixels, colour scale from -1 to +1 m\n";
  // Under a limit GDAL shrinks its block cache by itself, so the run
  // without one shows that the cache is bounded too. AddressSanitizer's
  // shadow takes terabytes of address space: its build has no limited run.
  std::vector<long> limits = {0};
  if (!sanitized) limits.push_back(400L << 20);
  for (long limit : limits) {
    SCOPED_TRACE(limit);
    fs::remove(out);
    const Outcome done = run(geo({"-q", "preview", big.string(), big.string(), out.string()}), images, limit);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.out, said);
    EXPECT_LT(done.peak_kib, 400L << 10);
  }
  const Picture png = read_rgba(out);
  ASSERT_EQ(png.width, layout.width);
  // The plane is lit evenly, away from its edges.
  const Rgba middle = png.at(layout.left(0) + 250, layout.top + 250);
  EXPECT_EQ(middle.alpha, 255);
  EXPECT_EQ(png.at(layout.left(1) + 100, layout.top + 300), middle);
  EXPECT_EQ(png.at(layout.left(2) + 100, layout.top + 300), white);
}

// Where a raster has overviews, the panel is read from them, not from its
// cells: AFTER's overview is made to say 150 over cells of 100, and the
// difference shows the overview.
TEST_F(RasterPreview, OverviewsAreReadWhereTheRasterHasThem) {
  constexpr int size = 2048;
  const std::vector<double> cells(static_cast<std::size_t>(size) * size, 100.0);
  make_utm(images / "before.tif", size, size, GDT_Float32, cells);
  make_utm(images / "after.tif", size, size, GDT_Float32, cells);
  {
    Dataset after(GDALDataset::FromHandle(GDALOpen((images / "after.tif").c_str(), GA_Update)));
    ASSERT_TRUE(after);
    const int factor = 4;
    ASSERT_EQ(after->BuildOverviews("AVERAGE", 1, &factor, 0, nullptr, nullptr, nullptr), CE_None);
    GDALRasterBand *overview = after->GetRasterBand(1)->GetOverview(0);
    ASSERT_EQ(overview->GetXSize(), raster_panel);
    const std::vector<double> stale(static_cast<std::size_t>(raster_panel) * raster_panel, 150.0);
    write_channel(*overview, stale);
  }
  const PreviewReport report = preview(images / "before.tif", images / "after.tif", images / "out.png");
  EXPECT_EQ(report.layout.shrink, 4);
  EXPECT_EQ(report.legend_metres, 50);
}

// RasterRefusals in one line, exit status 1, and no picture.
struct RasterRefusal {
  const char *name;
  std::vector<std::string> args;  // % is the test's directory
  std::string message;             // how the message starts
  long lines = 1;
};

class RasterRefusals : public RasterPreview, public ::testing::WithParamInterface<RasterRefusal> {};

TEST_P(RasterRefusals, OneLineAndNoPicture) {
  std::vector<double> cells(30 * 40, 5.0);
  make_utm(images / "a.tif", 30, 40, GDT_Float32, cells);
  make_utm(images / "shifted.tif", 30, 40, GDT_Float32, cells, std::nullopt, 1);
  make_utm(images / "narrow.tif", 30, 39, GDT_Float32, std::vector<double>(30 * 39, 5.0));
  std::ofstream(images / "notes.txt") << "not a raster\n";
  std::vector<std::string> args = {DORVELUNE_GEO};
  for (std::string arg : GetParam().args) {
    if (arg.rfind("%", 0) == 0) arg = images.string() + arg.substr(1);
    args.push_back(arg);
  }
  std::string message = GetParam().message;
  for (std::size_t at; (at = message.find('%')) != std::string::npos;) message.replace(at, 1, images.string());
  const Outcome refused = run(args, images);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("dorvelune-geo: " + message, 0), 0u) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), GetParam().lines) << refused.err;
  EXPECT_FALSE(fs::exists(images / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Preview, RasterRefusals,
    ::testing::Values(
        RasterRefusal{"OtherSize",
                {"-q", "preview", "%/a.tif", "%/narrow.tif", "%/out.png"},
                "%/narrow.tif has 30 lines x 39 columns, %/a.tif 30 lines x 40 columns: preview compares two "
                "rasters of one grid"},
        RasterRefusal{"OtherGeotransform",
                {"-q", "preview", "%/a.tif", "%/shifted.tif", "%/out.png"},
                "%/shifted.tif does not have the geotransform of %/a.tif: preview compares two rasters of one grid"},
        RasterRefusal{"NotARaster",
                {"-q", "preview", "%/notes.txt", "%/a.tif", "%/out.png"},
                "cannot open the raster %/notes.txt"},
        RasterRefusal{"RiversThatAreNotVectors",
                {"-q", "preview", "%/a.tif", "%/a.tif", "%/out.png", "--rivers", "%/notes.txt"},
                "cannot open the vector layers %/notes.txt"},
        RasterRefusal{"RiversWithASite",
                {"-q", "preview", "site", "dem", "dem", "%/out.png", "--rivers", "%/a.tif"},
                "--rivers goes with the preview of two rasters, BEFORE.tif AFTER.tif OUT.png\n"
                "Run with --help for more information.",
                2},
        RasterRefusal{"LayerWithoutRivers",
                {"-q", "preview", "%/a.tif", "%/a.tif", "%/out.png", "--layer", "rivers"},
                "--layer: it picks a layer of --rivers\nRun with --help for more information.",
                2},
        RasterRefusal{"OntoItsInput",
                {"-q", "preview", "%/a.tif", "%/a.tif", "%/a.tif"}, "%/a.tif is the input"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
