// dorvelune-geo-mpi under mpirun against dorvelune-geo smooth, both the real
// binaries: for every number of ranks the same cells, cell type, nodata and
// georeferencing, the same console text; the same refusals; and a rank that
// fails or is killed ends the job with no OUT.tif and nothing left behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "geo_fixture.h"
#include "mpi_run.h"

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A small DEM on the fixture's grid; `cell(i, j)` gives its elevations.
template <typename T>
fs::path dem_of(const fs::path &path, int lines, int columns, GDALDataType type,
                const std::function<T(int, int)> &cell, std::optional<double> nodata = std::nullopt) {
  std::vector<T> cells;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) cells.push_back(cell(i, j));
  make_geotiff(path, lines, columns, type, cells, nodata);
  return path;
}

// Rough terrain: neighbouring cells differ by up to `step` either way.
std::int32_t rough(int i, int j, std::int32_t base, std::int32_t step) {
  const std::uint32_t h = static_cast<std::uint32_t>(i * 7919 + j * 104729) * 2654435761u;
  return base + static_cast<std::int32_t>(h % static_cast<std::uint32_t>(2 * step + 1)) - step + 3 * i - 2 * j;
}

// What a site gives: the command line after DEM.tif OUT.tif, and the
// environment (the band height that cuts windows).
struct Site {
  std::string name;
  std::function<fs::path(const fs::path &directory)> make;  // writes the DEM (and its mask); returns the DEM
  std::vector<std::string> options;
  std::string band_lines;  // DORVELUNE_GEO_BAND_LINES, "" for the default
};

fs::path sample_dem(const fs::path &) { return sample / "dem.tif"; }

