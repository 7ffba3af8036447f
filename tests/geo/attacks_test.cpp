// dorvelune-geo (and dorvelune-geo-mpi, where it is built) under attack and
// faults: links planted where the run writes, inputs inside archives, a
// compression that fails in GDAL's own threads, outputs that are no regular
// file, names at the limit, and every signal that ends a run. Each row says
// the exit status, the whole of standard error, and what the run leaves:
// everything as it was, or the new output with everything else as it was.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cpl_vsi.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <map>

#include "common/private_directory.h"
#include "geo_fixture.h"
#include "run_binary.h"
#include "tools/import.h"

namespace {

// Every entry under a directory, links and special files as themselves.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  // Keys are paths relative to the root, so two snapshots of one directory compare with ==. The
  // iterator does not descend through links to directories: such a link is one entry, and what it
  // points at is listed only if it lies under the root itself.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    // The status of the entry itself, not of its target. With the target's status, a link and a
    // regular file with the same bytes would look alike, and a run that replaced one by the other
    // would go unnoticed.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status))
      entries[name] = "link to " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(status)) {
      const std::vector<char> bytes = bytes_of(it->path());
      const std::string text(bytes.begin(), bytes.end());
      // Up to 63 bytes the content itself is kept, so a failed comparison shows it. From 64 bytes
      // on, the size and a hash stand in for it.
      entries[name] = bytes.size() < 64 ? "file " + text : "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                                                             std::to_string(std::hash<std::string>()(text));
    } else
      entries[name] = "kind " + std::to_string(static_cast<int>(status.type()));
  }
  return entries;
}

// The search goes on after the inserted text, so a % inside the replacement is not replaced again
// and the loop ends. An empty text, or one without %, comes back unchanged.
std::string replaced(std::string text, const std::string &by) {
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + by.size()))
    text.replace(at, 1, by);
  return text;
}

enum class Program { geo, mpi };

