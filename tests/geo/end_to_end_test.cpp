// The full path as a user walks it, with the real binaries: a GeoTIFF and
// vector rivers in, the program run on scripted answers without a terminal,
// a GeoTIFF and a PNG out. And the command line's refusals, each exit 1.
#include <algorithm>
#include <cstdlib>

#include "geo_fixture.h"
#include "tools/preview.h"
#include "run_binary.h"

namespace {

// The child has a session of its own and so no controlling terminal; its
// answers come from a file, as they would from a redirection.
Outcome run(const std::vector<std::string> &args, const fs::path &images, const std::string &answers = "") {
  return run_binary({args, images, answers, {}, 0});
}

std::vector<std::string> geo(std::initializer_list<std::string> args) {
  std::vector<std::string> all = {DORVELUNE_GEO};
  all.insert(all.end(), args);
  return all;
}

std::vector<double> cells_of(const fs::path &path) {
  Dataset d = open_raster(path.string());
  return read_channel<double>(*d->GetRasterBand(1), nullptr);
}

class EndToEnd : public GeoTest {
 protected:
  std::string tif(const char *file) const { return (sample / file).string(); }
};

TEST_F(EndToEnd, GeoTiffAndRiversInSmoothedGeoTiffAndPictureOut) {
  const Outcome imported = run(geo({"import", tif("dem.tif"), "jacksboro", "dem"}), images);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("0...10...20...30...40...50...60...70...80...90...100 - done."), std::string::npos);
  EXPECT_NE(imported.out.find("jacksboro/dem_m2.raw: 344 lines x 403 columns, 2 bytes per cell, from 236 to 1076, "
                              "pixel size 83 m\n"),
            std::string::npos)
      << imported.out;
  const Outcome masked = run(geo({"mask", tif("dem.tif"), tif("rivers.gpkg"), "jacksboro", "river"}), images);
  ASSERT_EQ(masked.status, 0) << masked.err;

  const Outcome smoothed = run({DORVELUNE, ""}, images, "jacksboro dem 0 river smooth 0 5 1\n");
  ASSERT_EQ(smoothed.status, 0) << smoothed.err;
  const SiteRaster result = read_site_dem(images / "jacksboro", "smooth");
  const auto [low, high] = std::minmax_element(result.cells.begin(), result.cells.end());
  EXPECT_NE(smoothed.out.find("\n max_al = " + std::to_string(*high) + " min_al = " + std::to_string(*low) + " "),
            std::string::npos);

  const fs::path out_tif = images / "smooth.tif";
  const Outcome exported =
      run(geo({"-q", "export", "jacksboro", "smooth", "--like", tif("dem.tif"), out_tif.string()}), images);
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, out_tif.string() + ": Int16 cells, elevations divided by 1\n");
  const std::vector<double> input = cells_of(sample / "dem.tif");
  const std::vector<double> output = cells_of(out_tif);
  const SiteRaster river = read_site_mask(images / "jacksboro", "river");
  ASSERT_EQ(output.size(), input.size());
  long long moved = 0;
  for (std::size_t k = 0; k < output.size(); ++k) {
    ASSERT_EQ(output[k], result.cells[k]) << k;
    if (river.cells[k] == 1) {
      ASSERT_EQ(output[k], input[k]) << k;
    }
    moved += output[k] != input[k];
  }
  EXPECT_GT(moved, 100000);
  Dataset a = open_raster(tif("dem.tif")), b = open_raster(out_tif.string());
  double ga[6], gb[6];
  a->GetGeoTransform(ga);
  b->GetGeoTransform(gb);
  EXPECT_TRUE(std::equal(ga, ga + 6, gb));
  EXPECT_TRUE(a->GetSpatialRef()->IsSame(b->GetSpatialRef()));

  const fs::path out_png = images / "preview.png";
  const Outcome previewed = run(geo({"-q", "preview", "jacksboro", "dem", "smooth", "river", out_png.string()}), images);
  ASSERT_EQ(previewed.status, 0) << previewed.err;
  const PreviewLayout layout = preview_layout(344, 403);
  Dataset png = open_raster(out_png.string());
  ASSERT_EQ(png->GetRasterXSize(), layout.width);
  ASSERT_EQ(png->GetRasterYSize(), layout.height);
  // Mask code 1 kept the stream cells: the difference panel shows no change there.
  std::vector<std::vector<std::uint8_t>> rgb;
  for (int channel = 1; channel <= 3; ++channel) rgb.push_back(read_channel<std::uint8_t>(*png->GetRasterBand(channel), nullptr));
  for (int i = 0; i < 344; ++i)
    for (int j = 0; j < 403; ++j) {
      if (river.cells[i * 403 + j] != 1) continue;
      const std::size_t k = static_cast<std::size_t>(layout.top + i) * layout.width + layout.left(2) + j;
      ASSERT_EQ(rgb[0][k], unchanged.red) << i << " " << j;
      ASSERT_EQ(rgb[1][k], unchanged.green) << i << " " << j;
      ASSERT_EQ(rgb[2][k], unchanged.blue) << i << " " << j;
    }
  EXPECT_EQ(imported.err + masked.err + exported.err + previewed.err, "");
}