const std::vector<Site> &sites() {
  static const std::vector<Site> all = {
      {"Sample", sample_dem, {"-n", "5", "--rivers", (sample / "rivers.gpkg").string()}, ""},
      {"SampleBandsOfSevenWindow17", sample_dem, {"-n", "17", "--rivers", (sample / "rivers.gpkg").string()}, "7"},
      {"Negative32BitBandsOfOne",
       [](const fs::path &d) {
         return dem_of<std::int32_t>(d / "dem.tif", 23, 19, GDT_Int32,
                                     [](int i, int j) { return rough(i, j, -150000, 90000); });
       },
       {"-n", "5", "--bits", "32"},
       "1"},
      {"RanksOfOneLine",  // 6 lines: 2, 1, 1, 1, 1 for five ranks
       [](const fs::path &d) {
         return dem_of<std::int16_t>(d / "dem.tif", 6, 11, GDT_Int16, [](int i, int j) { return rough(i, j, 900, 40); });
       },
       {"-n", "2"},
       "1"},
      {"MoreRanksThanLines",  // 4 lines: the fifth rank has none
       [](const fs::path &d) {
         return dem_of<std::int16_t>(d / "dem.tif", 4, 9, GDT_Int16, [](int i, int j) { return rough(i, j, 300, 25); });
       },
       {"-n", "3"},
       "2"},
      {"Window33AcrossEveryRank",
       [](const fs::path &d) {
         return dem_of<std::int16_t>(d / "dem.tif", 40, 36, GDT_Int16, [](int i, int j) { return rough(i, j, 1200, 60); });
       },
       {"-n", "33"},
       "3"},
      {"MaskCode2",
       [](const fs::path &d) {
         dem_of<std::uint8_t>(d / "mask.tif", 30, 25, GDT_Byte,
                              [](int i, int j) { return static_cast<std::uint8_t>((i * 3 + j) % 4 == 0 ? 2 : (i + j) % 2); });
         return dem_of<std::uint16_t>(d / "dem.tif", 30, 25, GDT_UInt16, [](int i, int j) {
           return static_cast<std::uint16_t>(rough(i, j, 30000, 3000));
         });
       },
       {"-n", "4", "--mask", "mask.tif", "--mask-code", "2"},
       "4"},
      {"NodataKept",
       [](const fs::path &d) {
         return dem_of<std::int16_t>(
             d / "dem.tif", 25, 20, GDT_Int16,
             [](int i, int j) { return static_cast<std::int16_t>((i * j) % 37 == 5 ? -9999 : rough(i, j, 400, 30)); },
             -9999);
       },
       {"-n", "5", "--nodata-value", "420"},
       "3"},
      {"NodataWiderThanTheCellsTwoPasses",  // 40000 fits no Int16: the cells become Int32, known after a first pass
       [](const fs::path &d) {
         return dem_of<std::int16_t>(
             d / "dem.tif", 25, 20, GDT_Int16,
             [](int i, int j) { return static_cast<std::int16_t>((i + 2 * j) % 29 == 0 ? -32768 : rough(i, j, 500, 30)); },
             -32768);
       },
       {"-n", "3", "--nodata-value", "40000"},
       "5"},
      {"NodataBorderAndHolesLeftOut",  // the windows renormalised over their valid cells, in every rank's lines
       [](const fs::path &d) {
         return dem_of<std::int16_t>(
             d / "dem.tif", 31, 26, GDT_Int16,
             [](int i, int j) {
               const bool hole = j < 3 || i > 27 || (i * j) % 23 == 4;
               return static_cast<std::int16_t>(hole ? -32768 : rough(i, j, -200, 30));
             },
             -32768);
       },
       {"-n", "5", "--rounding", "nearest"},
       "2"},
      {"FloatNanBorderWindow9",
       [](const fs::path &d) {
         return dem_of<float>(d / "dem.tif", 33, 28, GDT_Float32, [](int i, int j) {
           if (i < 2 || j > 24 || (i + 3 * j) % 31 == 0) return std::numeric_limits<float>::quiet_NaN();
           return static_cast<float>(rough(i, j, 300, 20)) * 0.37f;
         });
       },
       {"-n", "9"},
       "1"},
      {"TilesOf16LinesRanksOfOneLineOfTiles",  // 7 lines of tiles: 2, 2, 1, 1, 1 for five ranks, the last short
       [](const fs::path &d) {
         return dem_of<std::int16_t>(d / "dem.tif", 100, 40, GDT_Int16, [](int i, int j) { return rough(i, j, 700, 50); });
       },
       {"-n", "9", "--co", "BLOCKXSIZE=16", "--co", "BLOCKYSIZE=16"},
       "5"},
      {"MoreRanksThanLinesOfTiles",  // 3 lines of tiles: two of five ranks have none
       [](const fs::path &d) {
         return dem_of<std::int16_t>(d / "dem.tif", 40, 23, GDT_Int16, [](int i, int j) { return rough(i, j, 100, 30); });
       },
       {"-n", "6", "--co", "BLOCKXSIZE=16", "--co", "BLOCKYSIZE=16"},
       "3"},
      {"TwoPassesInLinesOfTiles",
       [](const fs::path &d) {
         return dem_of<std::int16_t>(
             d / "dem.tif", 50, 33, GDT_Int16,
             [](int i, int j) { return static_cast<std::int16_t>((i + 3 * j) % 31 == 0 ? -32768 : rough(i, j, 500, 30)); },
             -32768);
       },
       {"-n", "4", "--nodata-value", "40000", "--co", "BLOCKXSIZE=32", "--co", "BLOCKYSIZE=16"},
       "7"},
      {"StripsFromTheSingleWriter",
       [](const fs::path &d) {
         return dem_of<std::int16_t>(d / "dem.tif", 30, 21, GDT_Int16, [](int i, int j) { return rough(i, j, 300, 20); });
       },
       {"-n", "5", "--co", "TILED=NO"},
       "4"},
      // A COG is copied whole, with its overviews, by rank 0.
      {"SampleAsCog", sample_dem, {"-n", "5", "--rivers", (sample / "rivers.gpkg").string(), "--of", "COG"}, "16"},
  };
  return all;
}

class SmoothMpi : public GeoTest {
 protected:
  // Runs the single process or the job in `images`, where relative paths
  // of the options lie; OUT.tif is named `out`.
  MpiOutcome smooth(int ranks, const fs::path &dem, const std::string &out, const std::vector<std::string> &options,
                    Environment environment = {}) {
    std::vector<std::string> args = {ranks == 0 ? DORVELUNE_GEO : DORVELUNE_GEO_MPI, "smooth", dem.string(),
                                     (images / out).string()};
    for (const std::string &option : options)
      args.push_back(option.find(".tif") != std::string::npos && option.find('/') == std::string::npos
                         ? (images / option).string()
                         : option);
    return run_program(ranks == 0 ? args : under_mpirun(ranks, args), images, environment);
  }

