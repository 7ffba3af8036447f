// dorvelune-geo smooth stopped at known moments: each run stops itself at
// a named point (DORVELUNE_GEO_TEST_STOP) and is signalled there, so that
// the test knows what its private directories hold when the signal comes.
// A signal leaves the work directory as it was; a SIGKILL leaves the
// private directories, which the next run removes. A run short of file
// descriptors leaves nothing either, and the world file GDAL writes beside
// the output goes in with it, or is taken back with it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/atomic_output.h"
#include "common/private_directory.h"
#include "geo_fixture.h"
#include "run_binary.h"

namespace {

// Every entry under `root` by its relative name, with the bytes of files.
std::map<std::string, std::vector<char>> listing(const fs::path &root) {
  std::map<std::string, std::vector<char>> entries;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    entries[entry.path().lexically_relative(root).string()] =
        entry.is_regular_file() ? bytes_of(entry.path()) : std::vector<char>{};
  return entries;
}

std::set<std::string> names_in(const fs::path &root) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
  return names;
}

std::vector<fs::path> private_directories(const fs::path &work) {
  std::vector<fs::path> found;
  for (const auto &entry : fs::directory_iterator(work))
    if (entry.path().filename().string().rfind(".dorvelune-", 0) == 0) found.push_back(entry.path());
  return found;
}

