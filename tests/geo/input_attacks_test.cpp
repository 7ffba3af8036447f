// dorvelune-geo (and dorvelune-geo-mpi, where it is built) given inputs that
// attack it before it writes anything: inputs that are no regular file,
// headers that lie about the raster's size, and rivers that GDAL cannot read
// whole. Every row ends with exit status 1, one exact line on standard
// error, nothing on standard output, and the work directory as it was: no
// output, no site file, the planted FIFOs and sockets still there.
#include <gdal_utils.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "geo_fixture.h"
#include "run_binary.h"

namespace {

// Every entry under a directory, special files as their kind.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    std::string &entry = entries[it->path().lexically_relative(root).string()];
    if (fs::is_regular_file(status)) {
      const std::vector<char> bytes = bytes_of(it->path());
      entry = "file " + std::string(bytes.begin(), bytes.end());
    } else {
      entry = "kind " + std::to_string(static_cast<int>(status.type()));
    }
  }
  return entries;
}

void make_socket(const fs::path &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  close(fd);
}

void make_fifo(const fs::path &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

void put16(std::string &bytes, unsigned value) {
  for (int k = 0; k < 2; ++k) bytes += static_cast<char>((value >> (8 * k)) & 0xff);
}
void put32(std::string &bytes, unsigned value) {
  for (int k = 0; k < 4; ++k) bytes += static_cast<char>((value >> (8 * k)) & 0xff);
}
void put_double(std::string &bytes, double value) {
  char raw[8];
  std::memcpy(raw, &value, 8);
  bytes.append(raw, 8);
}

// A little-endian TIFF of a few hundred bytes that declares `columns` x
// `lines` 16-bit cells, north up near the sample, in one strip of 64 bytes:
// compressed (PackBits), GDAL opens it without a word and decodes the strip
// whole; uncompressed, it reads it in strips of its own. It holds almost
// nothing of what it declares.
void lying_tiff(const fs::path &path, unsigned columns, unsigned lines, unsigned compression = 32773) {
  struct Entry {
    unsigned tag, type, count, value;
  };
  constexpr unsigned entries = 10, header = 8, directory = 2 + entries * 12 + 4;
  constexpr unsigned scale_at = header + directory, tiepoint_at = scale_at + 3 * 8, strip_at = tiepoint_at + 6 * 8;
  constexpr unsigned short_type = 3, long_type = 4, double_type = 12;
  const Entry tags[entries] = {
      {256, long_type, 1, columns},      {257, long_type, 1, lines},   {258, short_type, 1, 16},
      {259, short_type, 1, compression},       {262, short_type, 1, 1},      {273, long_type, 1, strip_at},
      {278, long_type, 1, lines},        {279, long_type, 1, 64},      {33550, double_type, 3, scale_at},
      {33922, double_type, 6, tiepoint_at}};
  std::string bytes = "II";
  put16(bytes, 42);
  put32(bytes, header);
  put16(bytes, entries);
  for (const Entry &e : tags) {
    put16(bytes, e.tag);
    put16(bytes, e.type);
    put32(bytes, e.count);
    if (e.type == short_type) {
      put16(bytes, e.value);
      put16(bytes, 0);
    } else {
      put32(bytes, e.value);
    }
  }
  put32(bytes, 0);  // no other directory
  for (double v : {1.0 / 1200, 1.0 / 1200, 0.0}) put_double(bytes, v);
  for (double v : {0.0, 0.0, 0.0, -84.4, 36.7, 0.0}) put_double(bytes, v);
  bytes.append(64, '\0');
  std::ofstream(path, std::ios::binary) << bytes;
}

// The sample's rivers with the geometry of their first feature broken: its
// header announces an envelope of 32 bytes, and the blob ends in it.
void broken_geopackage(const fs::path &path) {
  fs::copy_file(sample / "rivers.gpkg", path);
  Dataset rivers(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE));
  ASSERT_TRUE(rivers);
  rivers->ExecuteSQL("UPDATE rivers SET geom = X'4750000300000000' || zeroblob(24) WHERE fid = 1", nullptr, nullptr);
}