  // Every file of the images directory, by name.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(images)) names.insert(entry.path().filename().string());
    return names;
  }
};

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void expect_same_raster(const fs::path &expected, const fs::path &actual) {
  Dataset a = open_raster(expected.string()), b = open_raster(actual.string());
  ASSERT_EQ(b->GetRasterXSize(), a->GetRasterXSize());
  ASSERT_EQ(b->GetRasterYSize(), a->GetRasterYSize());
  GDALRasterBand &x = *a->GetRasterBand(1), &y = *b->GetRasterBand(1);
  EXPECT_EQ(GDALGetDataTypeName(y.GetRasterDataType()), std::string(GDALGetDataTypeName(x.GetRasterDataType())));
  int has_x = FALSE, has_y = FALSE;
  const double nodata_x = x.GetNoDataValue(&has_x), nodata_y = y.GetNoDataValue(&has_y);
  EXPECT_EQ(has_y, has_x);
  if (has_x && has_y) {
    EXPECT_EQ(nodata_y, nodata_x);
  }
  double gx[6], gy[6];
  ASSERT_EQ(a->GetGeoTransform(gx), CE_None);
  ASSERT_EQ(b->GetGeoTransform(gy), CE_None);
  EXPECT_TRUE(std::equal(gx, gx + 6, gy));
  ASSERT_NE(b->GetSpatialRef(), nullptr);
  EXPECT_TRUE(a->GetSpatialRef()->IsSame(b->GetSpatialRef()));
  for (const char *item : {"STATISTICS_MINIMUM", "STATISTICS_MAXIMUM", "STATISTICS_MEAN", "STATISTICS_STDDEV",
                           "STATISTICS_VALID_PERCENT"}) {
    const char *in_x = x.GetMetadataItem(item), *in_y = y.GetMetadataItem(item);
    ASSERT_NE(in_x, nullptr) << item;
    ASSERT_NE(in_y, nullptr) << item;
    EXPECT_STREQ(in_y, in_x) << item;
  }
  const std::vector<double> cx = read_channel<double>(x, nullptr), cy = read_channel<double>(y, nullptr);
  ASSERT_EQ(cy.size(), cx.size());
  // NaN cells compare as equal bits.
  const auto differ = std::mismatch(cx.begin(), cx.end(), cy.begin(),
                                    [](double p, double q) { return std::memcmp(&p, &q, sizeof p) == 0; });
  EXPECT_TRUE(differ.first == cx.end()) << "cell " << (differ.first - cx.begin()) << ": " << *differ.first << " against "
                                        << *differ.second;
}

// What GDAL says of a file, the file's own name aside, with the checksum of
// its cells; and every block read on its own, as GDAL's checks read them.
std::string gdalinfo_of(const fs::path &file, const fs::path &scratch) {
  const MpiOutcome info = run_program({"/usr/bin/gdalinfo", "-checksum", "-nofl", file.string()}, scratch);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, "");
  return replaced(info.out, file.string(), "OUT.tif");
}

void expect_every_block_readable(const fs::path &file) {
  Dataset d = open_raster(file.string());
  GDALRasterBand &band = *d->GetRasterBand(1);
  int columns = 0, lines = 0;
  band.GetBlockSize(&columns, &lines);
  std::vector<std::byte> block(static_cast<std::size_t>(columns) * static_cast<std::size_t>(lines) * 8);
  for (int y = 0; y * lines < d->GetRasterYSize(); ++y)
    for (int x = 0; x * columns < d->GetRasterXSize(); ++x) {
      CPLErrorReset();
      EXPECT_EQ(band.ReadBlock(x, y, block.data()), CE_None) << "block " << x << ", " << y;
      EXPECT_EQ(CPLGetLastErrorType(), CE_None) << "block " << x << ", " << y;
    }
}

struct Equivalence {
  std::size_t site;
  int ranks;
  bool single_writer = false;  // rank 0 compresses and writes every band
};

void PrintTo(const Equivalence &e, std::ostream *os) {
  *os << sites()[e.site].name << " on " << e.ranks << " ranks" << (e.single_writer ? ", one writer" : "");
}