// The names of the files in the private directories, sorted.
std::vector<std::string> private_files(const fs::path &work) {
  std::vector<std::string> files;
  for (const fs::path &directory : private_directories(work))
    for (const auto &entry : fs::directory_iterator(directory)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

constexpr int side = 1100;  // above the COG's 512-cell tiles: it makes overviews

class Stops : public GeoTest {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    work = images / "work";
    fs::create_directories(work);
    std::vector<std::uint16_t> cells(static_cast<std::size_t>(side) * side);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint16_t>(100 + (k * 7919) % 700);
    make_geotiff(work / "dem.tif", side, side, GDT_UInt16, cells);
    std::ofstream(work / "out.tif") << "the previous result\n";
  }

  // dorvelune-geo, or dorvelune-geo-mpi on two ranks (rank 0 writes a COG).
  process::Spawn smooth(const std::vector<std::string> &more, const std::string &stop = "", bool mpi = false) const {
    process::Spawn spawn;
#ifdef DORVELUNE_GEO_MPI
    if (mpi)
      spawn.args = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-np", "2", DORVELUNE_GEO_MPI};
#endif
    if (!mpi) spawn.args = {DORVELUNE_GEO};
    const std::vector<std::string> run = {"-q", "smooth", (work / "dem.tif").string(), (work / "out.tif").string(), "-n", "5"};
    spawn.args.insert(spawn.args.end(), run.begin(), run.end());
    spawn.args.insert(spawn.args.end(), more.begin(), more.end());
    spawn.in = process::Stream::file(images / "stdin.txt");
    std::ofstream(images / "stdin.txt").flush();
    spawn.out = process::Stream::file(images / "stdout.txt");
    spawn.err = process::Stream::file(images / "stderr.txt");
    spawn.environment = {{"DORVELUNE_IMAGES", work.string()}, {"DORVELUNE_GEO_BAND_LINES", "64"}};
    if (!stop.empty()) spawn.environment.emplace_back("DORVELUNE_GEO_TEST_STOP", stop);
    if (mpi)
      spawn.environment.insert(spawn.environment.end(), {{"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                                                         {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
                                                         {"OMPI_MCA_btl_vader_single_copy_mechanism", "none"},
                                                         {"ASAN_OPTIONS", "detect_leaks=0"}});
    return spawn;
  }

  fs::path work;
};

struct Stop {
  const char *name;
  const char *point;
  int signal;
  bool cog;
  bool mpi;
  std::size_t directories;           // private directories at the stop
  std::vector<std::string> holding;  // the files in them, sorted
  bool copied = false;               // a COG that GDAL's COG driver copies (an option the writer leaves to it)
};

void PrintTo(const Stop &stop, std::ostream *out) { *out << stop.name; }

class StoppedRun : public Stops, public ::testing::WithParamInterface<Stop> {};

TEST_P(StoppedRun, LeavesNothingBesideTheOutput) {
  const Stop &stop = GetParam();
#ifndef DORVELUNE_GEO_MPI
  if (stop.mpi) GTEST_SKIP() << "dorvelune-geo-mpi is not built";
#endif
  const auto before = listing(work);
  std::vector<std::string> format = stop.cog ? std::vector<std::string>{"--of", "COG"} : std::vector<std::string>{};
  if (stop.copied) format.insert(format.end(), {"--co", "SPARSE_OK=TRUE"});
  process::Process child(smooth(format, stop.point, stop.mpi));
  // The writer: the run itself, or its rank 0, signalled as mpirun would.
  const pid_t writer = until_stopped(child);
  ASSERT_NE(writer, 0) << text_of(images / "stderr.txt");

  // Where the signal comes: the directories are the child's, by name.
  EXPECT_EQ(private_directories(work).size(), stop.directories);
  for (const fs::path &directory : private_directories(work))
    EXPECT_EQ(directory.filename().string().rfind(private_directory_prefix(writer, start_time_of(writer)), 0), 0u)
        << directory;
  EXPECT_EQ(private_files(work), stop.holding);

  signal_main_thread(writer, stop.signal);
  kill(writer, SIGCONT);
  const process::Exit exit = child.wait();
  if (stop.mpi) {
    EXPECT_NE(exit.status, 0);  // mpirun's own status for a job whose rank ended so
    if (stop.signal != SIGKILL) {
      EXPECT_NE(text_of(images / "stderr.txt").find("dorvelune-geo: stopped by SIG" + std::string(sigabbrev_np(stop.signal)) + "\n"),
                std::string::npos);
      EXPECT_EQ(listing(work), before);
      return;
    }
  } else {
    EXPECT_EQ(exit.signal, stop.signal);
  }
  if (stop.signal != SIGKILL) {
    EXPECT_EQ(text_of(images / "stderr.txt"), "dorvelune-geo: stopped by SIG" + std::string(sigabbrev_np(stop.signal)) + "\n");
    EXPECT_EQ(listing(work), before);
    return;
  }
  // Killed: its directories stay until a run that writes beside them.
  EXPECT_EQ(private_directories(work).size(), stop.directories);
  const process::Exit next = process::run(smooth(format, "", stop.mpi));
  EXPECT_EQ(next.status, 0) << text_of(images / "stderr.txt");
  EXPECT_EQ(names_in(work), (std::set<std::string>{"dem.tif", "out.tif"}));
  EXPECT_EQ(open_raster((work / "out.tif").string())->GetRasterXSize(), side);
}

const std::vector<std::string> staged = {"out.tif"};
const std::vector<std::string> streamed = {"out.tif.tiles-0", "out.tif.tiles-1", "out.tif.tiles-2"};

INSTANTIATE_TEST_SUITE_P(
    Points, StoppedRun,
    ::testing::Values(
        // A COG as smooth writes it: each level's tiles staged beside OUT's
        // temporary file in one private directory (1100 x 1100 in 512-cell
        // tiles: 550 x 550 and 275 x 275 overviews).
        Stop{"CogWritingBandsInt", "band-written", SIGINT, true, false, 1, streamed},
        Stop{"CogWritingBandsTerm", "band-written", SIGTERM, true, false, 1, streamed},
        Stop{"CogWritingBandsKill", "band-written", SIGKILL, true, false, 1, streamed},
        Stop{"CogStagedInt", "written", SIGINT, true, false, 1, streamed},
        Stop{"CogStagedTerm", "written", SIGTERM, true, false, 1, streamed},
        Stop{"CogStagedKill", "written", SIGKILL, true, false, 1, streamed},
        Stop{"CogWrittenInt", "cog-written", SIGINT, true, false, 1, staged},
        Stop{"CogWrittenTerm", "cog-written", SIGTERM, true, false, 1, staged},
        Stop{"CogWrittenKill", "cog-written", SIGKILL, true, false, 1, staged},
        // A COG copied by GDAL's COG driver: the plain GeoTIFF staged in one
        // private directory, the COG made from it in another, with its
        // overviews in a temporary file.
        Stop{"CopiedCogWritingBandsInt", "band-written", SIGINT, true, false, 2, staged, true},
        Stop{"CopiedCogWritingBandsTerm", "band-written", SIGTERM, true, false, 2, staged, true},
        Stop{"CopiedCogWritingBandsKill", "band-written", SIGKILL, true, false, 2, staged, true},
        Stop{"CopiedCogStagedInt", "written", SIGINT, true, false, 2, staged, true},
        Stop{"CopiedCogStagedTerm", "written", SIGTERM, true, false, 2, staged, true},
        Stop{"CopiedCogStagedKill", "written", SIGKILL, true, false, 2, staged, true},
        Stop{"CopiedCogMakingOverviewsInt", "cog-copying", SIGINT, true, false, 2, {"out.tif", "out.tif.ovr.tmp"}, true},
        Stop{"CopiedCogMakingOverviewsTerm", "cog-copying", SIGTERM, true, false, 2, {"out.tif", "out.tif.ovr.tmp"}, true},
        Stop{"CopiedCogMakingOverviewsHup", "cog-copying", SIGHUP, true, false, 2, {"out.tif", "out.tif.ovr.tmp"}, true},
        Stop{"CopiedCogMakingOverviewsKill", "cog-copying", SIGKILL, true, false, 2, {"out.tif", "out.tif.ovr.tmp"}, true},
        Stop{"CopiedCogWrittenInt", "cog-written", SIGINT, true, false, 2, {"out.tif", "out.tif"}, true},
        Stop{"CopiedCogWrittenTerm", "cog-written", SIGTERM, true, false, 2, {"out.tif", "out.tif"}, true},
        Stop{"CopiedCogWrittenKill", "cog-written", SIGKILL, true, false, 2, {"out.tif", "out.tif"}, true},
        // A plain GeoTIFF: one private directory.
        Stop{"GeoTiffWritingBandsTerm", "band-written", SIGTERM, false, false, 1, staged},
        Stop{"GeoTiffWrittenInt", "written", SIGINT, false, false, 1, staged},
        Stop{"GeoTiffWrittenKill", "written", SIGKILL, false, false, 1, staged},
        // dorvelune-geo-mpi: rank 0 writes the COG with the same code.
        Stop{"MpiCogStagedTerm", "written", SIGTERM, true, true, 2, staged},
        Stop{"MpiCogMakingOverviewsTerm", "cog-copying", SIGTERM, true, true, 2, {"out.tif", "out.tif.ovr.tmp"}},
        Stop{"MpiCogMakingOverviewsKill", "cog-copying", SIGKILL, true, true, 2, {"out.tif", "out.tif.ovr.tmp"}}),
    [](const auto &info) { return std::string(info.param.name); });

// With a few file descriptors to spare the run fails at one step or
// another (the private directory, the GeoTIFF, the COG's overviews): one
// line, and nothing left beside the output. The streaming writer holds a
// descriptor for each level's staged tiles; GDAL's COG copy needs more.
struct Spare {
  int descriptors;
  bool copied;  // a COG that GDAL's COG driver copies
};

class ShortOfDescriptors : public Stops, public ::testing::WithParamInterface<Spare> {};

TEST_P(ShortOfDescriptors, FailsAndLeavesNothing) {
  const auto before = listing(work);
  process::Spawn spawn = smooth(GetParam().copied ? std::vector<std::string>{"--of", "COG", "--co", "SPARSE_OK=TRUE"}
                                                  : std::vector<std::string>{"--of", "COG"});
  std::string line = "ulimit -n " + std::to_string(descriptor_limit_leaving(GetParam().descriptors)) + " && exec";
  for (const std::string &arg : spawn.args) line += " '" + arg + "'";
  spawn.args = {"/bin/sh", "-c", line};
  spawn.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  // UndefinedBehaviorSanitizer's check of a class's type reads files of its
  // own, which the limit denies it: it would blame GDAL's classes.
  std::ofstream(images / "sanitizer.supp") << "vptr:*\n";
  spawn.environment.emplace_back("UBSAN_OPTIONS", "suppressions=" + (images / "sanitizer.supp").string());
  const process::Exit exit = process::run(spawn);
  const std::string err = text_of(images / "stderr.txt");
  EXPECT_EQ(exit.status, 1) << err;
  // GDAL may warn first (PROJ without its database); the refusal ends it.
  std::istringstream lines(err);
  std::vector<std::string> said;
  for (std::string text; std::getline(lines, text);) said.push_back(text);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().rfind("dorvelune-geo: cannot write " + (work / "out.tif").string() + ": ", 0), 0u) << err;
  for (std::size_t k = 0; k + 1 < said.size(); ++k) EXPECT_EQ(said[k].rfind("dorvelune-geo: warning: ", 0), 0u) << err;
  EXPECT_EQ(listing(work), before);
}

INSTANTIATE_TEST_SUITE_P(Limits, ShortOfDescriptors,
                         ::testing::Values(Spare{1, false}, Spare{2, false}, Spare{3, false}, Spare{4, false},
                                           Spare{1, true}, Spare{2, true}, Spare{3, true}, Spare{4, true},
                                           Spare{5, true}),
                         [](const auto &info) {
                           return std::to_string(info.param.descriptors) + "Spare" + (info.param.copied ? "Copied" : "");
                         });

// The world file GDAL writes beside the temporary output goes in beside
// the output, named after it, replacing the previous one; it holds the
// DEM's grid (cell sizes, then the centre of the first cell).
TEST_F(Stops, TheWorldFileGoesInWithTheOutput) {
  std::ofstream(work / "out.tfw") << "the previous world file\n";
  const process::Exit exit = process::run(smooth({"--co", "TFW=YES"}));
  ASSERT_EQ(exit.status, 0) << text_of(images / "stderr.txt");
  EXPECT_EQ(names_in(work), (std::set<std::string>{"dem.tif", "out.tfw", "out.tif"}));
  const double cell = 1.0 / 1200;
  const double expected[6] = {cell, 0, 0, -cell, -84.4 + cell / 2, 36.7 - cell / 2};
  std::ifstream world(work / "out.tfw");
  for (double value : expected) {
    double read = 0;
    ASSERT_TRUE(world >> read);
    EXPECT_NEAR(read, value, 1e-9);
  }
}

// An output whose own move fails takes back the files moved before it:
// the previous world file is back whole, and an .aux.xml that had none
// before is gone. Its name is taken, once the run has begun, by a directory
// that holds a file: that move alone fails.
TEST_F(Stops, AnOutputThatCannotGoInTakesBackWhatWentBeforeIt) {
  std::ofstream(work / "out.tfw") << "the previous world file\n";
  const fs::path out = work / "out.tif";
  {
    AtomicOutput output(out.string());
    const fs::path inside = fs::path(output.temporary()).parent_path();
    std::ofstream(output.temporary()) << "the new GeoTIFF\n";
    std::ofstream(inside / "out.tfw") << "the new world file\n";
    std::ofstream(inside / "out.tif.aux.xml") << "<PAMDataset/>\n";
    fs::remove(out);
    fs::create_directories(out / "in the way");
    try {
      output.commit();
      ADD_FAILURE() << "committed";
    } catch (const GeoError &error) {
      EXPECT_EQ(std::string(error.what()), "cannot rename " + output.temporary() + " to " + out.string() + ": Is a directory");
    }
  }
  EXPECT_EQ(names_in(work), (std::set<std::string>{"dem.tif", "out.tfw", "out.tif"}));
  EXPECT_EQ(text_of(work / "out.tfw"), "the previous world file\n");
  EXPECT_EQ(names_in(out), (std::set<std::string>{"in the way"}));
}

}  // namespace
