// The ranks of a job agree on everything that makes a cell before any is
// smoothed: an MPMD launch gives each rank its own command line and working
// directory, and a rank given one other option, another command line, or an
// input of the same name and size but other bytes ends the job with one line
// from rank 0 and nothing written. And a rank that runs out of memory ends
// the job so too, never with an abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "geo_fixture.h"
#include "mpi_run.h"

namespace {

// Every file under a directory, by its relative name, and its bytes.
std::map<std::string, std::vector<char>> tree_of(const fs::path &directory) {
  std::map<std::string, std::vector<char>> files;
  for (const auto &entry : fs::recursive_directory_iterator(directory))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), directory).string()] = bytes_of(entry.path());
  return files;
}

// One program of an MPMD launch: its command line after smooth, and its
// working directory ("" for the test's).
struct Rank {
  std::vector<std::string> args;
  fs::path directory;
};

std::vector<std::string> mpmd(const std::vector<Rank> &ranks) {
  std::vector<std::string> line = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none"};
  for (const Rank &rank : ranks) {
    if (line.size() > 5) line.push_back(":");
    line.insert(line.end(), {"-np", "1"});
    if (!rank.directory.empty()) line.insert(line.end(), {"-wdir", rank.directory.string()});
    line.insert(line.end(), {DORVELUNE_GEO_MPI, "smooth"});
    line.insert(line.end(), rank.args.begin(), rank.args.end());
  }
  return line;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every cell a little apart from its neighbours; `changed` cells another.
std::vector<std::int16_t> cells_of(int lines, int columns, int changed = -1) {
  std::vector<std::int16_t> cells;
  for (int k = 0; k < lines * columns; ++k)
    cells.push_back(static_cast<std::int16_t>(k == changed ? 9000 : 500 + (k * 37) % 101));
  return cells;
}

class Agreement : public GeoTest {
 protected:
  void expect_refused(const std::vector<Rank> &ranks, const std::string &line) { expect_refused(mpmd(ranks), line); }
  void expect_refused(const std::vector<std::string> &command, const std::string &line) {
    std::ofstream(images / "out.tif") << "an earlier result\n";
    const auto before = tree_of(images);
    const MpiOutcome job = run_program(command, images);
    EXPECT_EQ(job.status, 1);
    EXPECT_EQ(job.err, line);
    EXPECT_EQ(job.out, "");
    EXPECT_EQ(tree_of(images), before);
  }
};

// Rank 0's options, then rank 1's: one of them differs.
struct OneOption {
  std::string name;
  std::vector<std::string> rank0;
  std::vector<std::string> rank1;
  std::string difference;  // how rank 0 tells it, after "rank 1 "
};

void PrintTo(const OneOption &o, std::ostream *os) { *os << o.name; }

class OneOptionApart : public Agreement, public ::testing::WithParamInterface<OneOption> {};

TEST_P(OneOptionApart, RefusedWithTheOptionNamed) {
  const std::vector<std::string> common = {(sample / "dem.tif").string(), (images / "out.tif").string(), "-q",
                                           "--rivers", (sample / "rivers.gpkg").string()};
  const OneOption &o = GetParam();
  expect_refused({{joined(common, o.rank0), {}}, {joined(common, o.rank1), {}}},
                 "dorvelune-geo: the ranks do not agree on the inputs: rank 1 " + o.difference + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, OneOptionApart,
    ::testing::Values(
        // Both given: the default of --rounding is not what is compared.
        OneOption{"Rounding", {"-n", "5", "--rounding", "truncate"}, {"-n", "5", "--rounding", "nearest"},
                  "was given --rounding nearest, rank 0 --rounding truncate"},
        // --bits 16 is the width without it, but gives import's cells.
        OneOption{"BitsOnOneRankOnly", {"-n", "5"}, {"-n", "5", "--bits", "16"},
                  "was given --bits, --scale or --nodata-value, rank 0 none of --bits, --scale and --nodata-value"},
        OneOption{"Bits", {"-n", "5", "--bits", "16"}, {"-n", "5", "--bits", "32"},
                  "was given --bits 32, rank 0 --bits 16"},
        OneOption{"Scale", {"-n", "5", "--scale", "1"}, {"-n", "5", "--scale", "0.1"},
                  "was given --scale 0.1, rank 0 --scale 1"},
        OneOption{"NodataValue", {"-n", "5", "--nodata-value", "250"}, {"-n", "5", "--nodata-value", "250.5"},
                  "was given --nodata-value 250.5, rank 0 --nodata-value 250"},
        OneOption{"NodataValueOnOneRankOnly", {"-n", "5", "--bits", "16"}, {"-n", "5", "--bits", "16", "--nodata-value", "0"},
                  "was given --nodata-value 0, rank 0 no --nodata-value"},
        OneOption{"WindowSize", {"-n", "5"}, {"-n", "7"}, "was given -n 7, rank 0 -n 5"},
        OneOption{"Buffer", {"-n", "5"}, {"-n", "5", "--buffer", "30"}, "was given --buffer 30, rank 0 --buffer 0"},
        OneOption{"AllTouched", {"-n", "5"}, {"-n", "5", "--all-touched"},
                  "was given --all-touched, rank 0 no --all-touched"},
        OneOption{"Clamp", {"-n", "5", "--clamp"}, {"-n", "5"}, "was given no --clamp, rank 0 --clamp"},
        OneOption{"CreationOption", {"-n", "5"}, {"-n", "5", "--co", "BLOCKXSIZE=128"},
                  "was given --co BLOCKXSIZE=128, rank 0 no --co"},
        // The same creation options in another order: GDAL takes the last
        // of a name, so the order is compared too.
        OneOption{"CreationOptionsInAnotherOrder", {"-n", "5", "--co", "ZLEVEL=1", "--co", "ZLEVEL=9"},
                  {"-n", "5", "--co", "ZLEVEL=9", "--co", "ZLEVEL=1"},
                  "was given --co ZLEVEL=9 --co ZLEVEL=1, rank 0 --co ZLEVEL=1 --co ZLEVEL=9"},
        OneOption{"Format", {"-n", "5"}, {"-n", "5", "--of", "COG"}, "was given --of COG, rank 0 --of GTiff"}),
    [](const auto &info) { return info.param.name; });

// Each rank with its own OUT.tif: rank 0 would write the one file, and the
// others place their tiles in it.
TEST_F(Agreement, AnotherOutputRefused) {
  const std::vector<std::string> dem = {(sample / "dem.tif").string()};
  const std::string out = (images / "out.tif").string(), other = (images / "other.tif").string();
  expect_refused({{joined(dem, {out, "-q", "-n", "5"}), {}}, {joined(dem, {other, "-q", "-n", "5"}), {}}},
                 "dorvelune-geo: the ranks do not agree on the inputs: rank 1 was given OUT.tif " + other +
                     ", rank 0 OUT.tif " + out + "\n");
}

// The bands of a job whose rank 0 writes every line cannot be placed by
// their ranks, nor the other way round: a rank started with
// DORVELUNE_MPI_SINGLE_WRITER alone (an MPMD launch) is refused in words,
// for a GeoTIFF as for a COG's staging.
TEST_F(Agreement, OneWriterOnOneRankOnlyRefused) {
  for (const char *format : {"GTiff", "COG"}) {
    for (int alone : {0, 1}) {
      SCOPED_TRACE(std::string(format) + " rank " + std::to_string(alone));
      const std::vector<std::string> args = {(sample / "dem.tif").string(), (images / "out.tif").string(), "-q", "-n",
                                             "5", "--of", format};
      std::vector<std::string> line = mpmd({{args, {}}, {args, {}}});
      // After the first or the second "-np 1".
      auto at = std::find(line.begin(), line.end(), "-np");
      if (alone == 1) at = std::find(at + 1, line.end(), "-np");
      line.insert(at + 2, {"-x", "DORVELUNE_MPI_SINGLE_WRITER=1"});
      if (std::string(format) == "COG") {
        // A COG is written by rank 0 alone anyway.
        const MpiOutcome job = run_program(line, images);
        EXPECT_EQ(job.status, 0) << job.err;
        EXPECT_EQ(job.err, "");
        continue;
      }
      expect_refused(line, "dorvelune-geo: the ranks do not agree on the inputs: rank 1 was given " +
                               std::string(alone == 1 ? "" : "no ") + "DORVELUNE_MPI_SINGLE_WRITER, rank 0 " +
                               (alone == 0 ? "" : "no ") + "DORVELUNE_MPI_SINGLE_WRITER\n");
    }
  }
}

// A rank whose command line is refused ends the job with it, rather than
// leaving the others waiting for it.
TEST_F(Agreement, ACommandLineRefusedOnOneRankOnly) {
  const std::vector<std::string> common = {(sample / "dem.tif").string(), (images / "out.tif").string(), "-q",
                                           "-n", "5"};
  expect_refused({{common, {}}, {joined(common, {"--fast"}), {}}, {common, {}}},
                 "dorvelune-geo: the ranks do not agree on the command line: rank 1 refuses it: The following "
                 "argument was not expected: --fast\n");
}

// Options that change no cell may differ: each rank's own threads and band
// height.
TEST_F(Agreement, ThreadsAndBandHeightMayDiffer) {
  const std::vector<std::string> common = {(sample / "dem.tif").string(), (images / "out.tif").string(), "-q",
                                           "-n", "5"};
  const MpiOutcome job = run_program(mpmd({{joined(common, {"--threads", "1"}), {}}, {common, {}}}), images,
                                     {{"DORVELUNE_GEO_BAND_LINES", "7"}});
  EXPECT_EQ(job.status, 0) << job.err;
  EXPECT_EQ(job.err, "");
  EXPECT_TRUE(fs::exists(images / "out.tif"));
}

// The same relative names in two working directories, files of the same
// size: one cell apart in the DEM, or in the mask.
TEST_F(Agreement, SameNamesOtherBytesInAnotherDirectory) {
  const int lines = 30, columns = 20;
  for (const std::string changed : {"dem.tif", "mask.tif"}) {
    SCOPED_TRACE(changed);
    for (const char *directory : {"a", "b"}) {
      fs::create_directories(images / directory);
      const bool other = std::string(directory) == "b";
      make_geotiff(images / directory / "dem.tif", lines, columns, GDT_Int16,
                   cells_of(lines, columns, other && changed == "dem.tif" ? 433 : -1));
      std::vector<std::uint8_t> mask(static_cast<std::size_t>(lines * columns), 0);
      for (std::size_t k = 0; k < mask.size(); k += 7) mask[k] = 1;
      if (other && changed == "mask.tif") mask[300] = 1;
      make_geotiff(images / directory / "mask.tif", lines, columns, GDT_Byte, mask);
    }
    ASSERT_EQ(fs::file_size(images / "a" / changed), fs::file_size(images / "b" / changed));
    ASSERT_NE(bytes_of(images / "a" / changed), bytes_of(images / "b" / changed));
    const std::vector<std::string> args = {"dem.tif", (images / "out.tif").string(), "-q", "-n", "4", "--mask", "mask.tif"};
    expect_refused({{args, images / "a"}, {args, images / "b"}},
                   "dorvelune-geo: the ranks do not agree on the inputs: rank 1 sees other contents in " + changed +
                       " than rank 0\n");
  }
}

// A rank whose part cannot allocate (DORVELUNE_MPI_TEST_FAILURE=RANK:memory
// fails its first band so), the writing rank among them.
TEST_F(Agreement, OutOfMemoryInAnyRanksPartEndsTheJob) {
  for (int rank : {0, 1, 2}) {
    SCOPED_TRACE(rank);
    std::ofstream(images / "out.tif") << "an earlier result\n";
    const auto before = tree_of(images);
    const MpiOutcome job =
        run_mpi(3, {DORVELUNE_GEO_MPI, "smooth", "-q", (sample / "dem.tif").string(), (images / "out.tif").string(),
                    "-n", "5"},
                images, {{"DORVELUNE_GEO_BAND_LINES", "8"}, {"DORVELUNE_MPI_TEST_FAILURE", std::to_string(rank) + ":memory"}});
    EXPECT_EQ(job.status, 1);
    EXPECT_EQ(job.err, "dorvelune-geo: out of memory while smoothing on rank " + std::to_string(rank) + "\n");
    EXPECT_EQ(tree_of(images), before);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// A DEM of very long lines, in strips of one line: the smoothing's buffers
// of a few lines outgrow 400 MiB of address space, while GDAL reads one
// small strip at a time.
void wide_dem(const fs::path &path, int lines, int columns) {
  const char *options[] = {"COMPRESS=DEFLATE", "BLOCKYSIZE=1", nullptr};
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  Dataset dem(GDALDataset::FromHandle(GDALCreate(driver, path.c_str(), columns, lines, 1, GDT_Int16, const_cast<char **>(options))));
  ASSERT_TRUE(dem);
  double geotransform[6] = {-84.4, 1.0 / 1200, 0, 36.7, 0, -1.0 / 1200};
  dem->SetGeoTransform(geotransform);
  std::vector<std::int16_t> line(static_cast<std::size_t>(columns));
  for (int i = 0; i < lines; ++i) {
    for (int j = 0; j < columns; ++j) line[static_cast<std::size_t>(j)] = static_cast<std::int16_t>(300 + (i * 13 + j * 7) % 97);
    ASSERT_EQ(dem->GetRasterBand(1)->RasterIO(GF_Write, 0, i, columns, 1, line.data(), columns, 1, GDT_Int16, 0, 0, nullptr),
              CE_None);
  }
}

// Under ulimit -v, every rank and mpirun with it: one line and status 1, no
// abort, nothing written.
TEST_F(Agreement, OutOfMemoryUnderAnAddressSpaceLimit) {
  if (address_sanitizer) GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under ulimit -v";
  wide_dem(images / "wide.tif", 8, 2000000);
  const auto before = tree_of(images);
  const MpiOutcome job = run_program(under_mpirun(3, {DORVELUNE_GEO_MPI, "smooth", "-q", (images / "wide.tif").string(),
                                                      (images / "out.tif").string(), "-n", "2", "--threads", "2"}),
                                     images, {}, 400L << 20);
  EXPECT_EQ(job.status, 1) << job.err;
  EXPECT_TRUE(std::regex_match(job.err, std::regex("dorvelune-geo: out of memory( while [a-z ]+)? on rank [0-2]\n")))
      << job.err;
  EXPECT_EQ(tree_of(images), before);
}

}  // namespace