class SmoothMpiEquivalence : public SmoothMpi, public ::testing::WithParamInterface<Equivalence> {};

TEST_P(SmoothMpiEquivalence, SameFileAndTextAsOneProcess) {
  const Site &site = sites()[GetParam().site];
  const int ranks = GetParam().ranks;
  const fs::path dem = site.make(images);
  Environment environment;
  if (!site.band_lines.empty()) environment.emplace_back("DORVELUNE_GEO_BAND_LINES", site.band_lines);
  const MpiOutcome one = smooth(0, dem, "one.tif", site.options, environment);
  ASSERT_EQ(one.status, 0) << one.err;
  if (GetParam().single_writer) environment.emplace_back("DORVELUNE_MPI_SINGLE_WRITER", "1");
  const MpiOutcome job = smooth(ranks, dem, "job.tif", site.options, environment);
  ASSERT_EQ(job.status, 0) << job.err;
  const std::string one_tif = (images / "one.tif").string(), job_tif = (images / "job.tif").string();
  EXPECT_EQ(job.out, replaced(one.out, one_tif, job_tif));
  EXPECT_EQ(job.err, one.err);
  expect_same_raster(images / "one.tif", images / "job.tif");
  EXPECT_EQ(gdalinfo_of(images / "job.tif", images), gdalinfo_of(images / "one.tif", images));
  expect_every_block_readable(images / "job.tif");
  for (const std::string &name : files()) EXPECT_EQ(name.rfind(".dorvelune-", 0), std::string::npos) << name;
}

std::vector<Equivalence> equivalences() {
  std::vector<Equivalence> all;
  for (int ranks : {1, 2, 3, 5}) {
    all.push_back({0, ranks});
    all.push_back({0, ranks, true});
  }
  for (std::size_t site = 1; site < sites().size(); ++site)
    for (int ranks : {3, 5}) all.push_back({site, ranks});
  for (std::size_t site : {std::size_t{2}, sites().size() - 5}) all.push_back({site, 3, true});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sites, SmoothMpiEquivalence, ::testing::ValuesIn(equivalences()), [](const auto &info) {
  return sites()[info.param.site].name + "On" + std::to_string(info.param.ranks) + "Ranks" +
         (info.param.single_writer ? "OneWriter" : "");
});

// Every file of a directory and its bytes.
std::map<std::string, std::vector<char>> snapshot(const fs::path &directory) {
  std::map<std::string, std::vector<char>> files;
  for (const auto &entry : fs::directory_iterator(directory)) files[entry.path().filename().string()] = bytes_of(entry);
  return files;
}

