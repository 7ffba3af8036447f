// preview: a PNG of the expected size, the mask over both hillshades, and a
// difference panel that is "no change" exactly where the mask kept the cells.
#include <fstream>

#include "geo_fixture.h"
#include "tools/preview.h"

namespace {

struct Picture {
  int width;
  int height;
  std::vector<std::uint8_t> red, green, blue;
  // Column first, then line, the reverse of the (i, j) order of the loops; the channels are stored
  // line by line, so (2, 1) in a picture 10 wide is element 12.
  Rgb at(int x, int y) const {
    const std::size_t k = static_cast<std::size_t>(y) * width + x;
    return {red[k], green[k], blue[k]};
  }
};

Picture read_png(const fs::path &path) {
  Dataset png = open_raster(path.string());
  EXPECT_STREQ(png->GetDriver()->GetDescription(), "PNG");
  EXPECT_EQ(png->GetRasterCount(), 3);
  return {png->GetRasterXSize(), png->GetRasterYSize(), read_channel<std::uint8_t>(*png->GetRasterBand(1), nullptr),
          read_channel<std::uint8_t>(*png->GetRasterBand(2), nullptr),
          read_channel<std::uint8_t>(*png->GetRasterBand(3), nullptr)};
}

bool same(Rgb a, Rgb b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }

// Cells and descriptive are taken by value: the byte order is changed in place and the cell size
// set to 2, and the caller goes on using its own copies, as the first test does with `dem.descr`.
void write_raw16(const fs::path &raster, std::vector<std::uint16_t> cells, Descriptive d) {
  little_endian_in_place(cells.data(), cells.size());
  std::ofstream(raster, std::ios::binary)
      .write(reinterpret_cast<const char *>(cells.data()), static_cast<std::streamsize>(cells.size() * 2));
  d.cell_bytes = 2;
  write_descr(descr_of(raster), d);
}

class Preview : public GeoTest {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    fs::create_directories(site);
    // Copies, so that a test may write beside the inputs, or name one of them as the output,
    // without touching the sample.
    for (const char *file : {"dem_m2.raw", "dem_m2.txt", "river.raw", "river.txt"}) fs::copy(sample / file, site / file);
  }
};

TEST_F(Preview, TheDifferenceIsNoChangeWhereTheMaskKeptTheCells) {
  // A stand-in for a smoothing with mask code 1: every cell off the streams rises by 7 m.
  const SiteRaster dem = read_site_dem(site, "dem");
  const SiteRaster river = read_site_mask(site, "river");
  std::vector<std::uint16_t> result(dem.cells.size());
  // A cell of 500 becomes 507 off the streams and stays 500 on them, so the mask alone decides
  // which differences are zero.
  for (std::size_t k = 0; k < result.size(); ++k)
    result[k] = static_cast<std::uint16_t>(dem.cells[k] + (river.cells[k] == 1 ? 0 : 7));
  write_raw16(site / "smooth_m2.raw", result, dem.descr);

  const fs::path out = images / "preview.png";
  const PreviewReport report = write_preview({site, "dem", "smooth", "river", out.string()}, GDALDummyProgress);
  const PreviewLayout &layout = report.layout;
  // With a shrink of 1 each cell is one pixel of its panel, which lets the loops below look up
  // cell (i, j) at left(panel) + j, top + i.
  EXPECT_EQ(layout.shrink, 1);
  EXPECT_EQ(layout.panel_columns, 403);
  EXPECT_EQ(layout.panel_lines, 344);
  EXPECT_EQ(report.legend_metres, 8);

  const Picture png = read_png(out);
  ASSERT_EQ(png.width, layout.width);
  ASSERT_EQ(png.height, layout.height);
  long long kept = 0, changed = 0;
  for (int i = 0; i < 344; ++i)
    for (int j = 0; j < 403; ++j) {
      const bool protected_cell = river.cells[i * 403 + j] == 1;
      const Rgb difference = png.at(layout.left(2) + j, layout.top + i);
      if (protected_cell) {
        kept += same(difference, unchanged);
        // The mask is drawn over both hillshades in blue.
        for (int panel : {0, 1}) {
          const Rgb shade = png.at(layout.left(panel) + j, layout.top + i);
          ASSERT_GT(shade.blue, shade.red) << i << " " << j;
        }
      } else {
        // A rise must be drawn redder than blue. The mismatches are counted rather than asserted,
        // so the totals after the loops judge the whole panel at once.
        changed += difference.red > difference.blue && !same(difference, unchanged);
        const Rgb shade = png.at(layout.left(0) + j, layout.top + i);
        ASSERT_TRUE(shade.red == shade.green && shade.green == shade.blue) << i << " " << j;
      }
    }
  // 5145 cells of the sample's mask hold 1; the other 133,487 must all show the rise, so the two
  // counts together cover the grid.
  EXPECT_EQ(kept, 5145);
  EXPECT_EQ(changed, 344 * 403 - 5145);
}

TEST_F(Preview, ALargeRasterIsShrunkToAScreen) {
  // 1500 lines x 2600 columns of a tilted plane, shrunk threefold.
  const int lines = 1500, columns = 2600;
  std::vector<std::uint16_t> plane(static_cast<std::size_t>(lines) * columns);
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) plane[static_cast<std::size_t>(i) * columns + j] = static_cast<std::uint16_t>(i + j);
  // The plane runs from 0 to 1499 + 2599 = 4098, within the range given here and within 16 bits.
  Descriptive d{lines, columns, 2, 0, lines + columns, 30};
  write_raw16(site / "big_m2.raw", plane, d);
  const PreviewReport report =
      write_preview({site, "big", "big", "", (images / "big.png").string()}, GDALDummyProgress);
  EXPECT_EQ(report.layout.shrink, 3);
  // 2600 / 3 is 866.67 and gives 867 columns, so a last, partial group of cells still gets a
  // pixel; 1500 / 3 is exactly 500. The same raster stands on both sides, which makes each
  // difference zero.
  EXPECT_EQ(report.layout.panel_columns, 867);
  EXPECT_EQ(report.layout.panel_lines, 500);
  const Picture png = read_png(images / "big.png");
  EXPECT_EQ(png.width, report.layout.width);
  EXPECT_EQ(png.height, report.layout.height);
  // No change anywhere: the whole panel is white.
  for (int i = 0; i < report.layout.panel_lines; ++i)
    for (int j = 0; j < report.layout.panel_columns; ++j)
      ASSERT_TRUE(same(png.at(report.layout.left(2) + j, report.layout.top + i), unchanged)) << i << " " << j;
}

TEST_F(Preview, RefusesToOverwriteAnInput) {
  // Read before the call, because a refusal that came after the file was opened for writing would
  // still throw but leave other bytes.
  const auto before = bytes_of(site / "river.raw");
  EXPECT_THROW(write_preview({site, "dem", "dem", "river", (site / "river.raw").string()}, GDALDummyProgress), GeoError);
  EXPECT_EQ(bytes_of(site / "river.raw"), before);
}

}  // namespace
