// A re-import and a re-mask killed with SIGKILL right after each step of
// their commit in turn. The run after the kill (the program loading the
// set, or dorvelune-geo reading it) sees the previous set whole while the
// record was not whole yet, and the new set whole from the step that made
// it whole on; it reads that set as a run on it alone does, and leaves the
// site holding that set alone.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "common/staged_files.h"
#include "geo_fixture.h"
#include "run_binary.h"
#include "tools/import.h"
#include "tools/mask.h"

namespace {

// Every file of a site by its path inside it, with its bytes; nothing for a directory.
using Files = std::map<std::string, std::optional<std::vector<char>>>;

Files files_of(const fs::path &site) {
  Files files;
  for (const auto &entry : fs::recursive_directory_iterator(site)) {
    const std::string path = fs::relative(entry.path(), site).string();
    files[path] = entry.is_directory() ? std::nullopt : std::optional(bytes_of(entry.path()));
  }
  return files;
}

void put_back(const fs::path &site, const Files &files) {
  fs::remove_all(site);
  fs::create_directories(site);
  for (const auto &[path, bytes] : files) {
    if (!bytes) {
      fs::create_directories(site / path);
      continue;
    }
    std::ofstream out(site / path, std::ios::binary);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  }
}

bool staging(const std::string &path) {
  return fs::path(path).begin()->string().find(staging_marker) != std::string::npos;
}

Files without_staging(Files files) {
  std::erase_if(files, [](const auto &file) { return staging(file.first); });
  return files;
}

// Names the first file that differs, rather than printing whole rasters.
void expect_files(const Files &got, const Files &want, const std::string &when) {
  for (const auto &[path, bytes] : want) {
    const auto found = got.find(path);
    if (found == got.end())
      ADD_FAILURE() << when << ": no " << path;
    else if (found->second != bytes)
      ADD_FAILURE() << when << ": " << path << " is not the expected one";
  }
  for (const auto &file : got)
    if (!want.count(file.first)) ADD_FAILURE() << when << ": " << file.first << " was left";
}

bool decided_replacement_left(const fs::path &site) {
  for (const auto &entry : fs::directory_iterator(site)) {
    const fs::path record = entry.path() / replacement_record_name;
    if (staging(entry.path().filename().string()) && fs::exists(record)) {
      const std::vector<char> bytes = bytes_of(record);
      if (read_replacement_record(std::string(bytes.begin(), bytes.end()))) return true;
    }
  }
  return false;
}

std::vector<std::string> with_paths(std::vector<std::string> args, const fs::path &images) {
  for (std::string &arg : args) {
    if (arg.rfind("@/", 0) == 0) arg = (sample / arg.substr(2)).string();
    if (arg.rfind("%/", 0) == 0) arg = (images / arg.substr(2)).string();
  }
  return args;
}

struct Replacement {
  const char *name;
  std::vector<std::string> args;  // after the step; "@/" the sample, "%/" the images directory
  int files;                      // in the set
};

void PrintTo(const Replacement &r, std::ostream *out) { *out << r.name; }

// The site's file set as the program reads it, and what it writes from it.
struct Reading {
  Files site;  // the set alone
  std::string out;
  Files after;  // the set and the program's result
};

class KilledReplacement : public GeoTest, public ::testing::WithParamInterface<Replacement> {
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
    // Another DEM on the sample's grid, every elevation 5 m higher.
    Dataset source = open_raster(dem.dem);
    std::vector<std::int16_t> cells = read_channel<std::int16_t>(*source->GetRasterBand(1), nullptr);
    for (std::int16_t &cell : cells) cell = static_cast<std::int16_t>(cell + 5);
    Dataset other = memory_raster(source->GetRasterYSize(), source->GetRasterXSize(), 1, GDT_Int16);
    write_channel(*other->GetRasterBand(1), cells);
    copy_georeferencing(*source, *other);
    write_copy("GTiff", *other, (images / "other.tif").string(), {}, GDALDummyProgress);
  }

  Outcome replace_killed_at(int step) {
    std::vector<std::string> args = {COMMIT_KILLER, std::to_string(step)};
    for (const std::string &arg : with_paths(GetParam().args, images)) args.push_back(arg);
    return run_binary({args, images, "", {}, 0});
  }

  // The program on the site, its result beside the inputs.
  Outcome load() { return run_binary({{DORVELUNE, ""}, images, "site dem 0 river out 0 2 1\n", {}, 0}); }

  // dorvelune-geo reading the site's DEM.
  void read_with_geo(const std::string &when) {
    const fs::path out = images / "out.tif";
    const Outcome exported =
        run_binary({with_paths({DORVELUNE_GEO, "-q", "export", "site", "dem", "--like", "@/dem.tif", "%/out.tif"}, images),
                    images, "", {}, 0});
    ASSERT_EQ(exported.status, 0) << when << ": " << exported.err;
    EXPECT_EQ(exported.err, "") << when;
    Dataset written = open_raster(out.string());
    const std::vector<std::int32_t> cells = read_channel<std::int32_t>(*written->GetRasterBand(1), nullptr);
    EXPECT_TRUE(cells == read_site_dem(site, "dem").cells) << when;
    fs::remove(out);
  }

  Reading reading(const Files &set) {
    put_back(site, set);
    const Outcome loaded = load();
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    return {set, loaded.out, files_of(site)};
  }

  void expect_loaded(const Reading &expected, const std::string &when) {
    const Outcome loaded = load();
    EXPECT_EQ(loaded.status, 0) << when << ": " << loaded.err;
    EXPECT_TRUE(loaded.out == expected.out) << when << ": not the dialogue of a run on the set alone";
  }
};