struct Refusal {
  std::string name;
  std::function<fs::path(const fs::path &directory)> make;  // the DEM
  std::vector<std::string> options;
  std::string out = "out.tif";
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class SmoothMpiRefusals : public SmoothMpi, public ::testing::WithParamInterface<Refusal> {};

// The refusals that only the counts of every rank decide come out as one
// process gives them, with the same counts; an OUT.tif already there stays.
TEST_P(SmoothMpiRefusals, AsOneProcessAndNothingWritten) {
  const Refusal &refusal = GetParam();
  const fs::path dem = refusal.make(images);
  std::ofstream(images / "out.tif") << "an earlier result\n";
  const auto before = snapshot(images);
  const Environment bands = {{"DORVELUNE_GEO_BAND_LINES", "2"}};
  const MpiOutcome one = smooth(0, dem, refusal.out, refusal.options, bands);
  EXPECT_EQ(one.status, 1);
  // Its progress, if any, then one message.
  const std::size_t message = one.err.find("dorvelune-geo: ");
  ASSERT_NE(message, std::string::npos) << one.err;
  EXPECT_EQ(one.err.find('\n', message), one.err.size() - 1) << one.err;
  EXPECT_EQ(snapshot(images), before);
  const MpiOutcome job = smooth(3, dem, refusal.out, refusal.options, bands);
  EXPECT_EQ(job.status, 1);
  EXPECT_EQ(job.err, one.err);
  EXPECT_EQ(job.out, one.out);
  EXPECT_EQ(snapshot(images), before);
}

fs::path thirty_lines(const fs::path &directory, std::function<std::int32_t(int, int)> cell, GDALDataType type,
                      std::optional<double> nodata = std::nullopt) {
  return dem_of<std::int32_t>(directory / "dem.tif", 30, 20, type, cell, nodata);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SmoothMpiRefusals,
    ::testing::Values(
        Refusal{"NodataInTheLastRanksLinesOnlyInImportsCells",
                [](const fs::path &d) {
                  return thirty_lines(
                      d, [](int i, int j) { return i >= 25 && j % 7 == 1 ? -9999 : rough(i, j, 400, 20); }, GDT_Int16,
                      -9999);
                },
                {"-n", "5", "--bits", "32"}},
        Refusal{"MaskThatKeepsNoCell",
                [](const fs::path &d) {
                  thirty_lines(d, [](int i, int j) { return (i + j) % 3; }, GDT_Byte);
                  fs::rename(d / "dem.tif", d / "mask.tif");
                  return thirty_lines(d, [](int i, int j) { return rough(i, j, 400, 20); }, GDT_Int16);
                },
                {"-n", "5", "--mask", "mask.tif", "--mask-code", "7"}},
        Refusal{"BeyondSixteenBitsInTheFirstRanksLinesOnly",
                [](const fs::path &d) {
                  return thirty_lines(
                      d, [](int i, int j) { return i == 1 && j < 3 ? 70000 + j : rough(i, j, 4000, 20); }, GDT_Int32);
                },
                {"-n", "3", "--bits", "16"}},
        Refusal{"NoSuchDem", [](const fs::path &d) { return d / "nothere.tif"; }, {"-n", "5"}},
        Refusal{"WindowBeyondTheLines",
                [](const fs::path &d) { return thirty_lines(d, [](int i, int j) { return i + j; }, GDT_Int16); },
                {"-n", "33"}},
        Refusal{"OutputIsTheDem",
                [](const fs::path &d) { return thirty_lines(d, [](int i, int j) { return i + j; }, GDT_Int16); },
                {"-n", "5"},
                "dem.tif"},
        Refusal{"NoSuchRivers", sample_dem, {"-n", "5", "--rivers", "nothere.gpkg"}}),
    [](const auto &info) { return info.param.name; });

struct RankFailure {
  std::string name;
  std::string variable;  // DORVELUNE_MPI_TEST_FAILURE
  int status;
  std::string err;
  bool single_writer = false;
};

void PrintTo(const RankFailure &f, std::ostream *os) { *os << f.variable; }

class SmoothMpiRankFailures : public SmoothMpi, public ::testing::WithParamInterface<RankFailure> {};

// Many bands, so that a rank fails while the others are smoothing and
// sending theirs.
TEST_P(SmoothMpiRankFailures, EndTheJobAndLeaveNothing) {
  const RankFailure &failure = GetParam();
  std::ofstream(images / "out.tif") << "an earlier result\n";
  const auto before = snapshot(images);
  Environment environment = {{"DORVELUNE_GEO_BAND_LINES", "4"}, {"DORVELUNE_MPI_TEST_FAILURE", failure.variable}};
  if (failure.single_writer) environment.emplace_back("DORVELUNE_MPI_SINGLE_WRITER", "1");
  const MpiOutcome job =
      smooth(3, sample / "dem.tif", "out.tif", {"-q", "-n", "5", "--rivers", (sample / "rivers.gpkg").string()},
             environment);
  EXPECT_EQ(job.status, failure.status);
  EXPECT_EQ(job.err, failure.err);
  EXPECT_EQ(job.out, "");
  EXPECT_EQ(snapshot(images), before);
}

const std::string on_purpose = " failed on purpose (DORVELUNE_MPI_TEST_FAILURE)\n";

INSTANTIATE_TEST_SUITE_P(
    RankFailures, SmoothMpiRankFailures,
    ::testing::Values(RankFailure{"RankPreparing", "1:prepare", 1, "dorvelune-geo: rank 1" + on_purpose},
                      RankFailure{"LastRankSmoothing", "2:band", 1, "dorvelune-geo: rank 2" + on_purpose},
                      RankFailure{"WritingRankSmoothing", "0:band", 1, "dorvelune-geo: rank 0" + on_purpose},
                      // mpirun reports a rank killed by a signal as 128 + the signal, and
                      // stops the others with SIGTERM: rank 0 removes its temporary file
                      // and says what stopped it.
                      RankFailure{"RankKilled", "1:kill", 128 + 9, "dorvelune-geo: stopped by SIGTERM\n"},
                      RankFailure{"RankKilledOneWriter", "1:kill", 128 + 9, "dorvelune-geo: stopped by SIGTERM\n", true},
                      // Rank 0 commits only once every line came once: 344 lines, in
                      // lines of tiles of 256 (rank 1 has lines 256 to 343), or in
                      // bands of 4 lines to the single writer (rank 1 from line 115).
                      RankFailure{"BandSentTwice", "1:twice", 1,
                                  "dorvelune-geo: lines 256 to 343 of the result arrived twice\n"},
                      RankFailure{"BandLost", "1:lose", 1, "dorvelune-geo: lines 256 to 343 of the result never arrived\n"},
                      RankFailure{"BandSentTwiceOneWriter", "1:twice", 1,
                                  "dorvelune-geo: lines 115 to 118 of the result arrived twice\n", true},
                      RankFailure{"BandLostOneWriter", "1:lose", 1,
                                  "dorvelune-geo: lines 115 to 118 of the result never arrived\n", true}),
    [](const auto &info) { return info.param.name; });

// A full disk under OUT.tif: its directory on a file system of 64 KiB, in a
// mount namespace of the test's own, which vanishes with it. The ranks write
// their own tiles there, and the first that finds the disk full ends the job.
TEST_F(SmoothMpi, FullDiskEndsTheJobAndLeavesNothing) {
  const fs::path small = images / "small";
  fs::create_directories(small);
  const std::string out = (small / "out.tif").string();
  const std::string dem = (sample / "dem.tif").string();
  const std::string script = "dir=$1; mount -t tmpfs -o size=64k tmpfs \"$dir\" || exit 99; "
                             "\"$2\" smooth -q \"$3\" \"$4\" -n 5; echo \"one $?\"; shift 4; \"$@\"; echo \"job $?\"; "
                             "ls -A \"$dir\"";
  std::vector<std::string> job = under_mpirun(3, {DORVELUNE_GEO_MPI, "smooth", "-q", dem, out, "-n", "5"});
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                                   "-c", script, "sh", small.string(), DORVELUNE_GEO, dem, out};
  args.insert(args.end(), job.begin(), job.end());
  const MpiOutcome run = run_program(args, images);
  if (run.status == 99 || run.status == 1) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << run.err;
  // One process finds the disk full once its last tiles and its directory,
  // with the statistics, are written; the job's ranks as they place theirs.
  const std::string alone = "dorvelune-geo: cannot write " + out + ": TIFFWriteDirectorySec:IO error writing directory\n";
  const std::string ranks = "dorvelune-geo: cannot write " + out + ": No space left on device\n";
  EXPECT_EQ(run.err, alone + ranks);
  EXPECT_EQ(run.out, "one 1\njob 1\n");  // and nothing in the small file system
}

