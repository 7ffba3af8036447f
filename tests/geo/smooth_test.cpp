// smooth against the four-step path (import, mask, the program, export),
// both run as the real binaries: the same cells bit for bit, the same cell
// type, georeferencing and nodata, for window sizes 2 to 33 and bands of
// lines that cut the windows everywhere. Then its refusals, its output that
// is never partial, and its memory that does not grow with the lines.
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <limits>
#include <random>

#include <cpl_string.h>
#include <ogrsf_frmts.h>

#include "common/atomic_output.h"
#include "geo_fixture.h"
#include "run_binary.h"
#include "smooth/smooth.h"

namespace {

const std::string sample_dem = (sample / "dem.tif").string();
const std::string sample_rivers = (sample / "rivers.gpkg").string();

// A raster on the sample's own grid, for the rivers to fall where they do.
template <typename T>
void make_on_sample_grid(const fs::path &path, GDALDataType type, const std::vector<T> &cells,
                         std::optional<double> nodata = std::nullopt) {
  // The raster is built in memory and then copied to a GeoTIFF. Georeferencing and nodata are set
  // on the memory raster before the copy, so that they reach the file. `cells` holds the sample's
  // 344 x 403 cells line by line.
  Dataset reference = open_raster(sample_dem);
  Dataset grid = memory_raster(reference->GetRasterYSize(), reference->GetRasterXSize(), 1, type);
  write_channel(*grid->GetRasterBand(1), cells);
  copy_georeferencing(*reference, *grid);
  if (nodata) grid->GetRasterBand(1)->SetNoDataValue(*nodata);
  write_copy("GTiff", *grid, path.string(), {"TILED=YES", "COMPRESS=DEFLATE"}, GDALDummyProgress);
}

// Read as double, from which each case derives cells of its own type.
std::vector<double> sample_elevations() {
  Dataset dem = open_raster(sample_dem);
  return read_channel<double>(*dem->GetRasterBand(1), nullptr);
}

// The sample's dimensions, used to size masks and to turn a cell's index back into line and column
// in messages.
constexpr int lines = 344;
constexpr int columns = 403;

// The inputs of each case, made on the spot from the sample.
enum class Input { sample, negative32, scaled_floats, float_holes, holes, holes_too_high, mask_raster, nothing };

struct Case {
  const char *name;
  Input input;
  int n;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// What both paths are given, so that a difference in their results comes from the paths and not
// from the inputs. The first of river_options is the rivers' file and the rest are flags; when it
// is empty there are no rivers, and `mask`, if set, supplies the kept cells instead.
struct Inputs {
  std::string dem;
  std::vector<std::string> import_options;  // the same for smooth
  std::vector<std::string> river_options;   // mask's, and smooth's after --rivers
  std::string mask;                         // a mask raster, with its code
  int mask_code = 1;
  int bits = 16;
};

Inputs make_inputs(Input input, const fs::path &dir) {
  std::vector<double> z = sample_elevations();
  Inputs in;
  in.dem = sample_dem;
  in.river_options = {sample_rivers};
  switch (input) {
    case Input::sample:
      break;
    case Input::negative32: {
      // Elevations around zero in thousandths of a metre, through the whole
      // range a 32-bit cell of the window may meet; wider buffered rivers.
      std::vector<std::int32_t> cells(z.size());
      // The small term adds 0 to 48 so that equal elevations still differ from cell to cell. An
      // elevation of 698 at k = 20 gives -2026 + 9 = -2017; one above 700 gives a positive cell.
      for (std::size_t k = 0; k < z.size(); ++k)
        cells[k] = static_cast<std::int32_t>((z[k] - 700) * 1013) + static_cast<std::int32_t>(k % 17) * 3;
      in.dem = (dir / "negative.tif").string();
      make_on_sample_grid(in.dem, GDT_Int32, cells);
      in.import_options = {"--bits", "32"};
      in.river_options = {sample_rivers, "--buffer", "120", "--all-touched"};
      in.bits = 32;
      break;
    }
    case Input::scaled_floats: {
      std::vector<float> cells(z.size());
      // Adds 0 to 2.22 in a cycle of seven cells, which gives whole metres a fraction: 500 at k =
      // 3 becomes 501.11.
      for (std::size_t k = 0; k < z.size(); ++k) cells[k] = static_cast<float>(z[k] + 0.37 * static_cast<double>(k % 7));
      in.dem = (dir / "floats.tif").string();
      make_on_sample_grid(in.dem, GDT_Float32, cells);
      in.import_options = {"--bits", "32", "--scale", "100"};
      in.bits = 32;
      break;
    }
    case Input::float_holes: {
      // NaN holes that the DEM does not declare as nodata.
      std::vector<float> cells(z.begin(), z.end());
      // Cells 5, 94, 183 and so on. A line of 403 cells is no multiple of 89, so the holes shift
      // from line to line instead of forming columns.
      for (std::size_t k = 5; k < cells.size(); k += 89) cells[k] = std::numeric_limits<float>::quiet_NaN();
      in.dem = (dir / "float_holes.tif").string();
      make_on_sample_grid(in.dem, GDT_Float32, cells);
      in.import_options = {"--nodata-value", "500"};
      break;
    }
    case Input::holes:
    case Input::holes_too_high: {
      std::vector<std::int16_t> cells(z.begin(), z.end());
      for (std::size_t k = 0; k < cells.size(); k += 97) cells[k] = -9999;
      // The first 1209 cells, three whole lines, so that for small windows some hold nothing but
      // replaced nodata, beside the single holes at every 97th cell.
      for (std::size_t k = 0; k < static_cast<std::size_t>(columns) * 3; ++k) cells[k] = -9999;  // whole first lines
      in.dem = (dir / "holes.tif").string();
      make_on_sample_grid(in.dem, GDT_Int16, cells, -9999.0);
      // 40000 does not fit the DEM's Int16 cells: the output's type then
      // depends on the smoothed values, as export decides it.
      in.import_options = {"--nodata-value", input == Input::holes ? "500" : "40000"};
      break;
    }
    case Input::mask_raster: {
      // A fixed seed, and a generator whose sequence the C++ standard fixes, give the same mask on
      // each run. The codes are 0 to 4 and the cells kept are those with code 3, so the other
      // nonzero codes must count as unprotected.
      std::mt19937 random(7);
      std::vector<std::uint8_t> cells(z.size());
      for (auto &cell : cells) cell = static_cast<std::uint8_t>(random() % 5);
      in.mask = (dir / "mask.tif").string();
      make_on_sample_grid(in.mask, GDT_Byte, cells);
      in.river_options.clear();
      in.mask_code = 3;
      break;
    }
    case Input::nothing:
      // `mask` stays empty too: smooth then gets no mask option, while the four steps, whose
      // program reads a mask in any case, get one of zeros.
      in.river_options.clear();
      break;
  }
  return in;
}

std::vector<std::string> geo(std::vector<std::string> args) {
  args.insert(args.begin(), DORVELUNE_GEO);
  return args;
}

// `more` must not be `to` itself, since inserting may move the elements the iterators point at.
void append(std::vector<std::string> &to, const std::vector<std::string> &more) { to.insert(to.end(), more.begin(), more.end()); }

// The program's mask file for a mask raster, or for no mask at all.
void write_site_mask(const fs::path &site, const std::string &mask) {
  // Zeros serve as the mask when there is none: mask_code is 1 in that case, so no cell matches it
  // and all are smoothed.
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(lines) * columns, 0);
  if (!mask.empty()) {
    Dataset raster = open_raster(mask);
    cells = read_channel<std::uint8_t>(*raster->GetRasterBand(1), nullptr);
  }
  fs::create_directories(site);
  // The temporary stream is closed at the end of the statement, so the cells are on disk before
  // the program is run.
  std::ofstream(site / "river.raw", std::ios::binary).write(reinterpret_cast<const char *>(cells.data()), cells.size());
  Descriptive d;
  d.lines = lines;
  d.columns = columns;
  d.cell_bytes = 1;
  // Taken from the cells themselves, so that the descriptive file agrees with the raw file for
  // zeros and for a real mask alike.
  d.minimum = *std::min_element(cells.begin(), cells.end());
  d.maximum = *std::max_element(cells.begin(), cells.end());
  d.pixel_size = 83;
  write_descr(site / "river.txt", d);
}

// import, mask, the program, export --like: the user's four steps.
fs::path four_steps(const Inputs &in, int n, const fs::path &images) {
  // Each command needs at least two entries, as a failure message prints args[1]. A failed step is
  // reported but does not stop the ones after it, since four_steps returns a path and cannot use
  // ASSERT; the caller checks that the final file exists.
  auto step = [&](const std::vector<std::string> &args, const std::string &answers = "") {
    const Outcome done = run_binary({args, images, answers, {}, 0});
    EXPECT_EQ(done.status, 0) << args[1] << ": " << done.err;
  };
  std::vector<std::string> import = {"-q", "import", in.dem, "site", "dem"};
  append(import, in.import_options);
  step(geo(import));
  if (!in.river_options.empty()) {
    // mask takes the rivers' file as a positional argument and the site after it, so the file is
    // split from the flags, which follow at the end.
    std::vector<std::string> mask = {"-q", "mask", in.dem, in.river_options[0], "site", "river"};
    append(mask, {in.river_options.begin() + 1, in.river_options.end()});
    step(geo(mask));
  } else {
    // Written to images / "site", the same site the commands name as "site", with DORVELUNE_IMAGES
    // set to `images`.
    write_site_mask(images / "site", in.mask);
  }
  // The program's code for the cell width, given once for the DEM and once for the result. For a
  // 16-bit case with n = 5 the answers read "site dem 0 river smooth 0 5 1"; for 32 bits and n =
  // 17, "site dem 1 river smooth 1 17 1".
  const std::string type = in.bits == 16 ? "0" : "1";
  step({DORVELUNE, ""},
       "site dem " + type + " river smooth " + type + " " + std::to_string(n) + " " + std::to_string(in.mask_code) + "\n");
  // The name is fixed, so a second call in the same directory replaces the first result: compare
  // it before calling again.
  const fs::path out = images / "four_steps.tif";
  step(geo({"-q", "export", "site", "smooth", "--like", in.dem, out.string()}));
  return out;
}

// The four steps' cells are the program's, whose estimates are truncated.
std::vector<std::string> smooth_args(const Inputs &in, int n, const fs::path &out) {
  std::vector<std::string> args = {"-q", "smooth", in.dem, out.string(), "-n", std::to_string(n), "--rounding",
                                   "truncate"};
  append(args, in.import_options);
  if (!in.river_options.empty()) {
    args.push_back("--rivers");
    append(args, in.river_options);
  }
  if (!in.mask.empty()) append(args, {"--mask", in.mask, "--mask-code", std::to_string(in.mask_code)});
  return args;
}

// Its ASSERTs end this function and not the test that called it, so a loop over several outputs
// goes on to the next one. The cell positions in messages assume the sample's 403 columns.
void expect_same_geotiff(const fs::path &expected, const fs::path &actual, const std::string &what) {
  Dataset a = open_raster(expected.string());
  Dataset b = open_raster(actual.string());
  ASSERT_TRUE(a && b);
  GDALRasterBand &elevations_a = *a->GetRasterBand(1);
  GDALRasterBand &elevations_b = *b->GetRasterBand(1);
  // One side is made a std::string so that the names are compared and not the two pointers.
  EXPECT_EQ(GDALGetDataTypeName(elevations_a.GetRasterDataType()), std::string(GDALGetDataTypeName(elevations_b.GetRasterDataType())))
      << what;
  double ga[6], gb[6];
  a->GetGeoTransform(ga);
  b->GetGeoTransform(gb);
  EXPECT_TRUE(std::equal(ga, ga + 6, gb)) << what;
  // Checked before the comparison below, which passes this pointer on.
  ASSERT_NE(b->GetSpatialRef(), nullptr) << what;
  EXPECT_TRUE(a->GetSpatialRef()->IsSame(b->GetSpatialRef())) << what;
  // The value alone does not tell whether a nodata value is declared, so the flags are compared as
  // well.
  int has_a = 0, has_b = 0;
  EXPECT_EQ(elevations_a.GetNoDataValue(&has_a), elevations_b.GetNoDataValue(&has_b)) << what;
  EXPECT_EQ(has_a, has_b) << what;
  const std::vector<double> cells_a = read_channel<double>(elevations_a, nullptr);
  const std::vector<double> cells_b = read_channel<double>(elevations_b, nullptr);
  ASSERT_EQ(cells_a.size(), cells_b.size()) << what;
  for (std::size_t k = 0; k < cells_a.size(); ++k)
    ASSERT_EQ(std::memcmp(&cells_a[k], &cells_b[k], sizeof(double)), 0)
        << what << ": line " << k / columns << ", column " << k % columns << ": " << cells_a[k] << " against "
        << cells_b[k];
}

class FourSteps : public GeoTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FourSteps, SmoothGivesTheirCellsForEveryBandHeight) {
  const Case &c = GetParam();
  const Inputs in = make_inputs(c.input, images);
  // The slow path runs once, and the four outputs below are each compared with its one result.
  const fs::path expected = four_steps(in, c.n, images);
  ASSERT_TRUE(fs::exists(expected));
  // Bands of one line, of n lines, of a height that divides neither the
  // lines nor n (on two threads, where the stages take turns), and the
  // height smooth picks itself (the whole raster here).
  for (const std::string &height : std::vector<std::string>{"1", std::to_string(c.n), "13", "0"}) {
    const fs::path out = images / ("smooth_" + height + ".tif");
    std::vector<std::string> args = smooth_args(in, c.n, out);
    if (height == "13") append(args, {"--threads", "2"});
    // The height goes in through the environment, so the command line stays that of an ordinary
    // run.
    const Outcome done = run_binary({geo(args), images, "", {{"DORVELUNE_GEO_BAND_LINES", height}}, 0});
    ASSERT_EQ(done.status, 0) << done.err;
    expect_same_geotiff(expected, out, "bands of " + height + " lines");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FourSteps,
    ::testing::Values(Case{"sample_n2", Input::sample, 2}, Case{"sample_n5", Input::sample, 5},
                      Case{"sample_n17", Input::sample, 17}, Case{"sample_n33", Input::sample, 33},
                      Case{"negative32_n2", Input::negative32, 2}, Case{"negative32_n5", Input::negative32, 5},
                      Case{"negative32_n17", Input::negative32, 17}, Case{"negative32_n33", Input::negative32, 33},
                      Case{"scaled_floats_n5", Input::scaled_floats, 5}, Case{"nodata_n5", Input::holes, 5},
                      Case{"undeclared_nan_n5", Input::float_holes, 5},
                      Case{"nodata_beyond_the_cells_n4", Input::holes_too_high, 4},
                      Case{"mask_raster_n5", Input::mask_raster, 5}, Case{"no_mask_n3", Input::nothing, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// The sample's rivers among 60,000 short lines off the grid, each river
// at an id of its own spread through the whole range, with ids left out
// here and there: many enough that smooth reads them in several ranges of
// ids at once, each range holding rivers.
fs::path many_rivers(const fs::path &dir) {
  Dataset sample = open_vector(sample_rivers);
  OGRLayer &rivers = *sample->GetLayer(0);
  std::vector<std::unique_ptr<OGRGeometry>> real;
  // StealGeometry hands the geometry over, so it outlives the feature, which is gone after each
  // turn of the loop.
  for (auto &feature : rivers) real.emplace_back(feature->StealGeometry());
  const fs::path path = dir / "many_rivers.gpkg";
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GPKG");
  // No columns, lines or bands: a dataset for vector layers alone.
  Dataset out(driver->Create(path.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  OGRLayer &layer = *out->CreateLayer("rivers", rivers.GetSpatialRef(), wkbUnknown, nullptr);
  Dataset dem = open_raster(sample_dem);
  double gt[6];
  EXPECT_EQ(dem->GetGeoTransform(gt), CE_None);
  // The filler lines run the full height of the grid but start beyond its eastern edge and spread
  // 99 units further east, so they take part in the reading and burn nothing.
  const double east = gt[0] + gt[1] * dem->GetRasterXSize() + 1000;  // a kilometre beyond the grid
  const double north = gt[3], south = gt[3] + gt[5] * dem->GetRasterYSize();
  const GIntBig count = 60000;
  // The ids are cut into as many equal stretches as there are rivers. With 300 rivers a stretch is
  // 200 ids long, and the sixth id of each, 6, 206, 406 and so on, is the river's place.
  const GIntBig every = count / static_cast<GIntBig>(real.size());
  // One transaction for the whole layer; otherwise the GeoPackage would commit each of the many
  // inserts on its own, which is very slow.
  EXPECT_EQ(layer.StartTransaction(), OGRERR_NONE);
  for (GIntBig id = 1; id <= count; ++id) {
    if (id % 13 == 0) continue;
    OGRFeature feature(layer.GetLayerDefn());
    // Set before CreateFeature, so that the layer keeps this id instead of numbering the features
    // without gaps.
    feature.SetFID(id);
    const std::size_t k = static_cast<std::size_t>((id - 1) / every);
    OGRLineString away;
    away.addPoint(east + static_cast<double>(id % 100), south);
    away.addPoint(east + static_cast<double>(id % 100), north);
    // The division may leave a rest: with 7 rivers a stretch is 8571 ids, and ids from 59998 on
    // give k = 7, past the last river, hence the check of k. SetGeometry copies, so `away` and the
    // river stay owned here.
    EXPECT_EQ(feature.SetGeometry((id - 1) % every == 5 && k < real.size() ? real[k].get() : &away), OGRERR_NONE);
    EXPECT_EQ(layer.CreateFeature(&feature), OGRERR_NONE);
  }
  EXPECT_EQ(layer.CommitTransaction(), OGRERR_NONE);
  return path;
}

TEST_F(GeoTest, ManyRiversReadInRangesBurnAsMaskBurnsThem) {
  Inputs in = make_inputs(Input::sample, images);
  in.river_options = {many_rivers(images).string()};
  for (const Case &c : {Case{"n5", Input::sample, 5}, Case{"n4_all_touched", Input::sample, 4}}) {
    // The option is added to `in` on the second turn and stays there, so the case without it has
    // to come first. Both paths read `in` after this line and so get the same flags.
    if (std::string(c.name) == "n4_all_touched") in.river_options.push_back("--all-touched");
    const fs::path expected = four_steps(in, c.n, images);
    const fs::path out = images / "smooth.tif";
    const Outcome done = run_binary({geo(smooth_args(in, c.n, out)), images, "", {}, 0});
    ASSERT_EQ(done.status, 0) << done.err;
    expect_same_geotiff(expected, out, c.name);
  }
}

TEST_F(GeoTest, UndeclaredNanHolesStayHolesInTheOutput) {
  const Inputs in = make_inputs(Input::float_holes, images);
  const fs::path out = images / "out.tif";
  const Outcome done = run_binary({geo(smooth_args(in, 5, out)), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  Dataset dem = open_raster(in.dem), written = open_raster(out.string());
  const std::vector<double> before = read_channel<double>(*dem->GetRasterBand(1), nullptr);
  const std::vector<double> after = read_channel<double>(*written->GetRasterBand(1), nullptr);
  ASSERT_EQ(before.size(), after.size());
  // Checked both ways: a hole may not be filled with the replacement value, and no NaN may spread
  // into a valid neighbour through a window.
  for (std::size_t k = 0; k < before.size(); ++k) ASSERT_EQ(std::isnan(before[k]), std::isnan(after[k])) << k;
}

// A warning that comes while the progress line waits for its end starts a
// line of its own: here the 32-bit cells, known once the first pass is over.
TEST_F(GeoTest, AWarningDoesNotContinueTheProgressLine) {
  Inputs in = make_inputs(Input::holes_too_high, images);
  std::vector<std::string> args = smooth_args(in, 4, images / "out.tif");
  // With "-q" gone, standard error holds the progress line and the warning, which is what the test
  // takes apart.
  args.erase(args.begin());  // not quiet
  const Outcome done = run_binary({geo(args), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  const std::size_t warning = done.err.find("dorvelune-geo: the values ");
  ASSERT_NE(warning, std::string::npos) << done.err;
  // All that precedes the warning must be the first half of the progress line, ended by a line
  // break of its own.
  EXPECT_EQ(done.err.substr(0, warning), "0...10...20...30...40...50\n");
  // The text after the warning's own line break: progress resumes at 60 and repeats nothing
  // already shown.
  EXPECT_EQ(done.err.substr(done.err.find('\n', warning) + 1), "...60...70...80...90...100 - done.\n");
}

TEST_F(GeoTest, SmoothReportsOnStandardOutputAndShowsProgressOnStandardError) {
  const fs::path out = images / "out.tif";
  const Outcome done = run_binary(
      {geo({"smooth", sample_dem, out.string(), "-n", "5", "--rivers", sample_rivers}), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, out.string() +
                          ": Int16 cells, 344 lines x 403 columns, window size 5\n"
                          "133545 cells smoothed, 5087 kept (rivers or mask), 0 nodata; 0 of the smoothed next to "
                          "nodata (their windows use only valid cells)\n"
                          "the smoothing changed the smoothed cells by -0.458 on average, 8.001 RMS, 36 at most\n"
                          "5087 river cells kept\n");
  EXPECT_EQ(done.err, "0...10...20...30...40...50...60...70...80...90...100 - done.\n");
  Dataset written = open_raster(out.string());
  char **structure = written->GetMetadata("IMAGE_STRUCTURE");
  EXPECT_STREQ(CSLFetchNameValue(structure, "COMPRESSION"), "DEFLATE");
  EXPECT_STREQ(CSLFetchNameValue(structure, "PREDICTOR"), "2");
  int block_columns = 0, block_lines = 0;
  written->GetRasterBand(1)->GetBlockSize(&block_columns, &block_lines);
  EXPECT_EQ(block_columns, 256);  // tiled
  EXPECT_EQ(block_lines, 256);
}

TEST_F(GeoTest, SmoothHelpNamesItsOptionsAndWhatItCannotOffer) {
  const Outcome help = run_binary({geo({"smooth", "--help"}), images, "", {}, 0});
  EXPECT_EQ(help.status, 0);
  // EXPECT rather than ASSERT, so that one run names all the words that are absent from the help.
  for (const char *word : {"-n", "--rivers", "--buffer", "--all-touched", "--layer", "--mask", "--mask-code", "--bits",
                           "--scale", "--nodata-value", "--rounding", "--clamp", "--of", "COG", "--co", "--threads",
                           "--quiet",
                           "--nodata-fill is not offered", "DORVELUNE_GEO_BAND_LINES"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// What smooth prints, by how it is asked: the report and the progress
// line, or nothing at all under -q, as GDAL's own tools; a COG's copy
// takes the progress line to its end once.
struct Printed {
  const char *name;
  std::vector<std::string> args;  // after "smooth DEM OUT -n 5 --rivers RIVERS"
  bool quiet;
};

void PrintTo(const Printed &p, std::ostream *out) { *out << p.name; }

class SmoothPrints : public GeoTest, public ::testing::WithParamInterface<Printed> {};

TEST_P(SmoothPrints, TheReportAndProgressOrNothingUnderQuiet) {
  const Printed &p = GetParam();
  const fs::path out = images / "out.tif";
  std::vector<std::string> args = {"smooth", sample_dem, out.string(), "-n", "5", "--rivers", sample_rivers};
  append(args, p.args);
  if (p.quiet) args.insert(args.begin(), "-q");
  const Outcome done = run_binary({geo(args), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, p.quiet ? "" : out.string() + ": Int16 cells, 344 lines x 403 columns, window size 5\n"
                                                    "133545 cells smoothed, 5087 kept (rivers or mask), 0 nodata; "
                                                    "0 of the smoothed next to nodata (their windows use only valid "
                                                    "cells)\n"
                                                    "the smoothing changed the smoothed cells by -0.458 on average, "
                                                    "8.001 RMS, 36 at most\n"
                                                    "5087 river cells kept\n");
  EXPECT_EQ(done.err, p.quiet ? "" : "0...10...20...30...40...50...60...70...80...90...100 - done.\n");
  EXPECT_TRUE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Cases, SmoothPrints,
                         ::testing::Values(Printed{"geotiff_quiet", {}, true},
                                           Printed{"cog", {"--of", "COG"}, false},
                                           Printed{"cog_quiet", {"--of", "COG"}, true},
                                           Printed{"quiet_after_the_subcommand", {"--quiet"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A Cloud Optimized GeoTIFF: GDAL's COG layout with its overviews, and at
// full resolution the plain GeoTIFF's cells, type, georeferencing and
// nodata; the creation options still apply over the defaults.
TEST_F(GeoTest, ACogHoldsThePlainGeoTiffsCellsAndItsOverviews) {
  const Inputs in = make_inputs(Input::holes, images);
  const fs::path plain = images / "plain.tif", cog = images / "cog.tif";
  // The same inputs go through both formats, so the layout should be the sole difference. The
  // format is given in lower case here and in upper case in the tests of what is printed, so both
  // spellings must work.
  for (const auto &[out, more] : {std::pair{plain, std::vector<std::string>{}},
                                  std::pair{cog, std::vector<std::string>{"--of", "cog", "--co", "BLOCKSIZE=128"}}}) {
    std::vector<std::string> args = smooth_args(in, 5, out);
    append(args, more);
    const Outcome done = run_binary({geo(args), images, "", {}, 0});
    ASSERT_EQ(done.status, 0) << done.err;
  }
  expect_same_geotiff(plain, cog, "the COG's full resolution");
  Dataset written = open_raster(cog.string());
  char **structure = written->GetMetadata("IMAGE_STRUCTURE");
  EXPECT_STREQ(CSLFetchNameValue(structure, "LAYOUT"), "COG");
  EXPECT_STREQ(CSLFetchNameValue(structure, "COMPRESSION"), "DEFLATE");
  EXPECT_STREQ(CSLFetchNameValue(structure, "PREDICTOR"), "2");
  GDALRasterBand &elevations = *written->GetRasterBand(1);
  int block_columns = 0, block_lines = 0;
  elevations.GetBlockSize(&block_columns, &block_lines);
  EXPECT_EQ(block_columns, 128);
  EXPECT_EQ(block_lines, 128);
  // Halved until a tile holds the whole raster: 201 x 172, then 100 x 86.
  ASSERT_EQ(elevations.GetOverviewCount(), 2);
  // The count is asserted first, because GetOverview returns null for an index that does not
  // exist. With tiles of 128 the first overview, 201 x 172, is still too large for one tile and
  // the second fits, so the halving ends at two.
  EXPECT_EQ(elevations.GetOverview(0)->GetXSize(), 201);
  EXPECT_EQ(elevations.GetOverview(0)->GetYSize(), 172);
  EXPECT_EQ(elevations.GetOverview(1)->GetXSize(), 100);
  EXPECT_TRUE(temporary_files_of(cog).empty());
  std::vector<std::string> left;
  // A second look by prefix, for private files named after something other than the output. rfind
  // with position 0 tests the start of the name alone.
  for (const auto &entry : fs::directory_iterator(images))
    if (entry.path().filename().string().rfind(".dorvelune-", 0) == 0) left.push_back(entry.path().string());
  // The message is built only when the expectation fails, that is when `left` holds something, so
  // front() is not called on an empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

// Restricted to two CPUs, smooth runs on at most four threads at any
// moment: GDAL's two (decoding and compression share them), the pool's
// second and the main thread, which then takes the stages in turn.
TEST_F(GeoTest, OnTwoCpusSmoothRunsAtMostFourThreads) {
  // Kept to choose two CPUs this process may really use, and to give them all back once the child
  // is started.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "fewer than two CPUs";
  constexpr int side = 3000;
  std::vector<std::int16_t> cells(static_cast<std::size_t>(side) * side);
  // Values from 0 to 3000, which fit Int16; the product is formed in size_t and does not overflow
  // for nine million cells.
  for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::int16_t>((k * 7919) % 3001);
  Dataset grid = memory_raster(side, side, 1, GDT_Int16);
  write_channel(*grid->GetRasterBand(1), cells);
  double geotransform[6] = {-84.4, 1.0 / 1200, 0, 36.7, 0, -1.0 / 1200};
  grid->SetGeoTransform(geotransform);
  write_copy("GTiff", *grid, (images / "dem.tif").string(), {"TILED=YES", "COMPRESS=DEFLATE"}, GDALDummyProgress);

  cpu_set_t two;
  CPU_ZERO(&two);
  // No upper bound on `cpu` is needed: at least two CPUs were counted above, so the loop meets its
  // second one and stops.
  for (int cpu = 0, kept = 0; kept < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);  // the child inherits it
  // A Process rather than a Child, because the loop below needs the pid and a way to ask whether
  // it still runs without waiting for it.
  process::Process child(spawn_of({geo({"-q", "smooth", (images / "dem.tif").string(), (images / "out.tif").string(),
                                        "-n", "9", "--threads", "0"}),
                                   images, "", {}, 0}));
  // Restored at once, so that the tests that follow in this process are not held to two CPUs as
  // well.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  // Linux keeps one directory here for each thread of the process.
  const fs::path tasks = "/proc/" + std::to_string(child.pid()) + "/task";
  std::size_t most = 0;
  int looks = 0;
  while (child.running()) {
    std::error_code error;
    std::size_t threads = 0;
    // The forms with an error code do not throw: the child may end, and its directory vanish,
    // between the question and the look. A count cut short is too low and cannot raise the
    // maximum.
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) ++threads;
    most = std::max(most, threads);
    ++looks;
  }
  const process::Exit exit = child.wait();
  ASSERT_EQ(exit.status, 0) << text_of(images / "stderr.txt");
  // Without a single look the upper limit below would hold for no reason.
  EXPECT_GT(looks, 0);
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 4u);
}

TEST_F(GeoTest, SmoothTakesCreationOptionsOverItsOwn) {
  const fs::path out = images / "out.tif";
  const Outcome done = run_binary({geo({"-q", "smooth", sample_dem, out.string(), "-n", "3", "--co", "COMPRESS=LZW",
                                        "--co", "BLOCKXSIZE=128", "--co", "BLOCKYSIZE=64", "--threads", "2"}),
                                   images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  Dataset written = open_raster(out.string());
  // smooth's own choice is DEFLATE in tiles of 256 x 256, as its report test shows; here each of
  // the three is replaced, and the two sides of a tile by different values so that a swap would
  // show.
  EXPECT_STREQ(CSLFetchNameValue(written->GetMetadata("IMAGE_STRUCTURE"), "COMPRESSION"), "LZW");
  int block_columns = 0, block_lines = 0;
  written->GetRasterBand(1)->GetBlockSize(&block_columns, &block_lines);
  EXPECT_EQ(block_columns, 128);
  EXPECT_EQ(block_lines, 64);
}

// Every refusal: status 1, one line on standard error, no output, inputs
// unchanged.
struct Refusal {
  const char *name;
  std::vector<std::string> args;  // after "smooth"; "%/" is the test's directory, OUT the output
  const char *message;            // part of the line
  long file_size_limit = 0;
  bool usage = false;  // a command line CLI11 refuses: its line, then where to find help
};

void PrintTo(const Refusal &r, std::ostream *out) { *out << r.name; }

class SmoothRefusals : public GeoTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  // Makes the inputs of all rows for each row, in the test's own directory. The comparison of the
  // files before and after then also shows whether a row harmed a file it did not name.
  void make_inputs() {
    const std::vector<double> z = sample_elevations();
    std::vector<std::int16_t> cells(z.begin(), z.end());
    std::vector<std::int16_t> low = cells, holes = cells;
    // These two cells are what the 16-bit refusal has to report: 2 cells, from -7 to -3.
    low[1000] = -3;
    low[2000] = -7;
    // Two cells at the declared nodata value, the "2 nodata cells" of the message.
    holes[5] = holes[6] = -32768;
    make_on_sample_grid(images / "dem.tif", GDT_Int16, cells);
    make_on_sample_grid(images / "negative.tif", GDT_Int16, low);
    make_on_sample_grid(images / "holes.tif", GDT_Int16, holes, -32768.0);
    // Ones throughout, so that mask code 9 matches no cell.
    make_on_sample_grid(images / "mask.tif", GDT_Byte, std::vector<std::uint8_t>(cells.size(), 1));
    // Five lines, one fewer than a window of size 5 takes: it spans n + 1 = 6 lines and columns.
    make_geotiff(images / "short.tif", 5, 40, GDT_Int16, std::vector<std::int16_t>(200, 100));
    make_geotiff(images / "small_mask.tif", 10, 10, GDT_Byte, std::vector<std::uint8_t>(100, 1));
    // The right number of lines and columns but without the sample's georeferencing, so the check
    // of the grid has to refuse it and not the check of the size.
    make_geotiff(images / "other_grid.tif", lines, columns, GDT_Byte, std::vector<std::uint8_t>(lines * columns, 1));
    std::ofstream(images / "text.tif") << "not a raster\n";
    // A copy, because one row names the rivers as its output.
    fs::copy(sample_rivers, images / "rivers.gpkg");
  }
};

TEST_P(SmoothRefusals, StatusOneOneLineAndNoOutput) {
  make_inputs();
  const fs::path out = images / "out.tif";
  std::vector<std::string> args = {DORVELUNE_GEO, "-q", "smooth"};
  for (std::string arg : GetParam().args) {
    // "%/short.tif" becomes short.tif in the test's directory, and "%/" alone the directory
    // itself, which is how a row asks for an output that is a directory.
    if (arg.rfind("%/", 0) == 0) arg = (images / arg.substr(2)).string();
    if (arg == "OUT") arg = out.string();
    args.push_back(arg);
  }
  // Taken after the inputs are made and before the run, so any later name or changed byte is the
  // work of the refused command.
  std::map<fs::path, std::vector<char>> before;
  for (const auto &entry : fs::directory_iterator(images)) before[entry.path()] = bytes_of(entry.path());
  const Outcome refused = run_binary({args, images, "", {}, GetParam().file_size_limit});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("dorvelune-geo: ", 0), 0u) << refused.err;
  const char *help = "\nRun with --help for more information.\n";
  if (GetParam().usage) {
    // From the first line break on, the text must be exactly the pointer to the help, which also
    // shows that the message before it is one line.
    EXPECT_EQ(refused.err.substr(refused.err.find('\n')), help);
  } else {
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  }
  EXPECT_NE(refused.err.find(GetParam().message), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(out));
  for (const auto &entry : fs::directory_iterator(images)) {
    const std::string name = entry.path().filename().string();
    // run_binary puts the child's streams in this directory; they are not the command's doing.
    if (name == "stdout.txt" || name == "stderr.txt" || name == "stdin.txt") continue;
    // Asserted first, since before[...] on an unknown path would add an empty entry to the map.
    ASSERT_TRUE(before.count(entry.path())) << "left behind: " << name;
    EXPECT_EQ(bytes_of(entry.path()), before[entry.path()]) << "changed: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SmoothRefusals,
    ::testing::Values(
        Refusal{"MissingDem", {"%/missing.tif", "OUT", "-n", "5"}, "cannot open the raster"},
        Refusal{"UnreadableDem", {"%/text.tif", "OUT", "-n", "5"}, "cannot open the raster"},
        Refusal{"MissingRivers", {"%/dem.tif", "OUT", "-n", "5", "--rivers", "%/missing.gpkg"},
                "cannot open the vector layers"},
        Refusal{"MissingMask", {"%/dem.tif", "OUT", "-n", "5", "--mask", "%/missing.tif"}, "cannot open the raster"},
        Refusal{"MaskOfAnotherSize", {"%/dem.tif", "OUT", "-n", "5", "--mask", "%/small_mask.tif"},
                "the mask must lie on the DEM's grid"},
        Refusal{"MaskOnAnotherGrid", {"%/dem.tif", "OUT", "-n", "5", "--mask", "%/other_grid.tif"},
                "lies on another grid than"},
        Refusal{"RiversAndMask",
                {"%/dem.tif", "OUT", "-n", "5", "--rivers", "%/rivers.gpkg", "--mask", "%/other_grid.tif"}, "excludes", 0, true},
        Refusal{"WindowOfOne", {"%/dem.tif", "OUT", "-n", "1"}, "the window size -n is 2 to 33, not 1"},
        Refusal{"WindowOf34", {"%/dem.tif", "OUT", "-n", "34"}, "the window size -n is 2 to 33, not 34"},
        Refusal{"WindowTallerThanTheDem", {"%/short.tif", "OUT", "-n", "5"},
                "a window of size 5 needs 6 lines and columns"},
        Refusal{"ValuesBeyond16Bits", {"%/negative.tif", "OUT", "-n", "5", "--bits", "16"},
                "has 2 cells (scaled values from -7 to -3) outside 0..65535 of 16-bit cells"},
        Refusal{"NodataUnreplaced", {"%/holes.tif", "OUT", "-n", "5", "--bits", "16"},
                "has 2 nodata cells; replace them with --nodata-value V"},
        Refusal{"MaskThatKeepsNoCell", {"%/dem.tif", "OUT", "-n", "5", "--mask", "%/mask.tif", "--mask-code", "9"},
                "mask.tif equals the mask code 9; nothing was written"},
        Refusal{"OutputIsTheDem", {"%/dem.tif", "%/dem.tif", "-n", "5"}, "is the input"},
        Refusal{"OutputIsTheRivers", {"%/dem.tif", "%/rivers.gpkg", "-n", "5", "--rivers", "%/rivers.gpkg"},
                "is the input"},
        Refusal{"OutputIsADirectory", {"%/dem.tif", "%/", "-n", "5"}, "is a directory"},
        Refusal{"DirectoryCannotBeWritten", {"%/dem.tif", "%/no/such/directory/out.tif", "-n", "5"}, "cannot write"},
        Refusal{"FullDisk", {"%/dem.tif", "OUT", "-n", "5"}, "cannot write", 30000},
        Refusal{"CreationOptionWithoutValue", {"%/dem.tif", "OUT", "-n", "5", "--co", "TILED"}, "NAME=VALUE"},
        // An empty value is never read as 0 or as no file, and a value that is
        // no number says what was expected.
        Refusal{"EmptyMaskCode", {"%/dem.tif", "OUT", "-n", "5", "--mask", "%/mask.tif", "--mask-code", ""},
                "dorvelune-geo: --mask-code: the value is empty\n", 0, true},
        Refusal{"EmptyNodataValue", {"%/dem.tif", "OUT", "-n", "5", "--nodata-value", ""},
                "dorvelune-geo: --nodata-value: the value is empty\n", 0, true},
        Refusal{"EmptyRivers", {"%/dem.tif", "OUT", "-n", "5", "--rivers", ""},
                "dorvelune-geo: --rivers: the value is empty\n", 0, true},
        Refusal{"EmptyMask", {"%/dem.tif", "OUT", "-n", "5", "--mask", ""}, "dorvelune-geo: --mask: the value is empty\n",
                0, true},
        Refusal{"EmptyThreads", {"%/dem.tif", "OUT", "-n", "5", "--threads", ""},
                "dorvelune-geo: --threads: the value is empty\n", 0, true},
        Refusal{"EmptyCreationOption", {"%/dem.tif", "OUT", "-n", "5", "--co", ""},
                "dorvelune-geo: --co: the value is empty\n", 0, true},
        Refusal{"BufferWithAUnit", {"%/dem.tif", "OUT", "-n", "5", "--rivers", "%/rivers.gpkg", "--buffer", "10m"},
                "dorvelune-geo: --buffer: 10m is not a distance in metres\n", 0, true},
        Refusal{"NegativeBuffer", {"%/dem.tif", "OUT", "-n", "5", "--rivers", "%/rivers.gpkg", "--buffer", "-1"},
                "dorvelune-geo: --buffer: -1 is not a distance in metres\n", 0, true},
        Refusal{"ScaleAsText", {"%/dem.tif", "OUT", "-n", "5", "--scale", "abc"},
                "dorvelune-geo: --scale: abc is not a scale, a positive number\n", 0, true},
        Refusal{"FractionalWindow", {"%/dem.tif", "OUT", "-n", "5.5"},
                "dorvelune-geo: -n: 5.5 is not a window size, a whole number from 2 to 33\n", 0, true},
        Refusal{"UnknownRounding", {"%/dem.tif", "OUT", "-n", "5", "--rounding", "up"},
                "dorvelune-geo: --rounding: up is not nearest or truncate\n", 0, true},
        Refusal{"OutputOfAnotherFormat", {"%/dem.tif", "%/out.gpkg", "-n", "5"},
                "out.gpkg is not named as a GeoTIFF: the output is a GeoTIFF, so its name must end in .tif or .tiff"},
        Refusal{"ReprojectingCreationOption", {"%/dem.tif", "OUT", "-n", "5", "--of", "COG", "--co", "TARGET_SRS=EPSG:3857"},
                "--co TARGET_SRS would reproject, re-tile or crop"},
        Refusal{"RetilingCreationOption", {"%/dem.tif", "OUT", "-n", "5", "--of", "COG", "--co", "tiling_scheme=GoogleMapsCompatible"},
                "--co TILING_SCHEME would reproject, re-tile or crop"}),
    [](const auto &info) { return std::string(info.param.name); });

// A DEM that takes a while band by band, to be interrupted as it is written.
class Interrupted : public GeoTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    std::vector<std::uint16_t> cells(1500 * 1500);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint16_t>(200 + (k * 7919) % 800);
    make_geotiff(images / "dem.tif", 1500, 1500, GDT_UInt16, cells);
    // Plain text under the output's name, easy to recognise afterwards: a run that does not finish
    // must leave it as it is.
    std::ofstream(images / "out.tif") << "the previous result\n";
  }

  // Starts smooth, which stops itself once it has written its first band
  // into its temporary file: the signal comes at that moment, never after
  // a time guessed.
  std::unique_ptr<process::Process> start() {
    auto child = std::make_unique<process::Process>(spawn_of(
        {geo({"-q", "smooth", (images / "dem.tif").string(), (images / "out.tif").string(), "-n", "33"}), images, "",
         {{"DORVELUNE_GEO_BAND_LINES", "1"}, {"DORVELUNE_GEO_TEST_STOP", "band-written"}}, 0}));
    EXPECT_EQ(until_stopped(*child), child->pid());
    EXPECT_EQ(temporary_files().size(), 1u);
    return child;
  }

  // The signal waits while the run is stopped, and comes as it goes on.
  static void signal_stopped(process::Process &child, int number) {
    signal_main_thread(child.pid(), number);
    child.signal(SIGCONT);
  }

  std::vector<std::string> temporary_files() const { return temporary_files_of(images / "out.tif"); }
};

TEST_P(Interrupted, LeavesThePreviousOutputAndNoTemporaryFile) {
  const std::unique_ptr<process::Process> child = start();
  signal_stopped(*child, GetParam());
  const process::Exit ended = child->wait();
  EXPECT_EQ(ended.signal, GetParam()) << text_of(images / "stderr.txt");
  EXPECT_EQ(text_of(images / "out.tif"), "the previous result\n");
  EXPECT_TRUE(temporary_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_F(Interrupted, AKilledRunLeavesOnlyItsPrivateDirectoryWhichTheNextRunRemoves) {
  const std::unique_ptr<process::Process> child = start();
  child->signal(SIGKILL);
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_EQ(text_of(images / "out.tif"), "the previous result\n");
  EXPECT_LE(temporary_files().size(), 1u);
  const Outcome next = run_binary({geo({"-q", "smooth", (images / "dem.tif").string(), (images / "out.tif").string(),
                                        "-n", "2"}),
                                   images, "", {}, 0});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(temporary_files().empty());
}

// GDAL's way to cancel: a progress function that returns FALSE.
int CPL_STDCALL cancel_halfway(double fraction, const char *, void *seen) {
  *static_cast<double *>(seen) = fraction;
  return fraction < 0.5;
}

TEST_F(GeoTest, AProgressFunctionCancelsTheRunAndNothingIsLeft) {
  SmoothOptions options;
  options.dem = sample_dem;
  options.out = (images / "out.tif").string();
  options.n = 5;
  // About 35 bands for the 344 lines, so progress is reported in small steps and the halfway mark
  // is met well before the end.
  options.band_lines = 10;
  double seen = 0;
  EXPECT_THROW(smooth_dem(options, cancel_halfway, &seen), GeoError);
  // The last call was the one that cancelled; a value of 1 would mean that the run went on to its
  // end regardless.
  EXPECT_GE(seen, 0.5);
  EXPECT_LT(seen, 1);
  EXPECT_TRUE(fs::is_empty(images));
}

// What a progress function saw of the directory while a copy was written.
struct Sightings {
  fs::path out;
  bool final_name = false;
  bool temporary = false;
};

int CPL_STDCALL look_around(double, const char *, void *arg) {
  auto &seen = *static_cast<Sightings *>(arg);
  // Collected with |= over all the calls, so one sighting at any moment is enough and a later look
  // cannot erase it.
  seen.final_name |= fs::exists(seen.out);
  seen.temporary |= !temporary_files_of(seen.out).empty();
  return TRUE;
}

// write_whole is given a progress function but no argument for it, so the function finds its
// Sightings through this pointer, which has to be set before the call.
Sightings *watched = nullptr;
int CPL_STDCALL look_around_watched(double fraction, const char *message, void *) {
  return look_around(fraction, message, watched);
}

TEST_F(GeoTest, AWholeCopyIsNeverUnderItsFinalNameWhileWritten) {
  Dataset grid = memory_raster(300, 300, 1, GDT_Byte);
  Sightings seen{images / "out.png"};
  watched = &seen;
  write_whole("PNG", *grid, seen.out.string(), {}, look_around_watched);
  EXPECT_FALSE(seen.final_name);
  // This also shows that the progress function was called while the file was being written;
  // otherwise final_name would be false for want of a look.
  EXPECT_TRUE(seen.temporary);
  EXPECT_TRUE(fs::exists(seen.out));
  // Removed so that the empty directory at the end speaks for the cancelled copy, whose progress
  // function returns FALSE from its first call.
  fs::remove(seen.out);
  EXPECT_THROW(write_whole("PNG", *grid, seen.out.string(), {}, [](double, const char *, void *) { return FALSE; }),
               GeoError);
  EXPECT_TRUE(fs::is_empty(images));
}

// The peak memory of a run on a narrow DEM of many lines, and of one twice
// as long: the planes are never held whole, so the peak does not grow.
long peak_of_smoothing(const fs::path &images, int dem_lines) {
  const fs::path dem = images / ("narrow_" + std::to_string(dem_lines) + ".tif");
  // A child's peak starts from the resident memory this process has when it
  // forks (the kernel keeps it across exec), so the DEM is written through a
  // small block cache and the memory is given back before the run.
  const GIntBig cache = GDALGetCacheMax64();
  GDALSetCacheMax64(8 << 20);
  {
    constexpr int narrow = 100;
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char *options[] = {"TILED=YES", "COMPRESS=DEFLATE", nullptr};
    Dataset file(driver->Create(dem.c_str(), narrow, dem_lines, 1, GDT_UInt16, const_cast<char **>(options)));
    std::vector<std::uint16_t> block(static_cast<std::size_t>(narrow) * 1000);
    for (int first = 0; first < dem_lines; first += 1000) {
      for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<std::uint16_t>(300 + (k * 31 + first) % 500);
      EXPECT_EQ(file->GetRasterBand(1)->RasterIO(GF_Write, 0, first, narrow, 1000, block.data(), narrow, 1000,
                                                   GDT_UInt16, 0, 0, nullptr),
                CE_None);
    }
    double geotransform[6] = {500000, 1, 0, 4000000, 0, -1};
    file->SetGeoTransform(geotransform);
  }
  GDALSetCacheMax64(cache);
  malloc_trim(0);
  const fs::path out = images / "out.tif";
  // Two threads: each thread's allocator arena adds its own slack to the
  // peak, and on a loaded machine that slack alone varied by 26 MiB.
  const Outcome done =
      run_binary({geo({"-q", "smooth", dem.string(), out.string(), "-n", "9", "--threads", "2"}), images, "", {}, 0});
  EXPECT_EQ(done.status, 0) << done.err;
  fs::remove(out);
  fs::remove(dem);
  return done.peak_kib;
}

TEST_F(GeoTest, PeakMemoryDoesNotGrowWithTheLines) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: its peak says nothing of ours";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: its peak says nothing of ours";
#endif
#endif
  // Past the first few bands, which fill the stages and GDAL's block cache.
  const long shorter = peak_of_smoothing(images, 400000);
  const long longer = peak_of_smoothing(images, 800000);
  // Holding the planes would take 13 bytes a cell: 520 MB more for the longer.
  // An eighth of that is far above the allocator's noise and far below it.
  EXPECT_LT(longer, shorter + 64 * 1024) << "peak " << shorter << " KiB for 400,000 lines, " << longer
                                         << " KiB for 800,000";
  EXPECT_LT(longer, 384 * 1024);
}

}  // namespace