// The sample's first three rivers as a shapefile, its .shp cut short in the
// third one's points.
void truncated_shapefile(const fs::path &directory) {
  fs::create_directories(directory);
  Dataset source(GDALDataset::Open((sample / "rivers.gpkg").c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  ASSERT_TRUE(source);
  const char *args[] = {"-f", "ESRI Shapefile", "-limit", "3", nullptr};
  GDALVectorTranslateOptions *options = GDALVectorTranslateOptionsNew(const_cast<char **>(args), nullptr);
  GDALDatasetH from = GDALDataset::ToHandle(source.get());
  GDALDatasetH made = GDALVectorTranslate((directory / "rivers.shp").c_str(), nullptr, 1, &from, options, nullptr);
  GDALVectorTranslateOptionsFree(options);
  ASSERT_NE(made, nullptr);
  GDALClose(made);
  const fs::path shp = directory / "rivers.shp";
  fs::resize_file(shp, fs::file_size(shp) - 40);
}

enum class Program { geo, mpi };

// What the attacker plants in the work directory before the run.
using Plant = std::function<void(const fs::path &work)>;

struct Attack {
  const char *name;
  Plant plant;
  std::vector<std::string> args;  // % is the work directory, @ the sample's
  std::string err;                // the one line on standard error; % is the work directory
  bool smooth = true;             // dorvelune-geo-mpi runs it too
};

void PrintTo(const Attack &attack, std::ostream *out) { *out << attack.name; }

std::string replaced(std::string text, const fs::path &work) {
  for (const auto &[mark, by] : {std::pair<char, std::string>{'%', work.string()}, {'@', sample.string()}})
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
      text.replace(at, 1, by);
  return text;
}

class InputAttacks : public GeoTest, public ::testing::WithParamInterface<std::tuple<Attack, Program>> {
 protected:
  void SetUp() override {
    GeoTest::SetUp();
    work = images / "work";
    fs::create_directories(work);
    std::vector<std::uint16_t> cells(40 * 50);
    for (std::size_t k = 0; k < cells.size(); ++k) cells[k] = static_cast<std::uint16_t>(100 + (k * 7919) % 700);
    make_geotiff(work / "dem.tif", 40, 50, GDT_UInt16, cells);
  }

  // The run, ended by the test if it has not ended within a minute: a run
  // that reads a FIFO would wait for a writer forever.
  Outcome run(Program program, const std::vector<std::string> &args) const {
    std::vector<std::string> line = {DORVELUNE_GEO};
#ifdef DORVELUNE_GEO_MPI
    if (program == Program::mpi)
      line = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-np", "2", DORVELUNE_GEO_MPI};
#endif
    for (const std::string &arg : args) line.push_back(replaced(arg, work));
    process::Spawn spawn;
    spawn.args = line;
    const fs::path in = images / "stdin.txt", out = images / "stdout.txt", err = images / "stderr.txt";
    std::ofstream(in).flush();
    spawn.in = process::Stream::file(in);
    spawn.out = process::Stream::file(out);
    spawn.err = process::Stream::file(err);
    spawn.environment = {{"DORVELUNE_IMAGES", work.string()},
                         {"OMPI_ALLOW_RUN_AS_ROOT", "1"},
                         {"OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1"},
                         {"OMPI_MCA_btl_vader_single_copy_mechanism", "none"},
                         {"ASAN_OPTIONS", "detect_leaks=0"}};
    spawn.group = process::Group::process_group;
    spawn.timeout = std::chrono::minutes(1);
    const process::Exit exit = process::run(spawn);
    EXPECT_FALSE(exit.timed_out) << "the run still waited after a minute";
    Outcome outcome{exit.status, text_of(out), text_of(err)};
    outcome.signal = exit.signal;
    return outcome;
  }

  fs::path work;
};

TEST_P(InputAttacks, RefusedInOneLine) {
  const Attack &attack = std::get<0>(GetParam());
  const Program program = std::get<1>(GetParam());
  if (program == Program::mpi && !attack.smooth) GTEST_SKIP() << "smooth only";
#ifndef DORVELUNE_GEO_MPI
  if (program == Program::mpi) GTEST_SKIP() << "dorvelune-geo-mpi is not built";
#endif
  attack.plant(work);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto before = snapshot(work);
  const Outcome ended = run(program, attack.args);
  EXPECT_EQ(ended.status, 1) << ended.err;
  EXPECT_EQ(ended.err, "dorvelune-geo: " + replaced(attack.err, work) + "\n");
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(snapshot(work), before);
}

std::vector<std::string> smooth_of(const std::string &dem, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"-q", "smooth", dem, "%/out.tif", "-n", "5"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

void fifo_named(const fs::path &work) { make_fifo(work / "fifo"); }

// Shapelib's words for the third river, whose points the file no longer holds.
const std::string cut_short = "Error in fread() reading object of size 200 at offset 452 from .shp file";

const Attack attacks[] = {
    // Inputs that are no regular file: refused before they are opened.
    {"FifoAsTheDem", fifo_named, smooth_of("%/fifo"), "%/fifo is not a regular file"},
    {"FifoAsTheRivers", fifo_named, smooth_of("%/dem.tif", {"--rivers", "%/fifo"}), "%/fifo is not a regular file"},
    {"FifoAsTheMask", fifo_named, smooth_of("%/dem.tif", {"--mask", "%/fifo"}), "%/fifo is not a regular file"},
    {"SocketAsTheDem", [](const fs::path &work) { make_socket(work / "socket"); }, smooth_of("%/socket"),
     "%/socket is not a regular file"},
    {"LinkToAFifoAsTheDem",
     [](const fs::path &work) {
       make_fifo(work / "fifo");
       fs::create_symlink(work / "fifo", work / "dem-link.tif");
     },
     smooth_of("%/dem-link.tif"), "%/dem-link.tif is not a regular file"},
    {"FifoAsTheArchiveOfTheDem", [](const fs::path &work) { make_fifo(work / "fifo.zip"); },
     smooth_of("/vsizip/%/fifo.zip/dem.tif"), "%/fifo.zip is not a regular file"},
    {"FifoAsTheGzippedDem", [](const fs::path &work) { make_fifo(work / "dem.tif.gz"); },
     smooth_of("/vsigzip/%/dem.tif.gz"), "%/dem.tif.gz is not a regular file"},
    {"CharacterDeviceAsTheDem",
     [](const fs::path &work) {
       if (mknod((work / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
         GTEST_SKIP() << "cannot make a device here";
     },
     smooth_of("%/device"), "%/device is not a regular file"},
    {"FifoAsImportsDem", fifo_named, {"-q", "import", "%/fifo", "site", "dem"}, "%/fifo is not a regular file", false},
    {"FifoAsMasksDem", fifo_named, {"-q", "mask", "%/fifo", "@/rivers.gpkg", "site", "river"},
     "%/fifo is not a regular file", false},
    {"FifoAsMasksRivers", fifo_named, {"-q", "mask", "@/dem.tif", "%/fifo", "site", "river"},
     "%/fifo is not a regular file", false},
    {"FifoAsExportsLike",
     [](const fs::path &work) {
       make_fifo(work / "fifo");
       fs::create_directories(work / "site");
       fs::copy_file(sample / "dem_m2.raw", work / "site" / "dem_m2.raw");
       fs::copy_file(sample / "dem_m2.txt", work / "site" / "dem_m2.txt");
     },
     {"-q", "export", "site", "dem", "--like", "%/fifo", "%/out.tif"}, "%/fifo is not a regular file", false},

    // Headers that declare far more than the file holds or any machine has.
    {"HeaderOf2147483647Columns", [](const fs::path &work) { lying_tiff(work / "wide.tif", 2147483647, 40); },
     smooth_of("%/wide.tif"),
     "%/wide.tif has 40 lines x 2147483647 columns: smoothing it takes at least 236 GiB of memory, more than this "
     "machine has"},
    {"HeaderOf2147483647Lines", [](const fs::path &work) { lying_tiff(work / "tall.tif", 50, 2147483647); },
     smooth_of("%/tall.tif"),
     "%/tall.tif has 2147483647 lines x 50 columns: smoothing it takes at least 200 GiB of memory, more than this "
     "machine has"},

    // Rivers that GDAL reads only in part.
    {"GeoPackageWithABrokenGeometry", [](const fs::path &work) { broken_geopackage(work / "rivers.gpkg"); },
     {"-q", "smooth", "@/dem.tif", "%/out.tif", "-n", "5", "--rivers", "%/rivers.gpkg"},
     "cannot read the rivers %/rivers.gpkg: Unable to read geometry"},
    {"GeoPackageWithABrokenGeometryToMask", [](const fs::path &work) { broken_geopackage(work / "rivers.gpkg"); },
     {"-q", "mask", "@/dem.tif", "%/rivers.gpkg", "site", "river"},
     "cannot read the rivers %/rivers.gpkg: Unable to read geometry", false},
    {"ShapefileCutShort", [](const fs::path &work) { truncated_shapefile(work / "shp"); },
     {"-q", "smooth", "@/dem.tif", "%/out.tif", "-n", "5", "--rivers", "%/shp/rivers.shp"},
     "cannot read the rivers %/shp/rivers.shp: " + cut_short},
    {"ShapefileCutShortToMask", [](const fs::path &work) { truncated_shapefile(work / "shp"); },
     {"-q", "mask", "@/dem.tif", "%/shp/rivers.shp", "site", "river"},
     "cannot read the rivers %/shp/rivers.shp: " + cut_short, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, InputAttacks,
                         ::testing::Combine(::testing::ValuesIn(attacks), ::testing::Values(Program::geo, Program::mpi)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Program::mpi ? "_mpi" : "");
                         });

// A TIFF of INT_MAX lines in one uncompressed strip, which GDAL reads in
// strips of its own that fit the machine: the run plans its bands, makes
// its output and reads, and GDAL's failure to find the cells ends it in one
// line, with nothing left.
TEST_F(GeoTest, TheTallestRasterIsStreamedUntilItsCellsAreMissing) {
  const fs::path work = images / "work";
  fs::create_directories(work);
  lying_tiff(work / "tall.tif", 3, 2147483647, 1);
  const auto before = snapshot(work);
  const std::string tall = (work / "tall.tif").string();
  const Outcome ended = run_binary({{DORVELUNE_GEO, "-q", "smooth", tall, (work / "out.tif").string(), "-n", "2"},
                                    images, "", {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  const std::string bogus = "TIFFReadDirectory:Bogus \"StripByteCounts\" field, ignoring and calculating from imagelength";
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.err, "dorvelune-geo: warning: " + tall + ": " + bogus + "\ndorvelune-geo: warning: " + bogus +
                           "\ndorvelune-geo: cannot read " + tall + ": " + tall +
                           ", band 1: IReadBlock failed at X offset 0, Y offset 0: TIFFReadEncodedStrip() failed.\n");
  EXPECT_EQ(snapshot(work), before);
}

}  // namespace
