// dorvelune-geo attacked and starved: names that would write outside the
// images directory, a full disk and signals in the middle of a re-import,
// no threads and little memory. Every row ends with its exit status and
// its one line, and leaves every file as it was: the previous file set
// whole, nothing new anywhere.
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <regex>
#include <tuple>

#include "common/private_directory.h"
#include "common/staged_files.h"
#include "geo_fixture.h"
#include "run_binary.h"
#include "tools/import.h"
#include "tools/mask.h"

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

constexpr long mib = 1L << 20;

std::vector<std::string> geo(const std::vector<std::string> &args, const fs::path &images) {
  std::vector<std::string> all = {DORVELUNE_GEO};
  for (std::string arg : args) {
    if (arg.rfind("@/", 0) == 0) arg = (sample / arg.substr(2)).string();
    if (arg.rfind("%/", 0) == 0) arg = (images / arg.substr(2)).string();
    all.push_back(arg);
  }
  return all;
}

std::string with_images(std::string text, const fs::path &images) {
  for (std::size_t at = text.find("%/"); at != std::string::npos; at = text.find("%/", at))
    text.replace(at, 2, images.string() + "/");
  return text;
}

// Every file and directory under `root`, with the bytes of the files.
std::map<fs::path, std::vector<char>> snapshot(const fs::path &root) {
  std::map<fs::path, std::vector<char>> files;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name == "stdout.txt" || name == "stderr.txt" || name == "stdin.txt") continue;
    files[entry.path()] = entry.is_regular_file() ? bytes_of(entry.path()) : std::vector<char>{};
  }
  return files;
}

void expect_unchanged(const std::map<fs::path, std::vector<char>> &before, const fs::path &root) {
  const auto after = snapshot(root);
  for (const auto &[path, bytes] : after) {
    const auto was = before.find(path);
    if (was == before.end()) {
      ADD_FAILURE() << "left behind: " << path;
    } else {
      EXPECT_TRUE(bytes == was->second) << "changed: " << path;
    }
  }
  for (const auto &[path, bytes] : before) EXPECT_TRUE(after.count(path)) << "removed: " << path;
}

// A site holding the sample's DEM and mask, the previous file set that a
// failed run must leave whole, and another DEM on the sample's grid.
class Faults : public GeoTest {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    ImportOptions dem;
    dem.dem = (sample / "dem.tif").string();
    dem.site = site;
    dem.name = "dem";
    import_dem(dem, GDALDummyProgress);
    MaskOptions river;
    river.dem = dem.dem;
    river.rivers = (sample / "rivers.gpkg").string();
    river.site = site;
    river.name = "river";
    rasterize_rivers(river, GDALDummyProgress);
    Dataset source = open_raster(dem.dem);
    std::vector<std::int16_t> cells = read_channel<std::int16_t>(*source->GetRasterBand(1), nullptr);
    for (std::int16_t &cell : cells) cell = static_cast<std::int16_t>(cell + 5);
    Dataset other = memory_raster(source->GetRasterYSize(), source->GetRasterXSize(), 1, GDT_Int16);
    write_channel(*other->GetRasterBand(1), cells);
    copy_georeferencing(*source, *other);
    write_copy("GTiff", *other, (images / "other.tif").string(), {}, GDALDummyProgress);
    std::ofstream(images / "out.tif") << "the previous result\n";
  }
};

struct Fault {
  const char *name;
  std::vector<std::string> args;  // after the program; "@/" the sample, "%/" the images directory
  int status;                     // exit status, or 128 + the signal that ends the run
  const char *message;            // standard error, "%/" the images directory; ending in a newline: all of it
  long file_size_limit = 0;
  bool file_size_signal = false;
  long stack_limit = 0;
  long address_space_limit = 0;
};

void PrintTo(const Fault &f, std::ostream *out) { *out << f.name; }