// Ranks that see other inputs than rank 0 (a stale copy of the DEM on a
// node, another window size): an MPMD launch gives rank 1 its own command
// line. Nothing is written; rank 0 says which rank and what.
struct Mismatch {
  std::string name;
  std::vector<std::string> rank1;  // rank 1's command line after smooth; rank 0's is dem.tif OUT -n 5
  std::string err;
};

void PrintTo(const Mismatch &m, std::ostream *os) { *os << m.name; }

class SmoothMpiMismatch : public SmoothMpi, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(SmoothMpiMismatch, RefusedAndNothingWritten) {
  const auto cell = [](int i, int j) { return static_cast<std::int16_t>(rough(i, j, 800, 40)); };
  dem_of<std::int16_t>(images / "dem.tif", 30, 20, GDT_Int16, cell);
  dem_of<std::int16_t>(images / "taller.tif", 31, 20, GDT_Int16, cell);
  {
    dem_of<std::int16_t>(images / "moved.tif", 30, 20, GDT_Int16, cell);
    Dataset moved(GDALDataset::FromHandle(GDALOpen((images / "moved.tif").c_str(), GA_Update)));
    double geotransform[6] = {-84.5, 1.0 / 1200, 0, 36.75, 0, -1.0 / 1200};
    moved->SetGeoTransform(geotransform);
  }
  const std::string out = (images / "out.tif").string();
  std::vector<std::string> args = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-np", "1",
                                   DORVELUNE_GEO_MPI, "smooth", (images / "dem.tif").string(), out, "-n", "5",
                                   ":", "-np", "1", DORVELUNE_GEO_MPI, "smooth"};
  for (const std::string &arg : GetParam().rank1)
    args.push_back(arg == "OUT" ? out : arg.find(".tif") != std::string::npos ? (images / arg).string() : arg);
  const auto before = snapshot(images);
  const MpiOutcome job = run_program(args, images);
  EXPECT_EQ(job.status, 1);
  EXPECT_EQ(job.err, "dorvelune-geo: the ranks do not agree on the inputs: rank 1 " + GetParam().err + "\n");
  EXPECT_EQ(job.out, "");
  EXPECT_EQ(snapshot(images), before);
}

