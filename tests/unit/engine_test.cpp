// The fast engine against the literal estimator, cell for cell: every window
// size, planes from the smallest the window fits up, every border, value
// ranges that take each of the engine's arithmetic paths, random masks, one
// thread and several, narrow and wide column tiles.
#include "smoother.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "literal_pass.h"
#include "plane_fixture.h"

namespace {

// What the masked smoothing pass stores when it calls the estimator cell by
// cell.
std::vector<int> literal_result(int n) {
  literal_pass(n, itab1);
  std::vector<int> result;
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) result.push_back(itab1[i][j]);
  return result;
}

// The engine on the whole plane as one band.
Unfit smooth_plane(int n, const SmootherOptions &setup, const ShareOptions &options) {
  return Smoother(n, nb_lig, nb_col, setup).smooth({itab, tab, mask_code, itab1, 0, nb_lig, 0}, options);
}

std::vector<int> engine_result(int n, const SmootherOptions &setup, const ShareOptions &options) {
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) itab1[i][j] = INT_MIN + 12345;  // every cell must be written
  EXPECT_EQ(smooth_plane(n, setup, options), Unfit::none);
  std::vector<int> result;
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) result.push_back(itab1[i][j]);
  return result;
}

// The first differing cell, for the failure message.
std::string first_difference(const std::vector<int> &expected, const std::vector<int> &actual) {
  std::ostringstream text;
  for (std::size_t k = 0; k < expected.size(); ++k)
    if (expected[k] != actual[k]) {
      text << "cell (" << k / nb_col << ", " << k % nb_col << "): the estimator gives " << expected[k]
           << ", the engine " << actual[k];
      break;
    }
  return text.str();
}

struct EngineRun {
  const char *name;
  SmootherOptions setup;
  ShareOptions options;
};

std::vector<EngineRun> engine_runs(EngineStats &stats) {
  ShareOptions one_thread;
  one_thread.shares = 1;
  one_thread.stats = &stats;
  SmootherOptions strips;
  strips.tile_columns = 37;
  ShareOptions three_shares;
  three_shares.shares = 3;
  three_shares.stats = &stats;
  SmootherOptions extended;
  extended.extended_only = true;
  ShareOptions two_shares;
  two_shares.shares = 2;
  return {{"one thread", {}, one_thread},
          {"three shares, strips of 37 columns", strips, three_shares},
          {"extended precision only", extended, two_shares}};
}

using Values = std::function<int(std::mt19937 &, int, int)>;

int uniform(std::mt19937 &random, long long low, long long high) {
  return static_cast<int>(std::uniform_int_distribution<long long>(low, high)(random));
}

// The 32-bit extremes and the neighbours of 2^24, beyond which the
// estimator's float copy of a cell rounds.
int special(std::mt19937 &random) {
  static const int values[] = {INT_MIN,  INT_MAX,   INT_MIN + 1, INT_MAX - 1, 16777216, 16777217,
                               16777219, -16777217, 0,           1,           -1};
  return values[random() % (sizeof values / sizeof values[0])];
}

struct ValueKind {
  const char *name;
  Values value;
};

const std::vector<ValueKind> &value_kinds() {
  static const std::vector<ValueKind> kinds = {
      {"0..3000", [](std::mt19937 &r, int, int) { return uniform(r, 0, 3000); }},
      {"0..65535", [](std::mt19937 &r, int, int) { return uniform(r, 0, 65535); }},
      {"int32", [](std::mt19937 &r, int, int) { return r() % 16 == 0 ? special(r) : uniform(r, INT_MIN, INT_MAX); }},
      // Flat ground with a little noise: estimates land on or next to an integer.
      {"flat plus noise",
       [](std::mt19937 &r, int i, int j) { return 1000 + ((i / 5 + j / 7) % 3 == 0 ? 0 : uniform(r, -2, 2)); }},
      // A plane: the Bezier surface reproduces it, so estimates are integers
      // up to the rounding of the weights.
      {"ramp", [](std::mt19937 &, int i, int j) { return 40000 + 7 * i - 3 * j; }},
      {"sparse", [](std::mt19937 &r, int, int) {
         if (r() % 12 != 0) return 0;
         return r() % 3 == 0 ? uniform(r, 1, 3) : (r() % 2 ? uniform(r, 0, 65535) : special(r));
       }},
  };
  return kinds;
}

