// Whole runs of the real program: answers on standard input, a temporary
// images directory, and the exact console text and file bytes checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "literal_pass.h"
#include "plane_fixture.h"
#include "runner.h"
#include "transcript.h"

namespace {

// The tests write rasters and descriptive files into a temporary images directory, run the program
// there with scripted answers, and check its exit status, console streams and files. Expected
// cells come from expected_result, which runs the literal estimator inside the test process on
// global planes, while expected console text is assembled from the transcript pieces. The EndToEnd
// fixture holds the directory and the sample site, and the table-driven suites derive from it to
// run one body over many inputs. Within a test the order matters: the site first, then any change
// to it, then the run, then the checks.
constexpr int kLines = 5;
constexpr int kColumns = 6;

std::vector<int> sample_dem() {
  std::vector<int> v;
  for (int i = 0; i < kLines; ++i)
    for (int j = 0; j < kColumns; ++j) v.push_back(400 + 37 * i + 11 * j + (i * j) % 5 * 9);
  return v;
}

std::vector<int> sample_mask() {
  std::vector<int> v(kLines * kColumns, 0);
  v[8] = v[9] = v[15] = v[22] = 1;
  return v;
}

// The string is built from the int range, so each value is narrowed to one char: one byte per
// cell, with no separator or header.
std::string mask_bytes(const std::vector<int> &mask) { return std::string(mask.begin(), mask.end()); }

// The order of the six numbers is the file's format, one per line: descr(5, 6, 1, 0, 1, 30) gives
// 5, 6, 1, 0, 1 and 30. All the arguments are ints, so a swapped pair compiles silently.
std::string descr(int lines, int columns, int bytes, int min, int max, int pixel) {
  return std::to_string(lines) + "\n" + std::to_string(columns) + "\n" + std::to_string(bytes) + "\n" +
         std::to_string(min) + "\n" + std::to_string(max) + "\n" + std::to_string(pixel) + "\n";
}

// What the literal estimator makes of a plane: the reference for every run.
std::vector<int> expected_result(int lines, int columns, const std::vector<int> &dem, const std::vector<int> &mask,
                                 int n, int code) {
  // The estimator works on globals rather than arguments, so the DEM goes in through the callback
  // and the mask and its code are set before the pass. The planes object stays in scope until the
  // result has been copied out of itab1.
  Planes planes(lines, columns, [&](int i, int j) { return dem[i * columns + j]; });
  std::vector<int> out(dem);
  // A window below 2 means no smoothing, so the expected result is the DEM itself; the runs that
  // answer 0 for the window rely on this.
  if (n < 2) return out;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) tab[i][j] = static_cast<unsigned char>(mask[i * columns + j]);
  mask_code = code;
  literal_pass(n, itab1);
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) out[i * columns + j] = itab1[i][j];
  return out;
}

// The maximum comes first in the pair, and callers unpack it in that order. The list must not be
// empty, because the first value seeds both extremes.
std::pair<int, int> extremes(const std::vector<int> &values) {
  int max = values[0], min = values[0];
  for (int v : values) {
    max = std::max(max, v);
    min = std::min(min, v);
  }
  return {max, min};
}

// GoogleTest builds a new fixture object for each test and each table row, so files written by one
// do not reach another. The site is always named "s", which is why the scripted answers of these
// tests start with it. The string from base() ends in a slash, so file names are appended to it
// directly.
class EndToEnd : public ::testing::Test {
 protected:
  ImagesDir images;
  std::string path(const std::string &name) const { return images.file("s", name); }
  std::string base() const { return images.path() + "/s/"; }