INSTANTIATE_TEST_SUITE_P(
    Mismatches, SmoothMpiMismatch,
    ::testing::Values(Mismatch{"AnotherWindow", {"dem.tif", "OUT", "-n", "7"}, "was given -n 7, rank 0 -n 5"},
                      Mismatch{"ATallerDem", {"taller.tif", "OUT", "-n", "5"}, "sees the DEM's size 20 x 31, rank 0 20 x 30"},
                      Mismatch{"AMovedDem", {"moved.tif", "OUT", "-n", "5"},
                               "sees the DEM's geotransform -84.5, 0.00083333333333333339, 0, 36.75, 0, "
                               "-0.00083333333333333339, rank 0 -84.400000000000006, 0.00083333333333333339, 0, "
                               "36.700000000000003, 0, -0.00083333333333333339"}),
    [](const auto &info) { return info.param.name; });

// A command line that smooth refuses is refused alike, once, by rank 0.
TEST_F(SmoothMpi, CommandLineRefusalsAsOneProcess) {
  const std::string dem = (sample / "dem.tif").string(), out = (images / "out.tif").string();
  const std::vector<std::vector<std::string>> lines = {
      {"smooth", dem, out}, {"smooth", dem, out, "-n", "5", "--bits", "8"}, {"smooth", dem, out, "-n", "5", "--fast"}};
  for (const std::vector<std::string> &line : lines) {
    std::vector<std::string> one = {DORVELUNE_GEO}, job = {DORVELUNE_GEO_MPI};
    one.insert(one.end(), line.begin(), line.end());
    job.insert(job.end(), line.begin(), line.end());
    const MpiOutcome a = run_program(one, images), b = run_mpi(3, job, images);
    EXPECT_EQ(a.status, 1) << line.size();
    EXPECT_EQ(b.status, 1) << line.size();
    EXPECT_EQ(b.err, a.err);
    EXPECT_NE(a.err.find("dorvelune-geo: "), std::string::npos) << a.err;
  }
  EXPECT_FALSE(fs::exists(out));
}

// The job rounds integer estimates to the nearest integer as one process
// does by default: a flat area stays flat, where truncation lowers it.
TEST_F(SmoothMpi, RoundsToNearestByDefaultAsOneProcess) {
  const fs::path dem = dem_of<std::int16_t>(images / "dem.tif", 30, 24, GDT_Int16, [](int i, int j) {
    return static_cast<std::int16_t>(i == 0 && j == 0 ? 1001 : 1000);
  });
  ASSERT_EQ(smooth(0, dem, "nearest.tif", {"-q", "-n", "9", "--rounding", "nearest"}).status, 0);
  ASSERT_EQ(smooth(0, dem, "truncated.tif", {"-q", "-n", "9", "--rounding", "truncate"}).status, 0);
  const MpiOutcome job = smooth(3, dem, "job.tif", {"-q", "-n", "9"}, {{"DORVELUNE_GEO_BAND_LINES", "4"}});
  ASSERT_EQ(job.status, 0) << job.err;
  expect_same_raster(images / "nearest.tif", images / "job.tif");
  Dataset truncated = open_raster((images / "truncated.tif").string());
  const std::vector<double> lowered = read_channel<double>(*truncated->GetRasterBand(1), nullptr);
  EXPECT_NE(std::count(lowered.begin(), lowered.end(), 999.0), 0);
}

}  // namespace
