// smooth -b B on a DEM of several bands: band B smoothed is a one-band DEM
// of band B's cells smoothed, cell for cell, with band B's own declarations;
// the output has one band; a band beyond the DEM's count is refused in one
// line. dorvelune-geo-mpi shares the command line and is run alike.
#include <cstring>

#include "geo_fixture.h"
#include "run_binary.h"

namespace {

const std::string sample_dem = (sample / "dem.tif").string();
const std::string sample_rivers = (sample / "rivers.gpkg").string();

// The sample's elevations as band 1, and as band 2 other elevations on the
// same grid (lower, steeper, with a ripple), so that smoothing the wrong
// band cannot pass. Each band has its own description and unit.
std::vector<std::vector<std::int16_t>> two_bands() {
  Dataset dem = open_raster(sample_dem);
  const std::vector<double> z = read_channel<double>(*dem->GetRasterBand(1), nullptr);
  std::vector<std::int16_t> first(z.begin(), z.end()), second(z.size());
  for (std::size_t k = 0; k < z.size(); ++k)
    second[k] = static_cast<std::int16_t>((z[k] - 300) * 3 + static_cast<double>(k % 5) * 7);
  return {first, second};
}

void write_dem(const fs::path &path, const std::vector<std::vector<std::int16_t>> &bands,
               const std::vector<int> &which) {
  Dataset reference = open_raster(sample_dem);
  Dataset grid = memory_raster(reference->GetRasterYSize(), reference->GetRasterXSize(),
                               static_cast<int>(which.size()), GDT_Int16);
  copy_georeferencing(*reference, *grid);
  for (std::size_t k = 0; k < which.size(); ++k) {
    GDALRasterBand &channel = *grid->GetRasterBand(static_cast<int>(k) + 1);
    write_channel(channel, bands[static_cast<std::size_t>(which[k])]);
    channel.SetDescription(which[k] == 0 ? "surface" : "bed");
    channel.SetUnitType(which[k] == 0 ? "m" : "ft");
  }
  write_copy("GTiff", *grid, path.string(), {"TILED=YES"}, GDALDummyProgress);
}

enum class Program { geo, mpi };

std::vector<std::string> command_line(Program program, std::vector<std::string> args) {
  std::vector<std::string> line = {DORVELUNE_GEO};
#ifdef DORVELUNE_GEO_MPI
  if (program == Program::mpi)
    line = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-np", "2", DORVELUNE_GEO_MPI};
#endif
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

Outcome run(Program program, const fs::path &images, const std::vector<std::string> &args) {
  return run_binary({command_line(program, args), images, "",
                     {{"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                      {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
                      {"OMPI_MCA_btl_vader_single_copy_mechanism", "none"},
                      {"DORVELUNE_GEO_BAND_LINES", "40"},
                      {"ASAN_OPTIONS", "detect_leaks=0"}},
                     0});
}

void expect_same_one_band(const fs::path &expected, const fs::path &actual) {
  Dataset a = open_raster(expected.string());
  Dataset b = open_raster(actual.string());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->GetRasterCount(), 1);
  GDALRasterBand &cells_a = *a->GetRasterBand(1);
  GDALRasterBand &cells_b = *b->GetRasterBand(1);
  EXPECT_EQ(cells_a.GetRasterDataType(), cells_b.GetRasterDataType());
  EXPECT_STREQ(cells_a.GetDescription(), cells_b.GetDescription());
  EXPECT_STREQ(cells_a.GetUnitType(), cells_b.GetUnitType());
  const std::vector<std::int32_t> values_a = read_channel<std::int32_t>(cells_a, nullptr);
  const std::vector<std::int32_t> values_b = read_channel<std::int32_t>(cells_b, nullptr);
  ASSERT_EQ(values_a.size(), values_b.size());
  EXPECT_EQ(std::memcmp(values_a.data(), values_b.data(), values_a.size() * sizeof(std::int32_t)), 0);
}

struct Choice {
  const char *name;
  Program program;
  std::vector<std::string> band;  // -b B, or nothing
  int smoothed;                   // the band of two.tif that comes out smoothed
  bool warned;                    // that the other band may hold the elevations
};

void PrintTo(const Choice &c, std::ostream *out) { *out << c.name; }

class ChosenBand : public GeoTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(ChosenBand, IsSmoothedAsAOneBandDemOfItsCells) {
  const Choice &c = GetParam();
#ifndef DORVELUNE_GEO_MPI
  if (c.program == Program::mpi) GTEST_SKIP() << "dorvelune-geo-mpi is not built";
#endif
  const auto bands = two_bands();
  const fs::path two = images / "two.tif", one = images / "one.tif";
  write_dem(two, bands, {0, 1});
  write_dem(one, bands, {c.smoothed - 1});
  std::vector<std::string> args = {"smooth", two.string(), (images / "chosen.tif").string(), "-n", "5",
                                   "--rivers", sample_rivers};
  args.insert(args.end(), c.band.begin(), c.band.end());
  const Outcome chosen = run(c.program, images, args);
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  const std::string warning = "dorvelune-geo: " + two.string() + " has 2 bands; the first is the DEM (-b chooses another)\n";
  if (c.warned)
    EXPECT_EQ(chosen.err.substr(0, warning.size()), warning);
  else
    EXPECT_EQ(chosen.err.find("bands"), std::string::npos) << chosen.err;
  const Outcome alone = run(Program::geo, images, {"-q", "smooth", one.string(), (images / "alone.tif").string(), "-n",
                                                   "5", "--rivers", sample_rivers});
  ASSERT_EQ(alone.status, 0) << alone.err;
  expect_same_one_band(images / "alone.tif", images / "chosen.tif");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChosenBand,
    ::testing::Values(Choice{"second", Program::geo, {"-b", "2"}, 2, false},
                      Choice{"first_named", Program::geo, {"-b", "1"}, 1, false},
                      Choice{"first_by_default_with_a_warning", Program::geo, {}, 1, true},
                      Choice{"second_under_mpi", Program::mpi, {"-b", "2"}, 2, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A band beyond the DEM's count is refused before anything is written.
TEST_F(GeoTest, ABandBeyondTheCountIsRefusedInOneLine) {
  const fs::path two = images / "two.tif", out = images / "out.tif";
  write_dem(two, two_bands(), {0, 1});
  for (const Program program : {Program::geo, Program::mpi}) {
#ifndef DORVELUNE_GEO_MPI
    if (program == Program::mpi) continue;
#endif
    for (const std::string band : {"3", "0"}) {
      const Outcome refused = run(program, images, {"smooth", two.string(), out.string(), "-n", "5", "-b", band});
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, band == "3" ? "dorvelune-geo: -b 3: " + two.string() + " has 2 bands\n"
                                         : "dorvelune-geo: -b: 0 is not a band number, a whole number from 1\n"
                                           "Run with --help for more information.\n");
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(temporary_files_of(out).empty());
    }
  }
}

}  // namespace