struct Refusal {
  const char *name;
  std::vector<std::string> args;  // after the program; "@" stands for the sample directory
  const char *message;            // part of standard error
};

void PrintTo(const Refusal &r, std::ostream *out) { *out << r.name; }

class Refusals : public GeoTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, ExitWithStatusOneAndSayWhy) {
  fs::create_directories(images / "jacksboro");
  for (const char *file : {"dem_m2.raw", "dem_m2.txt", "river.raw", "river.txt"})
    fs::copy(sample / file, images / "jacksboro" / file);
  const auto before = bytes_of(images / "jacksboro" / "dem_m2.raw");
  std::vector<std::string> args = {DORVELUNE_GEO};
  for (std::string arg : GetParam().args) {
    if (arg.rfind("@/", 0) == 0) arg = (sample / arg.substr(2)).string();
    if (arg.rfind("%/", 0) == 0) arg = (images / arg.substr(2)).string();
    args.push_back(arg);
  }
  const Outcome refused = run(args, images);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("dorvelune-geo: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find(GetParam().message), std::string::npos) << refused.err;
  EXPECT_EQ(bytes_of(images / "jacksboro" / "dem_m2.raw"), before);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refusals,
    ::testing::Values(
        Refusal{"NoSubcommand", {}, "A subcommand is required"},
        Refusal{"UnknownSubcommand", {"fill"}, "fill is not a subcommand: import, mask, export, preview or smooth"},
        Refusal{"BadBits", {"import", "@/dem.tif", "jacksboro", "x", "--bits", "8"}, "--bits"},
        Refusal{"NegativeBuffer", {"mask", "@/dem.tif", "@/rivers.gpkg", "jacksboro", "x", "--buffer", "-5"}, "--buffer"},
        Refusal{"BothNodataOptions",
                {"import", "@/dem.tif", "jacksboro", "x", "--nodata-fill", "--nodata-value", "3"}, "excludes"},
        Refusal{"MissingDem", {"import", "%/missing.tif", "jacksboro", "x"}, "cannot open the raster"},
        Refusal{"SiteOutsideTheImages", {"import", "@/dem.tif", "../elsewhere", "x"}, "leads out of the images directory"},
        Refusal{"MissingResult", {"export", "jacksboro", "smooth", "--like", "@/dem.tif", "%/out.tif"}, "no raster smooth"},
        Refusal{"ExportOntoItsInput",
                {"export", "jacksboro", "dem", "--like", "@/dem.tif", "%/jacksboro/dem_m2.raw"}, "is the input"},
        Refusal{"PreviewWithoutOutput", {"preview", "jacksboro", "dem", "dem"}, "OUT.png is required"},
        Refusal{"PreviewOntoItsInput", {"preview", "jacksboro", "dem", "dem", "river", "%/jacksboro/dem_m2.raw"},
                "is the input"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GeoTest, HelpNamesEverySubcommandAndItsOptions) {
  const Outcome help = run(geo({"--help"}), images);
  EXPECT_EQ(help.status, 0);
  for (const char *word : {"import", "mask", "export", "preview", "--quiet"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  const Outcome import_help = run(geo({"import", "--help"}), images);
  EXPECT_EQ(import_help.status, 0);
  for (const char *word : {"--bits", "--scale", "--nodata-fill", "--nodata-value", "--clamp"})
    EXPECT_NE(import_help.out.find(word), std::string::npos) << word;
}

}  // namespace