// A run whose process id is known before it starts: the child waits until
// the attacker has planted what it plants for that id.
Outcome run_after(Program program, const std::vector<std::string> &args, const fs::path &work, const fs::path &console,
                  const std::function<void(pid_t)> &before, int signal_when_writing = 0) {
  std::vector<std::string> line;
  if (program == Program::mpi) {
#ifdef DORVELUNE_GEO_MPI
    line = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-np", "2", DORVELUNE_GEO_MPI};
#endif
  } else {
    line = {DORVELUNE_GEO};
  }
  line.insert(line.end(), args.begin(), args.end());
  process::Spawn spawn;
  spawn.args = line;
  const fs::path in = console / "stdin.txt", out = console / "stdout.txt", err = console / "stderr.txt";
  std::ofstream(in).flush();
  spawn.in = process::Stream::file(in);
  spawn.out = process::Stream::file(out);
  spawn.err = process::Stream::file(err);
  spawn.environment = {{"DORVELUNE_IMAGES", work.string()},
                       {"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                       {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
                       {"OMPI_MCA_btl_vader_single_copy_mechanism", "none"},
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
  // Told to stop, mpirun continues its ranks, waits this long, passes the
  // signal on, waits as long again and kills them: time enough for a loaded
  // machine to run their handlers.
  if (signal_when_writing != 0) spawn.environment.emplace_back("OMPI_MCA_odls_base_sigkill_timeout", "10");
  if (signal_when_writing != 0) spawn.environment.emplace_back("DORVELUNE_GEO_BAND_LINES", "1");
  // One process stops itself once it has written a band, and is signalled
  // there; under mpirun a rank stops itself once it has placed a band, and
  // mpirun is signalled then. mpirun continues its ranks before it passes
  // the signal on, so a rank waits there for it instead of going on; one
  // that stops there later is continued once the signal waits for it.
  const bool stops = signal_when_writing != 0 && program == Program::geo;
  if (signal_when_writing != 0)
    spawn.environment.emplace_back("DORVELUNE_GEO_TEST_STOP", stops ? "band-written" : "band-written-held");
  spawn.held = true;
  process::Process child(spawn);
  before(child.pid());
  child.release();
  if (stops) {
    const pid_t stopped = until_stopped(child);
    EXPECT_EQ(stopped, child.pid());
    EXPECT_EQ(temporary_files_of(work / "out.tif").size(), 1u);
    signal_main_thread(child.pid(), signal_when_writing);
    child.signal(SIGCONT);
  } else if (signal_when_writing != 0) {
    EXPECT_NE(until_stopped(child), 0);
    EXPECT_EQ(temporary_files_of(work / "out.tif").size(), 1u);
    child.signal(signal_when_writing);
    continue_when_signalled(child);
  }
  const process::Exit exit = child.wait();
  Outcome outcome{exit.status, text_of(out), text_of(err)};
  outcome.signal = exit.signal;
  return outcome;
}

// A process id that no process has: a child's, once it is reaped.
pid_t dead_process() {
  // The child is not held, so it runs and ends by itself. Its id is asked for after the wait, when
  // the process is gone; the rows put it in the names of leftovers that no living run owns.
  process::Spawn spawn;
  spawn.args = {"/bin/true"};
  process::Process child(spawn);
  child.wait();
  return child.pid();
}

// A copy of a file under one of GDAL's names, written through GDAL.
void copy_through_gdal(const std::string &name, const fs::path &from) {
  // A failed ASSERT leaves only this function. The caller goes on, and the test is marked as
  // failed all the same.
  const std::vector<char> bytes = bytes_of(from);
  VSILFILE *file = VSIFOpenL(name.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(VSIFWriteL(bytes.data(), 1, bytes.size(), file), bytes.size());
  // For a name under /vsizip/ the close is what completes the archive, so the file cannot be used
  // as a zip before it.
  VSIFCloseL(file);
}

// When the zip path is absolute, the name has two slashes after /vsizip. The rows get the same
// form by writing /vsizip/%/ with an absolute work directory.
void zip_file(const fs::path &zip, const std::string &inside, const fs::path &from) {
  copy_through_gdal("/vsizip/" + zip.string() + "/" + inside, from);
}

void make_socket(const fs::path &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating null that strcpy writes after the path.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // It is bind that creates the entry in the file system. Closing the descriptor does not remove
  // it, so the socket file is still there when the run starts.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  close(fd);
}

// What a run leaves in the work directory.
enum class Left {
  as_it_was,  // nothing written, nothing removed
  written,    // OUT replaced by the new output (a regular file); all else as it was
};

// What the attacker plants, in the work directory, knowing the run's process id.
using Plant = std::function<void(const fs::path &work, pid_t run)>;

// The rows fill these fields by position, so their order cannot change without changing the table.
// The last three have defaults; a row that sets a later one must also write the earlier ones, as
// in "{}, false" for a row that removes nothing and is not for mpi.
struct Attack {
  const char *name;
  Plant plant;
  std::vector<std::string> args;  // % is the work directory
  int status;
  std::string err;                    // the whole of standard error; % is the work directory
  Left left;
  std::vector<std::string> removed{};  // planted entries the run removes, relative to the work directory
  bool smooth = true;                  // dorvelune-geo-mpi runs it too
  std::string out = "%/out.tif";       // the output, for a row that writes it
};

// Makes GoogleTest show the name of the row in its messages instead of a dump of the struct's
// bytes.
void PrintTo(const Attack &attack, std::ostream *out) { *out << attack.name; }

void nothing(const fs::path &, pid_t) {}

// If the run wrote through the link, the victim's bytes would change and the final comparison of
// snapshots would fail.
void link_out_to_victim(const fs::path &work, pid_t) { fs::create_symlink(work / "victim.txt", work / "out.tif"); }

const std::string previous = "the previous result\n";

class Attacks : public GeoTest, public ::testing::WithParamInterface<std::tuple<Attack, Program>> {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    work = images / "work";
    fs::create_directories(work);
    // The values run from 100 to 799 and differ between neighbours: cell 0 is 100 and cell 1 is
    // 100 + 7919 % 700 = 319. As 7919 and 700 share no factor, a value comes back only after 700
    // cells.
    std::vector<std::uint16_t> cells(40 * 50);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint16_t>(100 + (k * 7919) % 700);
    make_geotiff(work / "dem.tif", 40, 50, GDT_UInt16, cells);
    std::ofstream(work / "victim.txt") << "a file the run must not touch\n";
  }

  fs::path work;
};

TEST_P(Attacks, EndAsTheRowSaysAndLeaveWhatItSays) {
  const Attack &attack = std::get<0>(GetParam());
  const Program program = std::get<1>(GetParam());
  // The rows for export and preview have smooth set to false, so under mpi they end here as
  // skipped.
  if (program == Program::mpi && !attack.smooth) GTEST_SKIP() << "smooth only";
#ifndef DORVELUNE_GEO_MPI
  if (program == Program::mpi) GTEST_SKIP() << "dorvelune-geo-mpi is not built";
#endif
  // Filled inside the callback, after planting and before the child is released. What was planted
  // therefore counts as the state to preserve, and what the run does is not yet in it.
  std::map<std::string, std::string> before;
  std::vector<std::string> args;
  for (const std::string &arg : attack.args) args.push_back(replaced(arg, work.string()));
  const Outcome run = run_after(program, args, work, images, [&](pid_t pid) {
    attack.plant(work, pid);
    before = snapshot(work);
  });
  EXPECT_EQ(run.status, attack.status) << run.err;
  EXPECT_EQ(run.err, replaced(attack.err, work.string()));
  std::map<std::string, std::string> after = snapshot(work);
  // The entries are prefixes, because the planted names contain a process id unknown when the
  // table is written. ".dorvelune-" drops both the stale directory and the file in it. Only the
  // expectation is edited: if the run left them in place, they would still be in the later
  // snapshot and the comparison would fail.
  for (const std::string &gone : attack.removed)
    for (auto it = before.begin(); it != before.end();)
      it = it->first.rfind(gone, 0) == 0 ? before.erase(it) : std::next(it);
  if (attack.left == Left::written) {
    const fs::path out = replaced(attack.out, work.string());
    // The status is again that of the entry itself, so an output that is still a link to a valid
    // raster fails here. The run has to put a regular file in the place of the link.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(out))) << out;
    EXPECT_TRUE(open_raster(out.string()));
    // The output's new entry is copied into the expectation, since its bytes are not known in
    // advance. After that, the output is the one entry the comparison below cannot fault.
    before[out.lexically_relative(work).string()] = after[out.lexically_relative(work).string()];
  }
  // Equality works both ways: a temporary file left behind is an extra entry, and a planted link
  // that vanished is a missing one.
  EXPECT_EQ(after, before);
}

const std::vector<std::string> smooth_out = {"-q", "smooth", "%/dem.tif", "%/out.tif", "-n", "5"};

// The output may hold %, which the test replaces later together with the other arguments.
// Additional options go at the end.
std::vector<std::string> smooth_into(const std::string &out, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"-q", "smooth", "%/dem.tif", out, "-n", "5"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Gives the run something to lose: in the rows where compression fails, this text must still be in
// out.tif afterwards.
void previous_output(const fs::path &work, pid_t) { std::ofstream(work / "out.tif") << previous; }

// Imports in the test's own process while the child is held, so the site's files are part of the
// first snapshot. The names "site" and "dem" must match those in the arguments of the export and
// preview rows.
void site_of_dem(const fs::path &work) {
  ImportOptions options;
  options.dem = (work / "dem.tif").string();
  options.site = work / "site";
  options.name = "dem";
  import_dem(options, GDALDummyProgress);
}

// A /vsisparse/ DEM: dem.xml describing one region, the whole of
// backing.tif, named relative to dem.xml or in full.
void sparse_dem(const fs::path &work, bool relative) {
  fs::copy_file(work / "dem.tif", work / "backing.tif");
  const std::string size = std::to_string(fs::file_size(work / "backing.tif"));
  std::ofstream(work / "dem.xml") << "<VSISparseFile><Length>" << size << "</Length><SubfileRegion><Filename relative=\""
                                  << (relative ? "1\">backing.tif" : "0\">" + (work / "backing.tif").string())
                                  << "</Filename><DestinationOffset>0</DestinationOffset><SourceOffset>0</SourceOffset>"
                                  << "<RegionLength>" << size << "</RegionLength></SubfileRegion></VSISparseFile>\n";
}

// A TIFF without georeferencing of its own, placed by its world file.
void dem_with_world_file(const fs::path &work) {
  Dataset grid = memory_raster(40, 50, 1, GDT_UInt16);
  write_channel(*grid->GetRasterBand(1), std::vector<std::uint16_t>(40 * 50, 300));
  write_copy("GTiff", *grid, (work / "plain.tif").string(), {}, GDALDummyProgress);
  std::ofstream(work / "plain.tfw") << "0.000833333333\n0\n0\n-0.000833333333\n-84.4\n36.7\n";
}

// With ".tif" the name has 251 + 4 = 255 bytes, the usual limit for one file name on Linux. A
// temporary name made by adding a suffix to it would be too long to create.
const std::string long_name(251, 'n');

const Attack attacks[] = {
    // Links planted at every name the run could choose.
    {"LinkAtTheOutput", link_out_to_victim, smooth_out, 0, "", Left::written},
    {"LinkAtTheOldTemporaryName",
     [](const fs::path &work, pid_t run) {
       // Two things are at stake: the victim must keep its bytes, and the link must survive,
       // because the row lists nothing as removed.
       previous_output(work, run);
       fs::create_symlink(work / "victim.txt", work / ("out.tif.incomplete-" + std::to_string(run)));
     },
     smooth_out, 0, "", Left::written},
    {"LinkAtAPrivateDirectoryOfADeadRun",
     [](const fs::path &work, pid_t) {
       fs::create_directories(work / "elsewhere");
       std::ofstream(work / "elsewhere" / "out.tif") << "not the run's\n";
       fs::create_directory_symlink(work / "elsewhere", work / (private_directory_prefix(dead_process(), 1) + "Ab3dE9"));
     },
     smooth_out, 0, "", Left::written},
    // Private directories that runs which no longer run left, whatever they
    // hold; those of a process that still runs stay.
    {"StaleDirectoryOfADeadRun",
     [](const fs::path &work, pid_t) {
       const fs::path stale = work / (private_directory_prefix(dead_process(), 12345) + "x1Y2z3");
       fs::create_directory(stale);
       std::ofstream(stale / "out.tif") << "half a GeoTIFF\n";
       std::ofstream(stale / "out.tif.ovr.tmp") << "half its overviews\n";
     },
     smooth_out, 0, "", Left::written, {".dorvelune-"}},
    {"StaleDirectoriesOfADeadRunWhateverTheyHold",
     [](const fs::path &work, pid_t) {
       const pid_t dead = dead_process();
       const fs::path stale = work / (private_directory_prefix(dead, 12345) + "x1Y2z3");
       fs::create_directories(stale / "inner");
       std::ofstream(stale / "other.tif") << "half of another GeoTIFF\n";
       std::ofstream(stale / "inner" / "deeper") << "anything\n";
       fs::create_symlink(work / "victim.txt", stale / "link");
       fs::create_directory(work / (private_directory_prefix(dead, 12345) + "a1B2c3"));
     },
     smooth_out, 0, "", Left::written, {".dorvelune-"}},
    {"StaleDirectoryOfAnEarlierVersion",
     [](const fs::path &work, pid_t) {
       // The same kind of directory, but the file in it belongs to other.tif. Nothing is listed as
       // removed, so the run has to leave it alone.
       const fs::path stale = work / (".dorvelune-" + std::to_string(dead_process()) + "-x1Y2z3");
       fs::create_directory(stale);
       std::ofstream(stale / "other.tif") << "half of another GeoTIFF\n";
     },
     smooth_out, 0, "", Left::written, {".dorvelune-"}},
    {"StaleDirectoryOfAnEarlierProcessOfTheSameId",
     [](const fs::path &work, pid_t run) {
       const fs::path stale = work / (private_directory_prefix(run, 1) + "x1Y2z3");
       fs::create_directory(stale);
       std::ofstream(stale / "out.tif") << "half a GeoTIFF\n";
     },
     smooth_out, 0, "", Left::written, {".dorvelune-"}},
    {"DirectoryOfARunningProcessStays",
     [](const fs::path &work, pid_t) {
       const fs::path live = work / (private_directory_prefix(getpid(), start_time_of(getpid())) + "x1Y2z3");
       fs::create_directory(live);
       std::ofstream(live / "out.tif") << "half a GeoTIFF being written\n";
     },
     smooth_out, 0, "", Left::written},
    {"StaleTemporaryOfAnEarlierVersion",
     [](const fs::path &work, pid_t) {
       std::ofstream(work / ("out.tif.incomplete-" + std::to_string(dead_process()))) << "half a GeoTIFF\n";
     },
     smooth_out, 0, "", Left::written, {"out.tif.incomplete-"}},
    {"LinkAtTheExportOutput",
     [](const fs::path &work, pid_t run) {
       site_of_dem(work);
       link_out_to_victim(work, run);
     },
     {"-q", "export", "site", "dem", "--like", "%/dem.tif", "%/out.tif"}, 0, "", Left::written, {}, false},
    {"LinkAtThePreviewOutput",
     [](const fs::path &work, pid_t) {
       // The output here is out.png, so the row has to give the last field too; the default
       // out.tif would make the test look at the wrong file.
       site_of_dem(work);
       fs::create_symlink(work / "victim.txt", work / "out.png");
     },
     {"-q", "preview", "site", "dem", "dem", "%/out.png"}, 0, "", Left::written, {}, false, "%/out.png"},

    // Inputs inside archives, and the archive as the output.
    {"ArchivedDemOntoItsArchive", [](const fs::path &work, pid_t) { zip_file(work / "z.zip", "dem.tif", work / "dem.tif"); },
     {"-q", "smooth", "/vsizip/%/z.zip/dem.tif", "%/z.zip", "-n", "5"}, 1,
     "dorvelune-geo: %/z.zip is the input /vsizip/%/z.zip/dem.tif; nothing was written\n", Left::as_it_was},
    {"ArchivedDemOntoItsArchiveInBraces",
     [](const fs::path &work, pid_t) { zip_file(work / "z.zip", "dem.tif", work / "dem.tif"); },
     {"-q", "smooth", "/vsizip/{%/z.zip}/dem.tif", "%/z.zip", "-n", "5"}, 1,
     "dorvelune-geo: %/z.zip is the input /vsizip/{%/z.zip}/dem.tif; nothing was written\n", Left::as_it_was},
    {"GzippedDemOntoItsFile",
     [](const fs::path &work, pid_t) { copy_through_gdal("/vsigzip/" + (work / "dem.tif.gz").string(), work / "dem.tif"); },
     {"-q", "smooth", "/vsigzip/%/dem.tif.gz", "%/dem.tif.gz", "-n", "5"}, 1,
     "dorvelune-geo: %/dem.tif.gz is the input /vsigzip/%/dem.tif.gz; nothing was written\n", Left::as_it_was},
    {"ArchivedRiversOntoTheirArchive",
     [](const fs::path &work, pid_t) { zip_file(work / "r.zip", "rivers.gpkg", sample / "rivers.gpkg"); },
     {"-q", "smooth", sample.string() + "/dem.tif", "%/r.zip", "-n", "5", "--rivers", "/vsizip/%/r.zip/rivers.gpkg"},
     1, "dorvelune-geo: %/r.zip is the input /vsizip/%/r.zip/rivers.gpkg; nothing was written\n", Left::as_it_was},
    {"ExportLikeAnArchivedDemOntoItsArchive",
     [](const fs::path &work, pid_t) {
       site_of_dem(work);
       zip_file(work / "z.zip", "dem.tif", work / "dem.tif");
     },
     {"-q", "export", "site", "dem", "--like", "/vsizip/%/z.zip/dem.tif", "%/z.zip"}, 1,
     "dorvelune-geo: %/z.zip is the input /vsizip/%/z.zip/dem.tif; nothing was written\n", Left::as_it_was, {}, false},
    {"OutputInsideAnArchive", nothing, smooth_into("/vsizip/%/o.zip/out.tif"), 1,
     "dorvelune-geo: /vsizip/%/o.zip/out.tif is a GDAL virtual file, not a file of the file system; nothing was "
     "written\n",
     Left::as_it_was},

    // Files GDAL reads for the DEM that GDAL's list may not name.
    {"OntoTheDemsPamSidecar",
     [](const fs::path &work, pid_t) { std::ofstream(work / "dem.tif.aux.xml") << "<PAMDataset/>\n"; },
     smooth_into("%/dem.tif.aux.xml"), 1,
     "dorvelune-geo: %/dem.tif.aux.xml is the input %/dem.tif.aux.xml; nothing was written\n", Left::as_it_was},
    {"OntoTheDemsPamSidecarNotYetThere", nothing, smooth_into("%/dem.tif.aux.xml"), 1,
     "dorvelune-geo: %/dem.tif.aux.xml is the input %/dem.tif.aux.xml; nothing was written\n", Left::as_it_was},
    {"SparseDemOntoItsBackingFile", [](const fs::path &work, pid_t) { sparse_dem(work, true); },
     {"-q", "smooth", "/vsisparse/%/dem.xml", "%/backing.tif", "-n", "5"}, 1,
     "dorvelune-geo: %/backing.tif is the input %/backing.tif; nothing was written\n", Left::as_it_was},
    {"SparseDemOntoItsBackingFileByFullName", [](const fs::path &work, pid_t) { sparse_dem(work, false); },
     {"-q", "smooth", "/vsisparse/%/dem.xml", "%/backing.tif", "-n", "5"}, 1,
     "dorvelune-geo: %/backing.tif is the input %/backing.tif; nothing was written\n", Left::as_it_was},
    {"SparseDemOntoItsDescription", [](const fs::path &work, pid_t) { sparse_dem(work, true); },
     {"-q", "smooth", "/vsisparse/%/dem.xml", "%/dem.xml", "-n", "5"}, 1,
     "dorvelune-geo: %/dem.xml is the input /vsisparse/%/dem.xml; nothing was written\n", Left::as_it_was},

    // The world file GDAL writes beside OUT (named after OUT, not after its
    // extension) would be the DEM's own, which GDAL reads for it.
    {"WorldFileOntoTheDemsWorldFile", [](const fs::path &work, pid_t) { dem_with_world_file(work); },
     {"-q", "smooth", "%/plain.tif", "%/plain.tiff", "-n", "5", "--co", "TFW=YES"}, 1,
     "dorvelune-geo: %/plain.tfw is the input %/plain.tfw; nothing was written\n", Left::as_it_was, {}, false},

    // The site's own files as the output of export and preview.
    {"ExportOntoTheResultsHeader", [](const fs::path &work, pid_t) { site_of_dem(work); },
     {"-q", "export", "site", "dem", "--like", "%/dem.tif", "%/site/dem_m2.hdr"}, 1,
     "dorvelune-geo: %/site/dem_m2.hdr is the input %/site/dem_m2.hdr; nothing was written\n", Left::as_it_was, {},
     false},
    {"ExportOntoAnotherFileOfTheSite", [](const fs::path &work, pid_t) { site_of_dem(work); },
     {"-q", "export", "site", "dem", "--like", "%/dem.tif", "%/site/river.txt"}, 1,
     "dorvelune-geo: %/site/river.txt is a file of the site %/site; nothing was written\n", Left::as_it_was, {}, false},
    {"PreviewOntoTheDemsHeader", [](const fs::path &work, pid_t) { site_of_dem(work); },
     {"-q", "preview", "site", "dem", "dem", "%/site/dem_m2.hdr"}, 1,
     "dorvelune-geo: %/site/dem_m2.hdr is a file of the site %/site; nothing was written\n", Left::as_it_was, {},
     false},

    // Compression that fails in GDAL's worker threads.
    {"JpegOfSixteenBits", previous_output, smooth_into("%/out.tif", {"--co", "COMPRESS=JPEG"}), 1,
     "dorvelune-geo: cannot write %/out.tif: JPEGSetupEncode:BitsPerSample 16 not allowed for JPEG\n",
     Left::as_it_was},
    {"WebpOfOneBand", previous_output, smooth_into("%/out.tif", {"--co", "COMPRESS=WEBP"}), 1,
     "dorvelune-geo: cannot write %/out.tif: WebPSetupEncode:WEBP driver doesn't support 1 bands. Must be 3 (RGB) or "
     "4 (RGBA) bands.\n",
     Left::as_it_was},

    // Outputs that are no regular file, and names at the limits.
    {"FifoAsOutput", [](const fs::path &work, pid_t) { ASSERT_EQ(mkfifo((work / "out").c_str(), 0600), 0); },
     smooth_into("%/out"), 1, "dorvelune-geo: %/out is not a regular file; nothing was written\n", Left::as_it_was},
    {"SocketAsOutput", [](const fs::path &work, pid_t) { make_socket(work / "out"); }, smooth_into("%/out"), 1,
     "dorvelune-geo: %/out is not a regular file; nothing was written\n", Left::as_it_was},
    {"LinkToAFifoAsOutput",
     [](const fs::path &work, pid_t) {
       // The output name is a link whose target is the fifo, so the refusal must come from looking
       // at what the link leads to. Nobody reads from the fifo: a run that opened it for writing
       // in the usual way would block and the test would not end.
       ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0600), 0);
       fs::create_symlink(work / "fifo", work / "out");
     },
     smooth_into("%/out"), 1, "dorvelune-geo: %/out is not a regular file; nothing was written\n", Left::as_it_was},
    {"FifoAsPreviewOutput",
     [](const fs::path &work, pid_t) {
       site_of_dem(work);
       ASSERT_EQ(mkfifo((work / "out").c_str(), 0600), 0);
     },
     {"-q", "preview", "site", "dem", "dem", "%/out"}, 1,
     "dorvelune-geo: %/out is not a regular file; nothing was written\n", Left::as_it_was, {}, false},
    {"EmptyOutputName", nothing, smooth_into(""), 1, "dorvelune-geo: the output name is empty\n", Left::as_it_was},
    {"OutputNameOf255Bytes", nothing, smooth_into("%/" + long_name + ".tif"), 0, "", Left::written, {}, true,
     "%/" + long_name + ".tif"},
};

// Crosses the rows with the two programs, so a row appears twice, for example as LinkAtTheOutput
// and LinkAtTheOutput_mpi. The suffix keeps the names unique, which GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Rows, Attacks,
                         ::testing::Combine(::testing::ValuesIn(attacks), ::testing::Values(Program::geo, Program::mpi)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Program::mpi ? "_mpi" : "");
                         });

