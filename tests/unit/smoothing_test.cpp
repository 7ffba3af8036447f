/*
 * Runs treatment() on small planes and checks the smoothed plane, the printed text and the
 * refusals. Input and output pass through globals: a Planes object comes first, then the tests
 * fill tab and set maille and mask_code as they need, and only then call treatment(), which reads
 * the DEM from itab and writes itab1. Expected cells come from hand-worked weights or from
 * InterpolePointSpline with truncate_estimate, evaluated after the run on the same itab.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "estimator.h"
#include "plane_fixture.h"
#include "rounding.h"

namespace {

// Uneven heights between 300 and 588, the same on every run: terrain(1, 1) is 300 + 128 + 13 =
// 441.
int terrain(int i, int j) { return 300 + (i * 37 + j * 91) % 211 + ((i * j) % 7) * 13; }

// Returns what treatment() printed. The flush moves text still held in the stdio buffer into the
// capture before it is read.
std::string run_treatment() {
  ::testing::internal::CaptureStdout();
  treatment();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// A plane of many lines is copied in several shares.
TEST(Treatment, SmallWindowSizesCopyThePlaneAndPrintNothing) {
  for (auto [lines, columns] : {std::pair{6, 7}, {300, 5}})
    for (int size : {1, 0, -1, -2147483647 - 1}) {
      Planes planes(lines, columns, terrain);
      maille = size;
      mask_code = 99;
      EXPECT_EQ(run_treatment(), "") << "window size " << size;
      for (int i = 0; i < nb_lig; ++i)
        for (int j = 0; j < nb_col; ++j) ASSERT_EQ(itab1[i][j], itab[i][j]) << lines << " lines, window size " << size;
    }
}

// A protected cell keeps its value, and its value still enters the windows
// of its neighbours.
TEST(Treatment, ProtectedCellsKeepTheirValueAndFeedTheirNeighbours) {
  // With n = 2 the weights along each axis are 1/4, 1/2, 1/4. The lone 1600 would shrink to 1600 *
  // 4 / 16 = 400 at its own cell if the mask did not protect it.
  Planes planes(5, 5, [](int i, int j) { return i == 2 && j == 2 ? 1600 : 0; });
  tab[2][2] = 1;
  maille = 2;
  mask_code = 1;
  run_treatment();
  EXPECT_EQ(itab1[2][2], 1600);
  EXPECT_EQ(itab1[2][1], 200);  // 1600 * 2 / 16
  EXPECT_EQ(itab1[1][1], 100);  // 1600 * 1 / 16
  // The result goes to itab1 alone; the source plane still holds its 0 here.
  EXPECT_EQ(itab[2][1], 0);
}

TEST(Treatment, MaskCodesOutsideTheByteRangeProtectNothing) {
  for (int code : {256, -1}) {
    Planes planes(6, 6, terrain);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) tab[i][j] = static_cast<unsigned char>((i + j) % 256);
    // Narrowed to a byte, -1 would become 255 and protect this cell; compared as an int it matches
    // no mask value.
    tab[0][0] = 255;
    maille = 3;
    mask_code = code;
    run_treatment();
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        ASSERT_EQ(itab1[i][j], truncate_estimate(InterpolePointSpline(j, i, 3))) << code;
  }
}

// Every estimate comes from the unsmoothed plane: visiting the cells in any
// other order gives the same result.
TEST(Treatment, VisitingOrderDoesNotMatter) {
  // The fixed seed gives the same heights and mask on each run.
  std::mt19937 random(7);
  Planes planes(9, 11, [&](int, int) { return int(random() % 3000); });
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 11; ++j) tab[i][j] = random() % 4 == 0;
  maille = 4;
  mask_code = 1;
  run_treatment();
  for (int i = 8; i >= 0; --i)
    for (int j = 10; j >= 0; --j) {
      // InterpolePointSpline takes the column before the line. It reads itab after the run, so
      // this also relies on treatment() leaving itab unchanged.
      const int expected = tab[i][j] == 1 ? itab[i][j] : truncate_estimate(InterpolePointSpline(j, i, 4));
      ASSERT_EQ(itab1[i][j], expected);
    }
}

// Protected cells are counted in the progress text like the others: 9 cells, 9 lines of text.
TEST(Treatment, TitleAndOneProgressLinePerCellEvenWhenAllAreProtected) {
  Planes planes(3, 3, terrain);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) tab[i][j] = 5;
  maille = 2;
  mask_code = 5;
  std::string expected = "\n\n Suavizacion de tamano 2 \n\n\n";
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      expected += "\tlinea " + std::to_string(i) + "     columna " + std::to_string(j) + "         \r     ";
  EXPECT_EQ(run_treatment(), expected);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(itab1[i][j], itab[i][j]);
}

TEST(Treatment, ProgressCountsFromOneToTheLastLineAndColumn) {
  Planes planes(100, 200, terrain);
  maille = 2;
  mask_code = 0;
  const std::string text = run_treatment();
  // The first progress line must start right where the title ends, with nothing between them.
  EXPECT_EQ(text.find("\tlinea 1     columna 1         \r     "), std::string("\n\n Suavizacion de tamano 2 \n\n\n").size());
  const std::string last = "\tlinea 100     columna 200         \r     ";
  EXPECT_EQ(text.rfind(last), text.size() - last.size());
}

// The message is a regular expression searched for in what the ending process writes to stderr, so
// a part of the full text is enough.
struct RefusedCase {
  int lines, columns, size;
  const char *message;
};

// Lets GoogleTest show a failing case as "5x20 n=5" instead of its raw bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.lines << "x" << c.columns << " n=" << c.size; }

class RefusedWindow : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedWindow, EndsTheRunBeforeAnyCellIsSmoothed) {
  const RefusedCase &c = GetParam();
  Planes planes(c.lines, c.columns, terrain);
  maille = c.size;
  // The call runs in a child process that must exit with code 1, so the test program itself goes
  // on to the next case.
  EXPECT_EXIT(treatment(), ::testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedWindow,
    ::testing::Values(RefusedCase{40, 40, 34, "dorvelune: window size 34 is too large"},
                      RefusedCase{5, 20, 5, "window size 5 needs at least 6 lines and 6 columns, but the DEM has 5 lines"},
                      RefusedCase{20, 3, 3, "the DEM has 20 lines and 3 columns"},
                      RefusedCase{0, 0, 2, "window size 2 needs"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) {
      const RefusedCase &c = info.param;
      // Test names must be unique and hold only letters, digits and underscores, hence 5x20_n5; a
      // negative size would put a minus sign in the name.
      return std::to_string(c.lines) + "x" + std::to_string(c.columns) + "_n" + std::to_string(c.size);
    });

}  // namespace
