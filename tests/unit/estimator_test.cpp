/*
 * Checks the estimator from its parts up to its result: factorials, binomial coefficients, the
 * Bernstein weights built from them, then whole estimates on small planes. Weights are compared
 * for exact equality, so even a change in rounding shows. InterpolePointSpline is handed no plane:
 * it works on the shared one, so a Planes object has to be constructed first and stay alive during
 * the call. Its arguments are the column, then the line, then the degree.
 */
#include "estimator.h"

#include <gtest/gtest.h>

#include <vector>

#include "plane_fixture.h"
#include "rounding.h"

namespace {

TEST(Fact, SmallValuesAndNegatives) {
  EXPECT_EQ(Fact(0), 1.0L);
  EXPECT_EQ(Fact(1), 1.0L);
  EXPECT_EQ(Fact(5), 120.0L);
  EXPECT_EQ(Fact(-1), 0.0L);
  EXPECT_EQ(Fact(20), 2432902008176640000.0L);
}

TEST(Comb, EdgesAndTheLargestCoefficient) {
  EXPECT_EQ(Comb(0, 33), 1);
  EXPECT_EQ(Comb(33, 33), 1);
  EXPECT_EQ(Comb(16, 33), 1166803110);
  EXPECT_EQ(Comb(2, 4), 6);
  // Every coefficient up to 33 is exact despite the rounded factorials.
  for (int n = 1; n <= max_window_size; ++n) {
    // Pascal's row built in integers: c * (n - p) equals C(n, p + 1) * (p + 1), so the division
    // leaves no remainder. For n = 4 it runs 1, 4, 6, 4, 1.
    long long c = 1;
    for (int p = 0; p <= n; ++p) {
      EXPECT_EQ(Comb(p, n), c) << "C(" << n << ", " << p << ")";
      c = c * (n - p) / (p + 1);
    }
  }
}

struct WeightCase {
  int n;
  int k;  // relative position k / n
  // Needs n + 1 entries, one per control point; the test indexes it without a bounds check.
  std::vector<float> weights;
};

void PrintTo(const WeightCase &c, std::ostream *os) { *os << "n=" << c.n << " k=" << c.k; }

class Weights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(Weights, StoredAsFloats) {
  const WeightCase &c = GetParam();
  const double t = relative_position(c.k, 0, c.n);
  for (int i = 0; i <= c.n; ++i)
    EXPECT_EQ(bernstein_weight(Comb(i, c.n), i, c.n, t, complement(t)), c.weights[i]) << "i = " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Weights,
    ::testing::Values(WeightCase{2, 1, {0.25f, 0.5f, 0.25f}},
                      WeightCase{4, 2, {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f}},
                      WeightCase{4, 1, {81 / 256.0f, 108 / 256.0f, 54 / 256.0f, 12 / 256.0f, 1 / 256.0f}},
                      WeightCase{3, 1, {0.2962963f, 0.44444445f, 0.22222222f, 0.037037037f}},
                      WeightCase{5, 0, {1, 0, 0, 0, 0, 0}}, WeightCase{5, 5, {0, 0, 0, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<WeightCase> &info) {
      // Gives names such as n4_at_2; two cases with the same n and k would collide, and the names
      // must be unique within the suite.
      std::string name = "n";
      name += std::to_string(info.param.n);
      name += "_at_";
      name += std::to_string(info.param.k);
      return name;
    });

// One estimate on a small plane: the cell, the degree, the plane and what the
// pass stores.
struct EstimateCase {
  const char *name;
  int lines, columns;
  std::function<int(int, int)> value;
  int line, column, n;
  int stored;
};

void PrintTo(const EstimateCase &c, std::ostream *os) { *os << c.name; }

class Estimates : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(Estimates, TruncatedEstimate) {
  const EstimateCase &c = GetParam();
  Planes planes(c.lines, c.columns, c.value);
  EXPECT_EQ(truncate_estimate(InterpolePointSpline(c.column, c.line, c.n)), c.stored);
}

int one_to_nine(int i, int j) { return 3 * i + j + 1; }
std::function<int(int, int)> lone(int line, int column, int v) {
  return [=](int i, int j) { return i == line && j == column ? v : 0; };
}
std::function<int(int, int)> flat(int v) {
  return [=](int, int) { return v; };
}
// The values are captured by copy, so the returned function outlives the argument; columns past
// the list read as 0.
std::function<int(int, int)> first_line(std::vector<int> values) {
  return [=](int i, int j) { return i == 0 && j < int(values.size()) ? values[j] : 0; };
}

// Stored values are truncated, not rounded: 10, 20, 40 under weights 1/4, 1/2, 1/4 give 22.5,
// stored as 22. At degree 3 the cell sits at 1/3 of a window running from one cell before it to
// two after, with weights 8/27, 12/27, 6/27, 1/27: 27000 one column before gives 27000 * 12/27 *
// 8/27 = 3555.6, stored as 3555. Flat planes can yield 999 because weights rounded to float may
// sum to just under one.
INSTANTIATE_TEST_SUITE_P(
    Table, Estimates,
    ::testing::Values(
        EstimateCase{"kernel_one_to_nine", 3, 3, one_to_nine, 1, 1, 2, 5},
        EstimateCase{"kernel_lone_16", 3, 3, lone(1, 1, 16), 1, 1, 2, 4},
        EstimateCase{"kernel_lone_minus_10_truncates_toward_zero", 3, 3, lone(1, 1, -10), 1, 1, 2, -2},
        EstimateCase{"first_line_uses_only_the_first_window_line", 3, 5, first_line({10, 20, 40, 99, 99}), 0, 1, 2,
                     22},
        EstimateCase{"degree_4_at_column_1_weighs_a_quarter", 5, 5, first_line({0, 0, 0, 0, 256}), 0, 1, 4, 1},
        EstimateCase{"degree_4_at_column_1_first_weight", 5, 5, first_line({256}), 0, 1, 4, 81},
        EstimateCase{"last_column_takes_its_own_value", 3, 6, first_line({1, 2, 3, 4, 5, 77}), 0, 5, 2, 77},
        EstimateCase{"odd_degree_window_ends_two_after", 7, 7, lone(3, 5, 27000), 3, 3, 3, 444},
        EstimateCase{"odd_degree_window_starts_one_before", 7, 7, lone(3, 2, 27000), 3, 3, 3, 3555},
        EstimateCase{"odd_degree_window_excludes_two_before", 7, 7, lone(3, 1, 27000), 3, 3, 3, 0},
        EstimateCase{"odd_degree_window_excludes_three_after", 7, 7, lone(3, 6, 27000), 3, 3, 3, 0},
        EstimateCase{"degree_1_own_value", 4, 4, one_to_nine, 2, 1, 1, 8},
        EstimateCase{"degree_1_own_value_last_line", 4, 4, one_to_nine, 3, 3, 1, 13},
        EstimateCase{"flat_1000_degree_2", 9, 9, flat(1000), 4, 4, 2, 1000},
        EstimateCase{"flat_1000_degree_4", 9, 9, flat(1000), 4, 4, 4, 1000},
        EstimateCase{"flat_1000_degree_7_falls_just_short", 12, 12, flat(1000), 5, 5, 7, 999},
        EstimateCase{"flat_1000_degree_5_second_line_first_column", 8, 8, flat(1000), 1, 0, 5, 999},
        EstimateCase{"flat_beyond_float_precision_rounds", 5, 5, flat(16777217), 2, 2, 2, 16777216},
        EstimateCase{"top_of_the_range_does_not_wrap", 5, 5, flat(2147483647), 2, 2, 2, 2147483647}),
    [](const ::testing::TestParamInfo<EstimateCase> &info) { return std::string(info.param.name); });

// Corner cells are at relative position 0 or 1 on both axes: their own value.
TEST(Estimator, CornersKeepTheirValue) {
  // Both extremes are 2^24 in magnitude, where float still holds integers exactly, so the
  // untruncated estimate can be compared with the cell itself.
  const int values[] = {-16777216, -1, 0, 1234, 16777216};
  for (int v : values)
    for (int n : {2, 3, 6}) {
      // In this checkerboard the first corner holds 7 and the last, at n + 1, n + 2, has an odd
      // index sum and holds v, so an estimate taken from a direct neighbour would differ.
      Planes planes(n + 2, n + 3, [&](int i, int j) { return (i + j) % 2 ? v : 7; });
      const int last_line = n + 1;
      const int last_col = n + 2;
      for (auto [i, j] : {std::pair{0, 0}, {0, last_col}, {last_line, 0}, {last_line, last_col}})
        EXPECT_EQ(InterpolePointSpline(j, i, n), itab[i][j]) << "n=" << n << " cell " << i << "," << j;
    }
}

}  // namespace