// A character device as the output, made by the test (as root only).
TEST_F(GeoTest, ACharacterDeviceAsOutputIsRefused) {
  const fs::path device = images / "device";
  // Making a device node needs privileges that ordinary users and many containers lack, so a
  // failure here skips the test instead of failing it.
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device here";
  std::vector<std::uint16_t> cells(40 * 50, 300);
  make_geotiff(images / "dem.tif", 40, 50, GDT_UInt16, cells);
  // Nothing is planted under the process id, so the plain runner is enough and no held child is
  // needed.
  const Outcome run = run_binary(
      {{DORVELUNE_GEO, "-q", "smooth", (images / "dem.tif").string(), device.string(), "-n", "5"}, images, "", {}, 0});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dorvelune-geo: " + device.string() + " is not a regular file; nothing was written\n");
  // The refusal alone is not enough: the device must still be there and not have been replaced by
  // a regular file.
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
}

// Every signal that ends a run, while it writes: the previous output
// whole, no temporary file, a line that says which signal, and the end
// the signal gives.
struct Ending {
  int signal;
  const char *name;
  Program program = Program::geo;
};

void PrintTo(const Ending &ending, std::ostream *out) { *out << ending.name; }

class Signals : public GeoTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(Signals, RemoveTheTemporaryFileAndEndAsTheSignalWould) {
  const Ending &ending = GetParam();
#ifndef DORVELUNE_GEO_MPI
  if (ending.program == Program::mpi) GTEST_SKIP() << "dorvelune-geo-mpi is not built";
#endif
  const fs::path work = images / "work";
  fs::create_directories(work);
  // Ranks share the lines: the job needs more of them to be caught writing.
  const int side = ending.program == Program::mpi ? 4000 : 1500;
  std::vector<std::uint16_t> cells(static_cast<std::size_t>(side) * side);
  // Values from 200 to 999, spread in the same way as in the small DEM of the other tests.
  for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint16_t>(200 + (k * 7919) % 800);
  make_geotiff(work / "dem.tif", side, side, GDT_UInt16, cells);
  std::ofstream(work / "out.tif") << previous;
  // Taken before the run starts, since the callback below plants nothing. It holds the DEM and the
  // previous output.
  const auto before = snapshot(work);
  const Outcome run = run_after(ending.program,
                                {"-q", "smooth", (work / "dem.tif").string(), (work / "out.tif").string(), "-n", "33"},
                                work, images, [](pid_t) {}, ending.signal);
  if (ending.program == Program::mpi) {
    EXPECT_EQ(run.status, 1);  // mpirun's own convention for a job it was told to stop
  } else {
    // The process must die of the signal itself. Catching it, cleaning up and then exiting with an
    // ordinary status would not pass.
    EXPECT_EQ(run.signal, ending.signal) << run.err;
  }
  // The whole of standard error is this one line, under mpi too: the program calls itself
  // dorvelune-geo there as well, and two ranks may not print it twice.
  EXPECT_EQ(run.err, "dorvelune-geo: stopped by " + std::string(ending.name) + "\n");
  EXPECT_EQ(snapshot(work), before);
}