class FaultTable : public Faults, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTable, StatusOneLineAndEveryFileAsItWas) {
  const Fault &f = GetParam();
  if (sanitized && f.address_space_limit > 0)
    GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory: no address-space limit leaves it room";
  const auto before = snapshot(images);
  Launch launch{geo(f.args, images), images, "", {}, f.file_size_limit};
  launch.file_size_signal = f.file_size_signal;
  launch.stack_limit = f.stack_limit;
  launch.address_space_limit = f.address_space_limit;
  const Outcome ended = run_binary(launch);
  if (f.status > 128) {
    EXPECT_EQ(ended.signal, f.status - 128) << ended.err;
  } else {
    EXPECT_EQ(ended.status, f.status) << ended.err;
  }
  EXPECT_EQ(ended.out, "");
  const std::string message = with_images(f.message, images);
  if (!message.empty() && message.back() == '\n') {
    EXPECT_EQ(ended.err, message);
  } else {
    EXPECT_EQ(ended.err.rfind(message, 0), 0u) << ended.err;
    if (!message.empty()) {
      EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
    }
  }
  expect_unchanged(before, images);
}


INSTANTIATE_TEST_SUITE_P(
    Attacks, FaultTable,
    ::testing::Values(
        Fault{"ImportIntoAnAbsoluteSite", {"import", "@/dem.tif", "%/elsewhere", "dem"}, 1,
              "dorvelune-geo: the site \"%/elsewhere\" leads out of the images directory\n"},
        Fault{"ImportIntoASiteWithASlash", {"import", "@/dem.tif", "site/deeper", "dem"}, 1,
              "dorvelune-geo: the site \"site/deeper\" is not a plain name inside the images directory\n"},
        Fault{"ImportIntoTheImagesDirectory", {"import", "@/dem.tif", ".", "dem"}, 1,
              "dorvelune-geo: the site \".\" is not a plain name inside the images directory\n"},
        Fault{"ImportIntoAnEmptySite", {"import", "@/dem.tif", "", "dem"}, 1, "dorvelune-geo: the site name is empty\n"},
        Fault{"ImportUnderAnAbsoluteName", {"import", "@/dem.tif", "site", "%/dem"}, 1,
              "dorvelune-geo: the DEM \"%/dem\" leads out of the images directory\n"},
        Fault{"ImportUnderANameWithASlash", {"import", "@/dem.tif", "site", "sub/dem"}, 1,
              "dorvelune-geo: the DEM \"sub/dem\" is not a plain name inside the images directory\n"},
        Fault{"ImportUnderANameThatClimbs", {"import", "@/dem.tif", "site", "../dem"}, 1,
              "dorvelune-geo: the DEM \"../dem\" leads out of the images directory\n"},
        Fault{"ImportUnderAnEmptyName", {"import", "@/dem.tif", "site", ""}, 1, "dorvelune-geo: the DEM name is empty\n"},
        Fault{"MaskUnderAnAbsoluteName", {"mask", "@/dem.tif", "@/rivers.gpkg", "site", "%/river"}, 1,
              "dorvelune-geo: the mask \"%/river\" leads out of the images directory\n"},
        Fault{"MaskUnderANameWithASlash", {"mask", "@/dem.tif", "@/rivers.gpkg", "site", "a/river"}, 1,
              "dorvelune-geo: the mask \"a/river\" is not a plain name inside the images directory\n"},
        Fault{"MaskIntoASiteThatClimbs", {"mask", "@/dem.tif", "@/rivers.gpkg", "../site", "river"}, 1,
              "dorvelune-geo: the site \"../site\" leads out of the images directory\n"},
        // Words a user reads, not a parser's limits.
        Fault{"ImportWithANanNodataValue", {"import", "@/dem.tif", "site", "dem", "--nodata-value", "nan"}, 1,
              "dorvelune-geo: --nodata-value: nan is not an elevation\nRun with --help for more information.\n"},
        Fault{"ImportWithAScaleOfText", {"import", "@/dem.tif", "site", "dem", "--scale", "abc"}, 1,
              "dorvelune-geo: --scale: abc is not a scale, a positive number\nRun with --help for more information.\n"},
        Fault{"SmoothWithAnEmptyThreadCount", {"smooth", "@/dem.tif", "%/out.tif", "-n", "5", "--threads", ""}, 1,
              "dorvelune-geo: --threads: the value is empty\nRun with --help for more information.\n"},
        Fault{"ExportFromAnAbsoluteSite", {"export", "%/site", "dem", "--like", "@/dem.tif", "%/new.tif"}, 1,
              "dorvelune-geo: the site \"%/site\" leads out of the images directory\n"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTable,
    ::testing::Values(
        // The raster is 277,264 bytes and the mask 138,632: the writes fail past 100,000.
        Fault{"ReimportOntoAFullDisk", {"-q", "import", "%/other.tif", "site", "dem"}, 1,
              "dorvelune-geo: cannot write %/site/dem_m2.raw", 100000},
        Fault{"ReimportEndedByTheFileSizeSignal", {"-q", "import", "%/other.tif", "site", "dem"}, 128 + SIGXFSZ,
              "dorvelune-geo: stopped by SIGXFSZ\n",
              100000, true},
        Fault{"RemaskOntoAFullDisk", {"-q", "mask", "@/dem.tif", "@/rivers.gpkg", "site", "river", "--buffer", "300"}, 1,
              "dorvelune-geo: cannot write %/site/river.raw", 100000},
        Fault{"RemaskEndedByTheFileSizeSignal",
              {"-q", "mask", "@/dem.tif", "@/rivers.gpkg", "site", "river", "--buffer", "300"}, 128 + SIGXFSZ,
              "dorvelune-geo: stopped by SIGXFSZ\n",
              100000, true},
        // Each new thread's stack is as large as the stack limit: with more
        // than the address space can hold, no thread can start.
        Fault{"SmoothWithoutThreads", {"-q", "smooth", "@/dem.tif", "%/out.tif", "-n", "5"}, 1,
              "dorvelune-geo: cannot start the threads: Resource temporarily unavailable\n", 0, false, 64L << 30,
              8L << 30},
        Fault{"SmoothWithOneCoreWithoutThreads", {"-q", "smooth", "@/dem.tif", "%/out.tif", "-n", "5", "--threads", "1"},
              1, "dorvelune-geo: cannot start the threads: Resource temporarily unavailable\n", 0, false, 64L << 30,
              8L << 30}),
    [](const auto &info) { return std::string(info.param.name); });

// A commit that cannot move one of its files puts back those it moved.
TEST_F(Faults, AFileThatCannotBeReplacedLeavesThePreviousSetWhole) {
  const fs::path raw = site / "dem_m2.raw";
  const fs::path header = site / "dem_m2.hdr";
  fs::remove(header);
  fs::create_directories(header / "in the way");
  const auto before = snapshot(images);
  {
    StagedFiles files(site, "dem_m2.raw");
    std::ofstream(files.stage(raw)) << "new raster";
    std::ofstream(files.stage(header)) << "new header";
    try {
      files.commit();
      FAIL() << "committed";
    } catch (const GeoError &error) {
      EXPECT_EQ(std::string(error.what()).rfind("cannot replace " + header.string() + ": ", 0), 0u) << error.what();
    }
  }
  expect_unchanged(before, images);
}

// The staging directory while a re-import writes into it.
class InterruptedReimport : public Faults, public ::testing::WithParamInterface<int> {
 protected:
  bool staging() const {
    for (const auto &entry : fs::directory_iterator(site))
      if (entry.path().filename().string().rfind("dem_m4.raw.incomplete-", 0) == 0) return true;
    return false;
  }
};

// A re-import of a wide DEM is stopped as soon as its staging directory
// shows, then signalled: the previous set stays whole (or, when the
// signal came while the files were being moved, the new one is complete),
// and no staging directory is left.
TEST_P(InterruptedReimport, LeavesOneWholeFileSetAndNoStaging) {
  constexpr int lines = 2000, columns = 2000;
  std::vector<std::int32_t> cells(static_cast<std::size_t>(lines) * columns);
  for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::int32_t>(100 + (k * 7919) % 900);
  make_geotiff(images / "wide.tif", lines, columns, GDT_Int32, cells);
  ImportOptions previous;
  previous.dem = (images / "other.tif").string();
  previous.site = site;
  previous.name = "dem";
  previous.bits = 32;
  import_dem(previous, GDALDummyProgress);
  const auto before = snapshot(images);

  Child child({geo({"-q", "import", "%/wide.tif", "site", "dem", "--bits", "32"}, images), images, "", {}, 0});
  bool caught = false;
  for (int tries = 0; tries < 2000000 && !caught; ++tries) caught = staging();
  child.signal(SIGSTOP);
  caught = staging();
  child.signal(GetParam());
  child.signal(SIGCONT);
  const Outcome ended = child.wait();
  EXPECT_FALSE(staging());
  const fs::path raw = site / "dem_m4.raw";
  if (bytes_of(raw) == before.at(raw)) {
    EXPECT_EQ(ended.signal, GetParam()) << ended.err;
    expect_unchanged(before, images);
  } else {
    // Caught late, while the files were being moved: the new set went in whole.
    EXPECT_EQ(read_site_dem(site, "dem").cells, cells) << (caught ? "stopped while staged" : "stopped after");
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedReimport,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A re-import with a few file descriptors to spare: the new file set, or a
// refusal with the previous set whole and no staging directory left.
class ReimportShortOfDescriptors : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(ReimportShortOfDescriptors, LeavesOneWholeFileSet) {
  const auto before = snapshot(images);
  std::string line = "ulimit -n " + std::to_string(descriptor_limit_leaving(GetParam())) + " && exec";
  for (const std::string &arg : geo({"-q", "import", "%/other.tif", "site", "dem"}, images)) line += " '" + arg + "'";
  std::ofstream(images / "sanitizer.supp") << "vptr:*\n";  // its type checks cannot read their files then
  const Outcome ended = run_binary({{"/bin/sh", "-c", line},
                                    images,
                                    "",
                                    {{"ASAN_OPTIONS", "detect_leaks=0"},
                                     {"UBSAN_OPTIONS", "suppressions=" + (images / "sanitizer.supp").string()}},
                                    0});
  fs::remove(images / "sanitizer.supp");
  EXPECT_EQ(ended.signal, 0) << ended.err;
  if (ended.status == 0) {
    EXPECT_EQ(read_site_dem(site, "dem").cells.size(), bytes_of(site / "dem_m2.raw").size() / 2);
    for (const auto &entry : fs::directory_iterator(site))
      EXPECT_EQ(entry.path().filename().string().find(".incomplete-"), std::string::npos) << entry.path();
    return;
  }
  EXPECT_EQ(ended.status, 1) << ended.err;
  EXPECT_EQ(ended.err.rfind("dorvelune-geo: ", 0), 0u) << ended.err;
  expect_unchanged(before, images);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReimportShortOfDescriptors, ::testing::Values(1, 2, 3, 4, 5, 6),
                         [](const auto &info) { return std::to_string(info.param) + "Spare"; });

// Under a limit on the address space, at sizes from too small for the
// threads to enough for the run: a result, or a refusal in one line and
// nothing written. Never an abort, never a hang.
class AddressSpaceLimit : public Faults, public ::testing::WithParamInterface<long> {};

TEST_P(AddressSpaceLimit, ARefusalOrAResultNeverAnAbort) {
  if (sanitized) GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory: no address-space limit leaves it room";
  constexpr int lines = 2000, columns = 2000;
  std::vector<std::uint16_t> cells(static_cast<std::size_t>(lines) * columns);
  for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint16_t>(200 + (k * 7919) % 800);
  make_geotiff(images / "big.tif", lines, columns, GDT_UInt16, cells);
  const auto before = snapshot(images);
  Launch launch{geo({"-q", "smooth", "%/big.tif", "%/out.tif", "-n", "33"}, images), images, "", {}, 0};
  launch.address_space_limit = GetParam();
  const Outcome ended = run_binary(launch);
  EXPECT_EQ(ended.signal, 0) << ended.err;
  if (ended.status == 0) {
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(open_raster((images / "out.tif").string())->GetRasterXSize(), columns);
    return;
  }
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
  const bool known = ended.err.rfind("dorvelune-geo: cannot start the threads: ", 0) == 0 ||
                     ended.err == "dorvelune-geo: not enough memory\n" ||
                     ended.err.rfind("dorvelune-geo: cannot ", 0) == 0;
  EXPECT_TRUE(known) << ended.err;
  expect_unchanged(before, images);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AddressSpaceLimit, ::testing::Values(280 * mib, 300 * mib, 340 * mib, 500 * mib, 900 * mib, 1500 * mib),
                         [](const auto &info) { return std::to_string(info.param / mib) + "MiB"; });

// PROJ's database of coordinate systems cannot be found (PROJ_DATA names an
// empty directory): the runs that need it end with one line in plain words,
// never PROJ's own messages, and write nothing.
TEST_F(Faults, WithoutPROJsDatabaseOneLine) {
  fs::create_directories(images / "no-proj");
  const auto before = snapshot(images);
  const std::string refusal = ": PROJ cannot read its database of coordinate systems (proj.db)\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"-q", "smooth", "@/dem.tif", "%/out.tif", "-n", "5"}, "dorvelune-geo: cannot write %/out.tif" + refusal},
      {{"-q", "smooth", "@/dem.tif", "%/out.tif", "-n", "5", "--rivers", "@/rivers.gpkg"},
       "dorvelune-geo: cannot read the rivers " + (sample / "rivers.gpkg").string() + refusal},
      {{"-q", "export", "site", "dem", "--like", "@/dem.tif", "%/exported.tif"},
       "dorvelune-geo: cannot write %/exported.tif" + refusal}};
  for (const auto &[args, message] : runs) {
    SCOPED_TRACE(args[1]);
    const std::string empty = (images / "no-proj").string();
    const Outcome ended =
        run_binary({geo(args, images), images, "", {{"PROJ_DATA", empty}, {"PROJ_LIB", empty}}, 0});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, with_images(message, images));
    expect_unchanged(before, images);
  }
}

// An output whose name the system takes, but that is too long once inside
// the private directory it is first written in: refused with its own name,
// before any work, and nothing left.
TEST_F(Faults, AnOutputNameTooLongForItsPrivateDirectory) {
  fs::path deep = images;
  while (deep.string().size() < PATH_MAX - 300) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const fs::path out = deep / (std::string(PATH_MAX - 10 - deep.string().size(), 'o') + ".tif");
  ASSERT_LT(out.string().size(), static_cast<std::size_t>(PATH_MAX));
  const auto before = snapshot(images);
  const Outcome ended = run_binary({geo({"-q", "smooth", "@/dem.tif", out.string(), "-n", "5"}, images), images, "", {}, 0});
  EXPECT_EQ(ended.status, 1);
  const std::regex refusal("dorvelune-geo: cannot write " + std::regex_replace(out.string(), std::regex("[.]"), "[.]") +
                           ": its name is too long for the private directory it is first written in \\(" +
                           std::to_string(out.string().size()) + " characters, at most [0-9]+ here\\)\n");
  EXPECT_TRUE(std::regex_match(ended.err, refusal)) << ended.err;
  expect_unchanged(before, images);
  // One the private directory still holds is written.
  const fs::path fits = deep / "out.tif";
  const Outcome written = run_binary({geo({"-q", "smooth", "@/dem.tif", fits.string(), "-n", "5"}, images), images, "", {}, 0});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(fs::is_regular_file(fits));
}

// Every subcommand on a 2000 x 2000 DEM under limits on the address space
// from 200 MiB up, each run three times (the threads and the allocations
// fail at other moments from run to run): the result an unlimited run
// writes, byte for byte, or one line and every file as it was. Never an
// abort, a crash or a hang, and never GDAL's, PROJ's or the C++ library's
// own words.
struct Starved {
  const char *name;
  std::vector<std::string> args;  // after the program, as in Fault
};

void PrintTo(const Starved &s, std::ostream *out) { *out << s.name; }

class StarvedRuns : public Faults, public ::testing::WithParamInterface<std::tuple<Starved, long>> {
 protected:
  void SetUp() override {
    Faults::SetUp();
    constexpr int lines = 2000, columns = 2000;
    std::vector<std::uint16_t> cells(static_cast<std::size_t>(lines) * columns);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint16_t>(200 + (k * 7919) % 800);
    make_geotiff(images / "big.tif", lines, columns, GDT_UInt16, cells);
    ImportOptions dem;
    dem.dem = (images / "big.tif").string();
    dem.site = images / "big";
    dem.name = "dem";
    import_dem(dem, GDALDummyProgress);
    MaskOptions river;
    river.dem = dem.dem;
    river.rivers = (sample / "rivers.gpkg").string();
    river.site = dem.site;
    river.name = "river";
    river.buffer = 2000;
    rasterize_rivers(river, GDALDummyProgress);
  }

  // The files as they were before a run: what it wrote removed, what it
  // replaced written back.
  void restore(const std::map<fs::path, std::vector<char>> &before) const {
    for (const auto &[path, bytes] : snapshot(images)) {
      const auto was = before.find(path);
      if (was == before.end()) {
        fs::remove_all(path);
      } else if (fs::is_regular_file(path) && bytes != was->second) {
        std::ofstream(path, std::ios::binary)
            .write(was->second.data(), static_cast<std::streamsize>(was->second.size()));
      }
    }
  }

  // A hang is killed at a deadline that no run under load comes near.
  Outcome run(const std::vector<std::string> &args, long limit) {
    Launch launch{geo(args, images), images, "", {}, 0};
    launch.address_space_limit = limit;
    process::Spawn spawn = spawn_of(launch);
    spawn.timeout = std::chrono::seconds(120);
    process::Process child(spawn);
    const process::Exit exit = child.wait();
    EXPECT_FALSE(exit.timed_out) << "hangs";
    Outcome outcome{exit.status, text_of(images / "stdout.txt"), text_of(images / "stderr.txt")};
    outcome.signal = exit.signal;
    return outcome;
  }
};

bool plain_refusal(const std::string &err) {
  static const std::regex plain(
      "dorvelune-geo: (not enough memory( for [0-9]+ lines x [0-9]+ columns)?|"
      "cannot start the threads: Resource temporarily unavailable|cannot (read|write) [^:]+: not enough memory)\n");
  return std::regex_match(err, plain);
}

TEST_P(StarvedRuns, TheUnlimitedResultOrOneLine) {
  if (sanitized) GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory: no address-space limit leaves it room";
  const auto &[starved, limit] = GetParam();
  const auto before = snapshot(images);
  const Outcome unlimited = run(starved.args, 0);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  const auto result = snapshot(images);
  restore(before);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    const Outcome ended = run(starved.args, limit);
    ASSERT_EQ(ended.signal, 0) << ended.err;
    if (ended.status == 0) {
      EXPECT_EQ(ended.err, "");
      EXPECT_EQ(ended.out, unlimited.out);
      expect_unchanged(result, images);
    } else {
      EXPECT_EQ(ended.status, 1);
      EXPECT_EQ(ended.out, "");
      EXPECT_TRUE(plain_refusal(ended.err)) << ended.err;
      expect_unchanged(before, images);
    }
    restore(before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, StarvedRuns,
    ::testing::Combine(
        ::testing::Values(
            Starved{"Smooth", {"-q", "smooth", "%/big.tif", "%/out.tif", "-n", "33"}},
            Starved{"SmoothToACog", {"-q", "smooth", "%/big.tif", "%/out.tif", "-n", "33", "--of", "COG"}},
            Starved{"SmoothUnderRivers", {"-q", "smooth", "%/big.tif", "%/out.tif", "-n", "5", "--rivers", "@/rivers.gpkg"}},
            Starved{"Import", {"-q", "import", "%/big.tif", "big", "dem"}},
            Starved{"Mask", {"-q", "mask", "%/big.tif", "@/rivers.gpkg", "big", "river", "--buffer", "2000"}},
            Starved{"Export", {"-q", "export", "big", "dem", "--like", "%/big.tif", "%/exported.tif"}},
            Starved{"Preview", {"-q", "preview", "big", "dem", "dem", "river", "%/preview.png"}}),
        ::testing::Values(200 * mib, 240 * mib, 270 * mib, 320 * mib)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "In" + std::to_string(std::get<1>(info.param) / mib) + "MiB";
    });

}  // namespace