class EngineAgainstEstimator : public ::testing::TestWithParam<int> {};

TEST_P(EngineAgainstEstimator, EveryCellOfEveryBorder) {
  const int n = GetParam();
  std::mt19937 random(static_cast<unsigned>(n));
  // The smallest plane, a wide one (the vector blocks of the unshifted
  // windows) and a tall one (the rolling buffer).
  const std::pair<int, int> shapes[] = {{n + 1, n + 1}, {n + 2, n + 40}, {n + 8, n + 2}};
  for (const auto &[lines, columns] : shapes)
    for (const ValueKind &kind : value_kinds()) {
      Planes planes(lines, columns, [&](int i, int j) { return kind.value(random, i, j); });
      mask_code = random() % 4 == 0 ? 256 : 1;  // 256 protects nothing
      for (int i = 0; i < lines; ++i)
        for (int j = 0; j < columns; ++j) tab[i][j] = random() % 10 == 0;
      const std::vector<int> expected = literal_result(n);
      EngineStats stats;
      for (const EngineRun &run : engine_runs(stats)) {
        const std::vector<int> actual = engine_result(n, run.setup, run.options);
        ASSERT_EQ(actual, expected) << "n = " << n << ", " << lines << " x " << columns << ", " << kind.name << ", "
                                    << run.name << ": " << first_difference(expected, actual);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, EngineAgainstEstimator, ::testing::Range(2, max_window_size + 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                           std::string name = "n";
                           name += std::to_string(info.param);
                           return name;
                         });

// The differential test must reach every path of the arithmetic it guards.
TEST(EngineAgainstEstimator, ReachesEveryArithmeticPath) {
  if (!vector_arithmetic_available()) GTEST_SKIP() << "no vector arithmetic in this build or on this processor";
  std::mt19937 random(33);
  EngineStats stats;
  for (int n : {8, 33})
    for (const ValueKind &kind : value_kinds()) {
      Planes planes(40, 80, [&](int i, int j) { return kind.value(random, i, j); });
      mask_code = 1;
      ShareOptions options;
      options.stats = &stats;
      smooth_plane(n, {}, options);
    }
  EXPECT_GT(stats.sums_single_rounding, 0);
  EXPECT_GT(stats.sums_checked, 0);
  EXPECT_GT(stats.sums_redone, 0);
  EXPECT_GT(stats.sums_exact, 0);
  EXPECT_GT(stats.estimates_proved, 0);
  EXPECT_GT(stats.estimates_checked, 0);
  EXPECT_GT(stats.estimates_redone, 0);
  EXPECT_GT(stats.estimates_exact, 0);
}

// Planes of zeros except the cells named, built so that the obvious fast
// formulations miss by one unit: a float FMA for the line sums (a single
// rounding), a double intermediate for them (round to double, then float),
// and the estimate accumulated in double. A line sum case adds a tiny term
// (a small value under a tiny weight) first and then a product that is a
// float midpoint, so that rounding first to 64 bits and then to 24 decides
// the tie differently; a third value, where there is one, brings the
// estimate next to an integer. An estimate case takes the values of one
// column greedily, largest weight first, to steer the sum next to the
// double midpoint just below an integer.
struct Cell {
  int line, column, value;
};

struct NamedInput {
  const char *name;
  int n, lines, columns;
  std::vector<Cell> cells;
  int line, column;  // the cell whose stored value is known
  int stored;
};

std::vector<Cell> first_column(const std::vector<int> &values) {
  std::vector<Cell> cells;
  for (int i = 0; i < static_cast<int>(values.size()); ++i) cells.push_back({i, 0, values[i]});
  return cells;
}

class NamedInputs : public ::testing::TestWithParam<NamedInput> {};

TEST_P(NamedInputs, EngineStoresTheEstimatorsValue) {
  const NamedInput &c = GetParam();
  Planes planes(c.lines, c.columns);
  for (const Cell &cell : c.cells) itab[cell.line][cell.column] = cell.value;
  mask_code = 1;
  const std::vector<int> expected = literal_result(c.n);
  ASSERT_EQ(expected[static_cast<std::size_t>(c.line) * c.columns + c.column], c.stored);
  EngineStats stats;
  for (const EngineRun &run : engine_runs(stats)) {
    const std::vector<int> actual = engine_result(c.n, run.setup, run.options);
    EXPECT_EQ(actual, expected) << run.name << ": " << first_difference(expected, actual);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamedInputs,
    ::testing::Values(
        NamedInput{"fma_misses_n23", 23, 24, 26, {{0, 2, 1}, {0, 19, 2560}, {1, 25, 2812}}, 1, 21, 112},
        NamedInput{"double_intermediate_misses_n8", 8, 9, 11, {{0, 2, 1}, {0, 9, 1543503872}}, 0, 9, 606127680},
        NamedInput{"double_estimate_misses_n16", 16, 17, 17,
                   first_column({1322, 0, 1, 1, 1, 4, 0, 1, 0, 14, 13, 25, 7, 33, 19, 2184, 0}), 1, 0, 471},
        NamedInput{"fma_misses_n33_small_values", 33, 35, 36, {{18, 28, 4275}, {25, 5, 3}, {25, 27, 1536}}, 26, 29, 24},
        NamedInput{"fma_misses_n31", 31, 32, 32, {{0, 7, 3}, {0, 27, 1610612736}}, 0, 26, 297007040},
        NamedInput{"fma_misses_n16", 16, 17, 19, {{0, 2, 3}, {0, 17, 100663296}}, 0, 16, 27165764},
        NamedInput{"fma_misses_n20", 20, 21, 21, {{0, 0, 2}, {0, 18, 201326592}}, 0, 19, 37985656},
        NamedInput{"double_intermediate_misses_n31_unshifted_column", 31, 33, 35,
                   {{18, 1, 1}, {18, 17, 1610612736}, {30, 31, 1614652061}}, 17, 16, 28746885},
        NamedInput{"double_intermediate_misses_n17_small_values", 17, 21, 23,
                   {{2, 5, 3}, {2, 19, 49152}, {3, 19, 55969}}, 5, 20, 2015},
        NamedInput{"double_intermediate_misses_n22_small_values", 22, 26, 23,
                   {{7, 13, 11137}, {18, 21, 63412}, {22, 2, 1}, {22, 15, 12288}}, 18, 19, 1584},
        NamedInput{"double_intermediate_misses_n12", 12, 13, 13, {{0, 1, 2}, {0, 11, 100663296}}, 0, 11, 38654228},
        NamedInput{"double_intermediate_misses_n11", 11, 12, 12, {{0, 0, 2}, {0, 9, 201326592}}, 0, 10, 38810060},
        NamedInput{"double_estimate_misses_n26", 26, 27, 27,
                   first_column({121, 28, 9, 3, 14, 22, 0, 0, 1, 4, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1601, 0, 0, 1}),
                   20, 0, 293},
        NamedInput{"double_estimate_misses_n14", 14, 15, 15,
                   first_column({94, 15, 7, 15, 0, 16, 1, 8, 13, 2, 0, 2, 1, 3000, 821}), 13, 0, 1436},
        NamedInput{"double_estimate_misses_n17_shifted_window", 17, 19, 19,
                   first_column({0, 75, 14, 56, 14, 18, 10, 3, 1, 14, 2, 2, 2, 0, 0, 0, 65535, 11995, 1}), 16, 0,
                   22110},
        NamedInput{"double_estimate_misses_n27_next_to_one", 27, 29, 29,
                   first_column({0, 2, 1, 1, 0, 1, 1, 0, 6, 1, 11, 1, 8, 17, 43, 4, 66, 62}), 1, 0, 1}),
    [](const ::testing::TestParamInfo<NamedInput> &info) { return std::string(info.param.name); });

}  // namespace