// SIGKILL and SIGSTOP are absent because a process cannot catch them, so no clean-up could run.
// SIGTERM appears a second time for the mpi program.
INSTANTIATE_TEST_SUITE_P(
    Every, Signals,
    ::testing::Values(Ending{SIGHUP, "SIGHUP"}, Ending{SIGINT, "SIGINT"}, Ending{SIGQUIT, "SIGQUIT"},
                      Ending{SIGABRT, "SIGABRT"}, Ending{SIGUSR1, "SIGUSR1"}, Ending{SIGUSR2, "SIGUSR2"},
                      Ending{SIGPIPE, "SIGPIPE"}, Ending{SIGALRM, "SIGALRM"}, Ending{SIGTERM, "SIGTERM"},
                      Ending{SIGXCPU, "SIGXCPU"}, Ending{SIGXFSZ, "SIGXFSZ"}, Ending{SIGVTALRM, "SIGVTALRM"},
                      Ending{SIGPROF, "SIGPROF"}, Ending{SIGPWR, "SIGPWR"}, Ending{SIGRTMIN, "SIGRTMIN+0"},
                      Ending{SIGTERM, "SIGTERM", Program::mpi}),
    [](const auto &info) {
      // A test name may not contain a plus sign, so SIGRTMIN+0 becomes SIGRTMIN_0. The text
      // checked on standard error keeps the plus, as only this copy is changed.
      std::string name = info.param.name;
      for (char &c : name)
        if (c == '+') c = '_';
      // Without the suffix the two SIGTERM rows would have the same name, which GoogleTest
      // rejects.
      return name + (info.param.program == Program::mpi ? "_mpirun" : "");
    });

}  // namespace