TEST_P(KilledReplacement, TheNextRunSeesOneWholeSet) {
  const Files previous = files_of(site);
  const Outcome whole = replace_killed_at(0);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const Files replaced = files_of(site);
  const Reading old_set = reading(previous);
  const Reading new_set = reading(replaced);
  ASSERT_NE(old_set.out, new_set.out);

  // The record all but its end, the record whole, each file moved, the
  // record removed, the directory removed; one step more is never reached.
  const int steps = 2 + GetParam().files + 2;
  for (int step = 1; step <= steps + 1; ++step) {
    // The record is the commit: once whole, the new set is decided.
    const Reading &expected = step >= 2 ? new_set : old_set;
    for (const bool program_first : {true, false}) {
      const std::string when = "killed after step " + std::to_string(step) + (program_first ? ", program" : ", geo");
      put_back(site, previous);
      const Outcome killed = replace_killed_at(step);
      if (step <= steps) {
        EXPECT_EQ(killed.signal, SIGKILL) << when << ": " << killed.err;
      } else {
        EXPECT_EQ(killed.status, 0) << when << ": " << killed.err;
      }
      if (program_first) {
        expect_loaded(expected, when);
        // The program finishes a decided replacement; what a killed run
        // left undecided is for dorvelune-geo to remove.
        EXPECT_FALSE(decided_replacement_left(site)) << when;
        expect_files(without_staging(files_of(site)), expected.after, when);
        read_with_geo(when);
        expect_files(files_of(site), expected.after, when + ", then geo");
      } else {
        read_with_geo(when);
        expect_files(files_of(site), expected.site, when);
        expect_loaded(expected, when + ", then the program");
        expect_files(files_of(site), expected.after, when + ", then the program");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, KilledReplacement,
    ::testing::Values(Replacement{"Reimport", {"import", "%/other.tif", "%/site", "dem"}, 4},
                      Replacement{"Remask", {"mask", "@/dem.tif", "@/rivers.gpkg", "%/site", "river", "300"}, 3}),
    [](const auto &info) { return std::string(info.param.name); });

pid_t dead_process() {
  process::Spawn spawn;
  spawn.args = {"/bin/true"};
  process::Process child(spawn);
  child.wait();
  return child.pid();
}

class LeftStaging : public GeoTest {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    ImportOptions dem;
    dem.dem = (sample / "dem.tif").string();
    dem.site = site;
    dem.name = "dem";
    import_dem(dem, GDALDummyProgress);
  }

  // A staging directory holding a new raster, and a record cut `cut` bytes
  // short of its end (0: whole).
  fs::path staging_of(const std::string &owner, std::size_t cut) {
    const fs::path directory = site / ("dem_m2.raw" + std::string(staging_marker) + owner);
    fs::create_directories(directory);
    std::ofstream(directory / "dem_m2.raw") << "a new raster";
    const std::string record = replacement_record({"dem_m2.raw"});
    std::ofstream(directory / replacement_record_name) << record.substr(0, record.size() - cut);
    return directory;
  }

  Outcome read_dem_with_geo() {
    return run_binary({{DORVELUNE_GEO, "-q", "export", "site", "dem", "--like", (sample / "dem.tif").string(),
                        (images / "out.tif").string()},
                       images, "", {}, 0});
  }
  Outcome load() { return run_binary({{DORVELUNE, ""}, images, "site dem 0 river out 0 2 1\n", {}, 0}); }
};

// Only what runs that no longer run left undecided is removed; a running
// one's staging, and one whose owner cannot be told, stay.
TEST_F(LeftStaging, GeoRemovesWhatKilledRunsLeftUndecided) {
  const Files before = files_of(site);
  const fs::path dead = staging_of(std::to_string(dead_process()) + "-Ab3dE9", 1);
  const fs::path running = staging_of(std::to_string(getpid()) + "-Xy12Zq", 1);
  const fs::path unknown = staging_of("Qw12Er", 1);
  const Files staged = files_of(site);
  read_dem_with_geo();
  Files expected = staged;
  std::erase_if(expected, [&](const auto &file) { return fs::path(file.first).begin()->string() == dead.filename(); });
  expect_files(files_of(site), expected, "after geo");
  EXPECT_EQ(bytes_of(site / "dem_m2.raw"), before.at("dem_m2.raw").value());
  EXPECT_TRUE(fs::exists(running) && fs::exists(unknown));
}

// A decided replacement is finished whoever left it, running or not.
TEST_F(LeftStaging, EitherProgramFinishesADecidedReplacement) {
  for (const bool program : {true, false}) {
    const fs::path running = staging_of(std::to_string(getpid()) + "-Xy12Zq", 0);
    if (program)
      load();
    else
      read_dem_with_geo();
    EXPECT_FALSE(fs::exists(running)) << program;
    EXPECT_EQ(text_of(site / "dem_m2.raw"), "a new raster") << program;
    SetUp();
  }
}

// A decided replacement that cannot be finished is refused, by both
// programs, and stays for a later run.
TEST_F(LeftStaging, AReplacementThatCannotBeFinishedIsRefused) {
  const fs::path directory = staging_of(std::to_string(dead_process()) + "-Ab3dE9", 0);
  fs::remove(site / "dem_m2.raw");
  fs::create_directories(site / "dem_m2.raw" / "in the way");
  const std::string reason = "cannot finish replacing " + (site / "dem_m2.raw").string() + ": Is a directory\n";
  EXPECT_EQ(read_dem_with_geo().err, "dorvelune-geo: " + reason);
  const Outcome loaded = load();
  EXPECT_EQ(loaded.status, 1);
  EXPECT_NE(loaded.err.find("dorvelune: " + reason), std::string::npos) << loaded.err;
  EXPECT_TRUE(fs::exists(directory / "dem_m2.raw"));
}

}  // namespace