  // A valid site "s": a 16-bit DEM "dem" and a mask "river", both described.
  void write_site(int type = 0) {
    // Type 0 selects the 16-bit raster with suffix _m2, any other value the 32-bit one with _m4.
    // The DEM is described with pixel size 25 and the mask with 30, so a result that shows 30 can
    // only have taken it from the mask.
    const std::string suffix = type == 0 ? "_m2" : "_m4";
    write_file(path("dem" + suffix + ".raw"), type == 0 ? cells16(sample_dem()) : cells32(sample_dem()));
    write_file(path("dem" + suffix + ".txt"), descr(kLines, kColumns, type == 0 ? 2 : 4, 0, 1000, 25));
    write_file(path("river.raw"), mask_bytes(sample_mask()));
    write_file(path("river.txt"), descr(kLines, kColumns, 1, 0, 1, 30));
  }

  // Maps each name in the site directory to its contents, so comparing two snapshots reveals
  // created, removed and altered files at once. The check for a regular file follows symbolic
  // links, so a link to a raster is recorded with the raster's bytes; anything that is not a
  // regular file counts as empty.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(base()))
      files[entry.path().filename().string()] = entry.is_regular_file() ? read_file(entry.path().string()) : "";
    return files;
  }
};

// The road of one run: the sample site smoothed with n = 3 into smooth_m4.
const char road_answers[] = "s\ndem\n0\nriver\nsmooth\n1\n3\n1\n";

// The last two arguments must agree with the last two answers in road_answers, window size 3 and
// mask code 1.
std::vector<int> road_result() { return expected_result(kLines, kColumns, sample_dem(), sample_mask(), 3, 1); }

// The pieces follow the order of the dialogue, with the type asked twice, once for the DEM and
// once for the result. The listing names the three rasters first and then their three descriptive
// files. The closing statistics are computed from the expected cells, not copied from the program.
std::string road_transcript(const std::string &b) {
  const auto [max, min] = extremes(road_result());
  return transcript::banner() + transcript::directory + transcript::dem + transcript::type +
         transcript::size_report(kLines, kColumns) + transcript::mask + transcript::result + transcript::type +
         transcript::listing({b + "dem_m2.raw", b + "river.raw", b + "smooth_m4.raw", b + "dem_m2.txt",
                              b + "river.txt", b + "smooth_m4.txt"}) +
         transcript::window + transcript::mask_code + transcript::smoothing(3, kLines, kColumns) +
         transcript::statistics(max, min);
}

TEST_F(EndToEnd, TheRoadOfOneRun) {
  write_site();
  const RunResult run = run_program(road_answers, images.path());
  const std::vector<int> expected = road_result();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // This is an exact comparison of the whole output, so any change to a prompt, a space or a
  // progress line fails here.
  EXPECT_EQ(run.out, road_transcript(base()));
  EXPECT_EQ(read_file(path("smooth_m4.raw")), cells32(expected));
  // The result carries the mask's pixel size and the fixed extremes.
  EXPECT_EQ(read_file(path("smooth_m4.txt")), descr(kLines, kColumns, 4, 0, 65500, 30));
  // The input raster must still hold its original cells after the run.
  EXPECT_EQ(read_file(path("dem_m2.raw")), cells16(sample_dem()));
}

// Standard output to a file gets every byte a pipe gets, progress lines
// included; to the null device the run is as complete, the result the same.
TEST_F(EndToEnd, StandardOutputToAFileOrTheNullDevice) {
  write_site();
  const std::string out_file = images.path() + "/stdout.txt";
  for (const std::string &destination : {out_file, std::string("/dev/null")}) {
    SCOPED_TRACE(destination);
    // Without this, the second run could pass on the raster left by the first. Removing a file
    // that does not exist yet is not an error, so the first round is unaffected.
    std::filesystem::remove(path("smooth_m4.raw"));
    const RunResult run = run_program_writing_to(road_answers, images.path(), destination);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(path("smooth_m4.raw")), cells32(road_result()));
    EXPECT_EQ(read_file(path("smooth_m4.txt")), descr(kLines, kColumns, 4, 0, 65500, 30));
  }
  // The file still holds the first round's output here, since the second round wrote to the null
  // device.
  EXPECT_EQ(read_file(out_file), road_transcript(base()));
}

// The fields in and out are 0 for 16-bit and 1 for 32-bit cells, and pick the files to write and
// to expect. The number typed in answers may differ from them: the rows also type 2, 7 and -1, all
// of which select 32-bit cells.
struct TypeCase {
  int in, out;
  const char *answers;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failure would show the struct's raw bytes.
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.in << " to " << c.out; }

class CellTypes : public EndToEnd, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CellTypes, EveryPairOfCellTypes) {
  const TypeCase &c = GetParam();
  write_site(c.in);
  const RunResult run = run_program(c.answers, images.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The rows all end in window size 2 and mask code 0, which these last arguments repeat; a row
  // with other values would need its own expectation.
  const std::vector<int> expected = expected_result(kLines, kColumns, sample_dem(), sample_mask(), 2, 0);
  const std::string result = read_file(path(c.out == 0 ? "out_m2.raw" : "out_m4.raw"));
  EXPECT_EQ(result, c.out == 0 ? cells16(expected) : cells32(expected));
  // The 30 cells take 60 bytes in a 16-bit raster and 120 in a 32-bit one.
  EXPECT_EQ(result.size(), std::size_t(kLines * kColumns * (c.out == 0 ? 2 : 4)));
  EXPECT_EQ(read_file(path(c.out == 0 ? "out_m2.txt" : "out_m4.txt")),
            descr(kLines, kColumns, c.out == 0 ? 2 : 4, 0, 65500, 30));
}

// Several answers on one line answer several prompts; empty lines are no answer.
INSTANTIATE_TEST_SUITE_P(Table, CellTypes,
                         ::testing::Values(TypeCase{0, 0, "s dem 0 river out 0 2 0\n"},
                                           TypeCase{0, 1, "s\n\n dem 0\n\nriver out\n1 2\n0\n"},
                                           TypeCase{1, 0, "s dem 1 river out 0 2 0"},
                                           TypeCase{1, 1, "s dem 7 river out -1 2 0\n"}),
                         [](const auto &info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the name uses the 0 or 1 of the fields and not the typed
                           // answer, which can be -1.
                           return "in" + std::to_string(info.param.in) + "_out" + std::to_string(info.param.out);
                         });

TEST_F(EndToEnd, MissingDescriptiveFilesAreAskedForAndCreated) {
  write_file(path("dem_m4.raw"), cells32(sample_dem()));
  write_file(path("river.raw"), mask_bytes(sample_mask()));
  // After type 1, the numbers 5 6 25 are the DEM's lines, columns and pixel size, and 5 6 90 are
  // the mask's. The final 0 0 0 asks for a 16-bit result, window size 0 and mask code 0, so the
  // cells pass through unsmoothed.
  const RunResult run = run_program("s dem 1 5 6 25 river 5 6 90 out 0 0 0\n", images.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string b = base();
  const std::string head = transcript::banner() + transcript::directory + transcript::dem + transcript::type +
                           transcript::dem_descr_asked(b + "dem_m4.txt") + transcript::size_report(kLines, kColumns) +
                           transcript::mask + transcript::mask_descr_asked(b + "river.txt") + transcript::result +
                           transcript::type;
  // Only the opening of the output is compared, up to the prompt for the result's type. If the
  // output is shorter, substr returns what there is and the comparison fails without throwing.
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_EQ(read_file(path("dem_m4.txt")), descr(kLines, kColumns, 4, 0, 65500, 25));
  EXPECT_EQ(read_file(path("river.txt")), descr(kLines, kColumns, 1, 0, 255, 90));
  // The result takes 90 from the typed mask answers, not the 25 typed for the DEM.
  EXPECT_EQ(read_file(path("out_m2.txt")), descr(kLines, kColumns, 2, 0, 65500, 90));
  EXPECT_EQ(read_file(path("out_m2.raw")), cells16(sample_dem()));
}

TEST_F(EndToEnd, DescriptiveFileOnOneLineWithCarriageReturnsAndALongerRaster) {
  write_site();
  write_file(path("dem_m2.txt"), "5 6 2 0 100 30\r\n");
  write_file(path("dem_m2.raw"), cells16(sample_dem()) + "bytes beyond the last line are ignored");
  // The numbers after the sixth must be ignored, as must the carriage returns.
  write_file(path("river.txt"), "5\r\n6\r\n1\r\n0\r\n1\r\n30\r\n7 8 9\r\n");
  const RunResult run = run_program("s dem 0 river out 1 2 1\n", images.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(path("out_m4.raw")),
            cells32(expected_result(kLines, kColumns, sample_dem(), sample_mask(), 2, 1)));
  // A descriptive file that could be read is left byte for byte as it was, not rewritten in the
  // program's own layout.
  EXPECT_EQ(read_file(path("dem_m2.txt")), "5 6 2 0 100 30\r\n");
}

// The bytes on disk: unsigned 16-bit and signed 32-bit little-endian cells,
// and a 16-bit result that clamps instead of wrapping.
TEST_F(EndToEnd, CellBytesAreReadAndWrittenExactly) {
  // Three of these cells lie outside 0..65535: -1, 70000 and 65536. Wrapping to 16 bits would turn
  // them into 65535, 4464 and 0, while clamping gives 0, 65535 and 65535, so the two behaviours
  // cannot be confused.
  const std::vector<int> dem32 = {-1, 10000, 70000, 65536, 0, 5};
  write_file(path("big_m4.raw"), cells32(dem32));
  write_file(path("big_m4.txt"), descr(2, 3, 4, 0, 0, 1));
  // The first two cells are spelled as bytes so that the test does not depend on cells16 for byte
  // order: FF FF is 65535 and 10 27 is 0x2710, or 10000. With four more cells the raster has the
  // 12 bytes that 2 x 3 cells need.
  write_file(path("dem_m2.raw"), std::string("\xFF\xFF\x10\x27", 4) + cells16({1, 2, 3, 4}));
  write_file(path("dem_m2.txt"), descr(2, 3, 2, 0, 0, 1));
  write_file(path("m.raw"), std::string(6, '\0'));
  write_file(path("m.txt"), descr(2, 3, 1, 0, 1, 1));

  // Window size 0 switches smoothing off, so any difference in the cells must come from reading or
  // writing them.
  const RunResult same = run_program("s big 1 m same 1 0 0", images.path());
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(read_file(path("same_m4.raw")), cells32(dem32));
  // The explicit length 8 is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(read_file(path("same_m4.raw")).substr(0, 8), std::string("\xFF\xFF\xFF\xFF\x10\x27\x00\x00", 8));

  const RunResult narrow = run_program("s big 1 m narrow 0 0 0", images.path());
  EXPECT_EQ(narrow.status, 0);
  EXPECT_EQ(read_file(path("narrow_m2.raw")), cells16({0, 10000, 65535, 65535, 0, 5}));
  // The statistics describe the cells before clamping: 70000 - (-1) = 70001.
  EXPECT_NE(narrow.out.find("max_al = 70000 min_al = -1 \n fidif = 70001.000000 "), std::string::npos);
  // Clamping is reported on standard error but is not a failure, so the status above stays 0.
  EXPECT_EQ(narrow.err,
            "dorvelune: 3 cells of the result lie outside 0..65535 and were clamped to fit the 16-bit raster " +
                path("narrow_m2.raw") + "\n");

  const RunResult wide = run_program("s dem 0 m wide 1 0 0", images.path());
  EXPECT_EQ(wide.status, 0);
  // The 16-bit cell FF FF must widen to 65535; read as signed it would appear as -1.
  EXPECT_EQ(decode32(read_file(path("wide_m4.raw"))), (std::vector<int>{65535, 10000, 1, 2, 3, 4}));
}

TEST_F(EndToEnd, NamesOfAnyLength) {
  const std::string dir(200, 'd');
  // With its suffix the name reaches 247 characters, and the result's 248, just under the usual
  // Linux limit of 255 for one path component. Together with the 200-character directory the path
  // passes 440 characters, which would overrun a small fixed buffer.
  const std::string name(240, 'e');
  write_file(images.file(dir, name + "_m2.raw"), cells16(sample_dem()));
  write_file(images.file(dir, name + "_m2.txt"), descr(kLines, kColumns, 2, 0, 0, 1));
  write_file(images.file(dir, "river.raw"), mask_bytes(sample_mask()));
  write_file(images.file(dir, "river.txt"), descr(kLines, kColumns, 1, 0, 1, 1));
  const RunResult run = run_program(dir + " " + name + " 0 river " + name + "x 1 2 1\n", images.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n nomim3 " + images.path() + "/" + dir + "/" + name + "x_m4.raw "), std::string::npos);
  EXPECT_EQ(read_file(images.file(dir, name + "x_m4.raw")).size(), std::size_t(kLines * kColumns * 4));
}

// The three early stops of the dialogue: one message, one pause, status 1,
// and no result file created or emptied.
TEST_F(EndToEnd, EarlyStopsLeaveTheResultUntouched) {
  write_site();
  // The old contents act as a marker: opening the result for writing too early would empty the
  // file and fail the check at the end.
  write_file(path("out_m4.raw"), "previous result");
  const std::string b = base();
  const std::string opening = transcript::banner() + transcript::directory + transcript::dem + transcript::type;

  RunResult run = run_program("s nodem 0 river out 1 2 1\n", images.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, opening + transcript::unknown(b + "nodem_m2.raw"));

  run = run_program("s dem 0 nomask out 1 2 1\n", images.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, opening + transcript::size_report(kLines, kColumns) + transcript::mask +
                         transcript::unknown(b + "nomask.raw"));

  // One size has a line too many and the other a column too few, so each dimension is compared on
  // its own, in both directions.
  for (const std::string &other : {descr(kLines + 1, kColumns, 1, 0, 1, 30), descr(kLines, kColumns - 1, 1, 0, 1, 30)}) {
    write_file(path("river.txt"), other);
    run = run_program("s dem 0 river out 1 2 1\n", images.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, opening + transcript::size_report(kLines, kColumns) + transcript::mask +
                           transcript::size_differs);
  }
  EXPECT_EQ(read_file(path("out_m4.raw")), "previous result");
  EXPECT_FALSE(exists(path("out_m4.txt")));
  EXPECT_EQ(run.err, "");
}

// A typed mask size that differs ends the run after the mask's descriptive
// file has been created with the typed numbers.
TEST_F(EndToEnd, TypedMaskSizeThatDiffersStillCreatesItsDescriptiveFile) {
  write_site();
  std::filesystem::remove(path("river.txt"));
  // The answers 4 6 10 describe a mask of 4 lines against a DEM of 5. The names and numbers after
  // them are never needed, because the run stops at the size check.
  const RunResult run = run_program("s dem 0 river 4 6 10 out 1 2 1\n", images.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(path("river.txt")), descr(4, 6, 1, 0, 255, 10));
  EXPECT_FALSE(exists(path("out_m4.raw")));
}

// One row of the refusal table. An empty setup leaves the sample site as it is, and name becomes
// part of the test's name, so it must be unique and free of spaces and hyphens.
struct Refusal {
  const char *name;
  std::function<void(const std::string &site)> setup;  // given the site directory
  std::string answers;
  std::string message;  // the start of standard error
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class RefusalTest : public EndToEnd, public ::testing::WithParamInterface<Refusal> {};

// Every refusal: status 1, its message on standard error, no result file of
// its own left behind, and the inputs exactly as they were.
TEST_P(RefusalTest, EndsWithStatusOneAndTouchesNothing) {
  const Refusal &c = GetParam();
  write_site();
  if (c.setup) c.setup(base());
  // The snapshot is taken after setup, so the links and damaged files that setup made count as
  // inputs that must survive.
  const auto before = snapshot();
  const RunResult run = run_program(c.answers, images.path());
  EXPECT_EQ(run.status, 1);
  // Only the start is compared, because some rows leave out the rest of the message, such as
  // paths; the whole text is printed on failure.
  EXPECT_EQ(run.err.substr(0, c.message.size()), c.message) << run.err;
  auto after = snapshot();
  EXPECT_EQ(after, before);
}

// On an unchanged sample site these answers lead to a finished run, so in the rows that use them
// the refusal comes from what setup did.
const std::string ok_answers = "s dem 0 river out 1 2 1\n";

// The two window limits are separate: 34 exceeds the fixed maximum of 33 whatever the DEM, while 5
// is within it but needs 6 lines, one more than the window, and the sample DEM has 5. The rasters
// cut by one byte probe the exact size check, since a longer raster is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    ::testing::Values(
        Refusal{"result_is_the_input_dem", nullptr, "s dem 0 river dem 0 2 1\n", "dorvelune: the result file "},
        Refusal{"result_is_the_mask_through_a_link",
                [](const std::string &site) {
                  // The relative target is resolved from the link's own directory, so the link
                  // leads to the site's mask. The names differ, so comparing paths as text would
                  // not notice that result and input are one file.
                  std::filesystem::create_symlink("river.raw", std::filesystem::path(site) / "out_m4.raw");
                },
                ok_answers, "dorvelune: the result file "},
        Refusal{"result_descriptive_file_is_the_dem_s",
                [](const std::string &site) {
                  // A hard link has no target path to resolve; only the file's identity shows that
                  // both names are the same file.
                  std::filesystem::create_hard_link(std::filesystem::path(site) / "dem_m2.txt",
                                                    std::filesystem::path(site) / "out_m4.txt");
                },
                ok_answers, "dorvelune: the result file "},
        Refusal{"window_size_above_33", nullptr, "s dem 0 river out 1 34 1\n",
                "dorvelune: window size 34 is too large: the smoothing serves window sizes 2 to 33\n"
                "dorvelune: the result files "},
        Refusal{"window_larger_than_the_plane", nullptr, "s dem 0 river out 1 5 1\n",
                "dorvelune: window size 5 needs at least 6 lines and 6 columns, but the DEM has 5 lines and 6 "
                "columns\n"},
        Refusal{"window_size_beyond_32_bits", nullptr, "s dem 0 river out 1 99999999999 1\n",
                "dorvelune: the window size answer does not fit in 32 bits"},
        Refusal{"descriptive_file_without_six_integers",
                [](const std::string &site) { write_file(site + "dem_m2.txt", "5 6 2\n"); }, ok_answers,
                "dorvelune: "},
        Refusal{"descriptive_file_with_negative_lines",
                [](const std::string &site) { write_file(site + "river.txt", "-5 6 1 0 1 30\n"); }, ok_answers,
                "dorvelune: "},
        Refusal{"dem_raster_one_byte_short",
                [](const std::string &site) { write_file(site + "dem_m2.raw", cells16(sample_dem()).substr(1)); },
                ok_answers, "dorvelune: "},
        Refusal{"mask_raster_one_byte_short",
                [](const std::string &site) { write_file(site + "river.raw", std::string(kLines * kColumns - 1, 0)); },
                ok_answers, "dorvelune: "},
        Refusal{"end_of_input_at_a_name", nullptr, "s dem 0", "dorvelune: no mask name was given: the input ended\n"},
        Refusal{"directory_leading_out", nullptr, "../s dem 0 river out 1 2 1\n",
                "dorvelune: the directory name \"../s\" leads out of the images directory\n"},
        Refusal{"name_leading_out", nullptr, "s dem 0 river ../../out 1 2 1\n",
                "dorvelune: the result name \"../../out\" leads out of the images directory\n"},
        Refusal{"result_in_a_directory_that_does_not_exist", nullptr, "s dem 0 river nowhere/out 1 2 1\n",
                "dorvelune: cannot create the result raster "}),
    [](const auto &info) { return std::string(info.param.name); });

// The result linked to /dev/full is removed as a result of this run; the
// snapshot above would miss that, so the link is checked on its own here.
TEST_F(EndToEnd, FailedWriteTakesBackTheResultFiles) {
  write_site();
  // On Linux /dev/full can be opened for writing but fails each write with a no-space error, so
  // the run gets past creating the result and fails while filling it.
  std::filesystem::create_symlink("/dev/full", path("full_m4.raw"));
  const RunResult run = run_program("s dem 0 river full 1 2 1\n", images.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(exists(path("full_m4.raw")));
  EXPECT_FALSE(exists(path("full_m4.txt")));
}

// The fields what and reason are spliced into the expected message, as in "the lines for ... could
// not be read (not a number); nothing was created".
struct TypedAnswer {
  const char *name;
  std::string answers;
  std::string what;
  std::string reason;
};

void PrintTo(const TypedAnswer &c, std::ostream *os) { *os << c.name; }

class UnreadableTypedSizes : public EndToEnd, public ::testing::WithParamInterface<TypedAnswer> {};

// Lines, columns and pixel size typed for a missing descriptive file must be
// numbers; nothing is created otherwise.
TEST_P(UnreadableTypedSizes, RefusedBeforeTheDescriptiveFileIsCreated) {
  const TypedAnswer &c = GetParam();
  write_site();
  // The sizes are asked for only when the descriptive file is missing, so the removal is what
  // brings the typed answers into play.
  std::filesystem::remove(path("dem_m2.txt"));
  const RunResult run = run_program(c.answers, images.path());
  EXPECT_EQ(run.status, 1);
  // Unlike the refusal table, this compares all of standard error, so a second message would fail
  // the test too.
  EXPECT_EQ(run.err, "dorvelune: the " + c.what + " for " + path("dem_m2.txt") + " " + c.reason +
                         "; nothing was created\n");
  EXPECT_FALSE(exists(path("dem_m2.txt")));
}

// The position of the bad answer decides which quantity is named: in "s dem 0 5" the 5 answers for
// the lines, and the input ends at the columns. 4294967296 is 2^32, one more than the largest
// unsigned 32-bit number. The value -6 is a readable number and is refused for its sign, hence the
// different reason.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableTypedSizes,
    ::testing::Values(
        TypedAnswer{"lines_not_a_number", "s dem 0 many 6 25 river out 1 2 1\n", "lines", "could not be read (not a number)"},
        TypedAnswer{"columns_at_end_of_input", "s dem 0 5", "columns", "could not be read (the input ended)"},
        TypedAnswer{"pixel_size_not_a_number", "s dem 0 5 6 big river\n", "pixel size", "could not be read (not a number)"},
        TypedAnswer{"pixel_size_beyond_32_bits", "s dem 0 5 6 4294967296 river\n", "pixel size", "could not be read (beyond 32 bits)"},
        TypedAnswer{"negative_columns", "s dem 0 5 -6 25 river\n", "columns", "cannot be negative (-6)"}),
    [](const auto &info) { return std::string(info.param.name); });

// Planes that cannot fit in memory are refused with the size asked for. The
// rasters are sparse files, so the test needs no real disk space.
TEST_F(EndToEnd, PlanesBeyondTheMachinesMemoryAreRefused) {
  write_site(1);
  // The product is 100000000000 cells, far beyond a 32-bit int, so the arithmetic below must be
  // done in long long.
  const long long lines = 100000, columns = 1000000;
  // Both rasters are extended to their full described size, 4 bytes per DEM cell and 1 per mask
  // cell. Left short, they could be refused for their length before memory is ever asked for.
  if (truncate(path("dem_m4.raw").c_str(), lines * columns * 4) != 0 ||
      truncate(path("river.raw").c_str(), lines * columns) != 0)
    GTEST_SKIP() << "this file system cannot hold the sparse rasters";
  write_file(path("dem_m4.txt"), descr(100000, 1000000, 4, 0, 0, 1));
  write_file(path("river.txt"), descr(100000, 1000000, 1, 0, 1, 1));
  const RunResult run = run_program("s dem 1 river out 1 2 1\n", images.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "dorvelune: not enough memory for the mask plane: 100000 lines x 1000000 columns of 1 bytes need "
            "100410404096 bytes\n");
  EXPECT_FALSE(exists(path("out_m4.raw")));
}

// A reader that goes away early costs the dialogue's text, never the result.
TEST_F(EndToEnd, OutputReaderThatLeavesDoesNotCostTheResult) {
  write_site();
  const RunResult run = run_program("s dem 0 river out 1 2 1\n", images.path(), true);
  // A write to a pipe without a reader raises SIGPIPE, which by default kills the process; signal
  // 0 together with status 0 shows that the run ended normally.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(path("out_m4.raw")),
            cells32(expected_result(kLines, kColumns, sample_dem(), sample_mask(), 2, 1)));
}

// The sample site, smoothed with the streams protected, against the literal
// estimator on every cell, with standard output to a pipe, to a file and to
// the null device: the progress text (many blocks of it) reaches the pipe
// and the file byte for byte, and the result is the same in all three.
TEST_F(EndToEnd, SampleSiteMatchesTheLiteralEstimator) {
  const std::string data = DORVELUNE_SOURCE_DIR "/tests/data/jacksboro/";
  // The files are copied into the temporary directory, so the run writes its result there and the
  // source tree is only read.
  for (const char *name : {"dem_m2.raw", "dem_m2.txt", "river.raw", "river.txt"})
    write_file(images.file("jacksboro", name), read_file(data + name));
  const std::vector<int> dem = decode16(read_file(data + "dem_m2.raw"));
  const std::string raw = read_file(data + "river.raw");
  // The chars may widen to negative ints here; expected_result casts them back to bytes.
  const std::vector<int> river(raw.begin(), raw.end());
  const std::vector<int> expected = expected_result(344, 403, dem, river, 5, 1);
  const std::string progress = transcript::smoothing(5, 344, 403);
  const std::string answers = "jacksboro dem 0 river smooth 0 5 1\n";
  const std::string out_file = images.path() + "/stdout.txt";
  std::string to_pipe;
  // The pipe must come first: its output is kept in to_pipe and is the reference for the file in
  // the next round.
  for (const std::string &destination : {std::string("a pipe"), out_file, std::string("/dev/null")}) {
    SCOPED_TRACE(destination);
    std::filesystem::remove(images.file("jacksboro", "smooth_m2.raw"));
    RunResult run;
    if (destination == "a pipe") {
      run = run_program(answers, images.path());
      to_pipe = run.out;
      EXPECT_NE(to_pipe.find(progress), std::string::npos);
    } else {
      run = run_program_writing_to(answers, images.path(), destination);
      if (destination == out_file) {
        EXPECT_EQ(read_file(out_file), to_pipe);
      }
    }
    ASSERT_EQ(run.status, 0) << run.err;
    // The result is a 16-bit raster but expected is not clamped, so the comparison relies on the
    // estimator's values staying within 0..65535 for this site.
    EXPECT_EQ(decode16(read_file(images.file("jacksboro", "smooth_m2.raw"))), expected);
    EXPECT_EQ(read_file(images.file("jacksboro", "smooth_m2.txt")), descr(344, 403, 2, 0, 65500, 90));
  }
}

}  // namespace
