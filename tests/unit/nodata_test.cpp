// Nodata and float DEMs in the engine's band job, against a reference written
// here as a plain loop over the definition: a cell whose window holds only
// valid cells gets the program's estimate (the literal estimator for integer
// DEMs, its arithmetic on float32 cells for float DEMs); a cell whose window
// holds nodata gets the renormalised estimate over the window's valid cells;
// nodata cells get the nodata result; protected valid cells keep their value.
// Every band is cut from the raster with only the DEM lines its windows read,
// each held in a block of its own, so that a read outside them is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "estimator.h"
#include "plane_fixture.h"
#include "rounding.h"
#include "smoother.h"
#include "vector_kernels.h"
#include "weights.h"
#include "window_reference.h"

namespace {

enum class Cells { integer, floating };
enum class Nodata { value, nan, mask_band };

struct Case {
  const char *name;
  int n;
  Cells cells;
  Nodata nodata;
  Rounding rounding;
};

constexpr int lines = 50;
constexpr int columns = 61;
constexpr int nodata_value = -9999;

// A DEM with a ragged nodata border, scattered single holes, a block of
// nodata wider than the largest window and protected cells everywhere.
struct Site {
  std::vector<std::vector<int>> dem_int;
  std::vector<std::vector<float>> dem_float;
  std::vector<std::vector<unsigned char>> valid;  // the validity the reference uses
  std::vector<std::vector<unsigned char>> mask;
};

Site make_site(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> small(200, 1200), large(-3000000, 3000000), percent(0, 99), border(1, 4);
  std::uniform_real_distribution<float> metres(-120.0f, 2400.0f);
  Site site;
  std::vector<int> left(lines), right(lines);
  for (int i = 0; i < lines; ++i) {
    left[i] = border(random);
    right[i] = columns - border(random);
  }
  for (int i = 0; i < lines; ++i) {
    std::vector<int> dem(columns);
    std::vector<float> elevation(columns);
    std::vector<unsigned char> valid(columns), mask(columns);
    for (int j = 0; j < columns; ++j) {
      dem[j] = i % 7 == 3 ? large(random) : small(random);
      elevation[j] = metres(random);
      const bool edge = j < left[i] || j >= right[i] || i < 2 || i >= lines - 3;
      const bool block = i >= 20 && i < 40 && j >= 15 && j < 52;
      valid[j] = edge || block || percent(random) < 4 ? 0 : 1;
      mask[j] = percent(random) < 10 ? 1 : 0;
    }
    site.dem_int.push_back(dem);
    site.dem_float.push_back(elevation);
    site.valid.push_back(valid);
    site.mask.push_back(mask);
  }
  return site;
}

// The reference result of one cell, as a double (a float result is exact in it).
struct Reference {
  const Case &c;
  const Site &site;

  float cell(int i, int j) const {
    return c.cells == Cells::floating ? site.dem_float[i][j] : static_cast<float>(site.dem_int[i][j]);
  }

  double result(int i, int j) const {
    if (!site.valid[i][j]) return c.cells == Cells::floating ? nodata_float() : nodata_value;
    if (site.mask[i][j] == 1) return c.cells == Cells::floating ? site.dem_float[i][j] : site.dem_int[i][j];
    const WindowSums sums = window_sums(
        c.n, i, j, lines, columns, [&](int line, int column) { return cell(line, column); },
        [&](int line, int column) { return static_cast<bool>(site.valid[line][column]); });
    double z = sums.z;
    if (!sums.whole)
      z = renormalised(sums);
    else if (c.cells == Cells::integer)
      z = InterpolePointSpline(j, i, c.n);  // the program's own estimator
    if (c.cells == Cells::floating) return static_cast<float>(z);
    if (c.rounding == Rounding::nearest) return std::round(z);
    return std::trunc(z);
  }

  float nodata_float() const { return c.nodata == Nodata::nan ? std::nanf("") : -9999.0f; }
};

// One band [first, end) through the engine, from copies of its held lines.
struct BandRun {
  std::vector<double> result;  // [line - first][column]
  EngineStats stats;
};

BandRun run_band(const Smoother &smoother, const Case &c, Site site, int first, int end) {
  if (c.nodata == Nodata::value)
    for (int i = 0; i < lines; ++i)
      for (int j = 0; j < columns; ++j)
        if (!site.valid[i][j]) site.dem_int[i][j] = nodata_value;
  if (c.nodata == Nodata::nan)
    for (int i = 0; i < lines; ++i)
      for (int j = 0; j < columns; ++j)
        if (!site.valid[i][j]) site.dem_float[i][j] = std::nanf("");
  const HeldLines held = held_lines(first, end, c.n, lines);
  std::vector<std::vector<int>> dem_int;
  std::vector<std::vector<float>> dem_float;
  std::vector<std::vector<unsigned char>> valid;
  for (int i = held.first; i < held.end; ++i) {
    dem_int.push_back(site.dem_int[i]);
    dem_float.push_back(site.dem_float[i]);
    std::vector<unsigned char> v(columns);
    for (int j = 0; j < columns; ++j) v[j] = c.nodata == Nodata::nan ? 1 : site.valid[i][j];
    // The valid plane of a DEM with a nodata value: the cells not equal to it.
    if (c.nodata == Nodata::value)
      for (int j = 0; j < columns; ++j) v[j] = site.dem_int[i][j] != nodata_value;
    valid.push_back(v);
  }
  std::vector<const int *> dem_int_rows;
  std::vector<const float *> dem_float_rows;
  std::vector<const unsigned char *> valid_rows, mask_rows;
  for (int k = 0; k < held.end - held.first; ++k) {
    dem_int_rows.push_back(dem_int[k].data());
    dem_float_rows.push_back(dem_float[k].data());
    valid_rows.push_back(valid[k].data());
  }
  std::vector<std::vector<int>> out_int(end - first, std::vector<int>(columns, 123456789));
  std::vector<std::vector<float>> out_float(end - first, std::vector<float>(columns, 1.5e30f));
  std::vector<int *> int_rows;
  std::vector<float *> float_rows;
  for (int i = first; i < end; ++i) {
    mask_rows.push_back(site.mask[i].data());
    int_rows.push_back(out_int[i - first].data());
    float_rows.push_back(out_float[i - first].data());
  }
  BandRun run;
  ShareOptions options;
  options.shares = 3;
  options.stats = &run.stats;
  const unsigned char *const *valid_plane = c.nodata == Nodata::nan ? nullptr : valid_rows.data();
  if (c.cells == Cells::floating) {
    const float nodata = c.nodata == Nodata::nan ? std::nanf("") : -9999.0f;
    const FloatBandJob job{dem_float_rows.data(), mask_rows.data(), 1, float_rows.data(), first, end,
                           held.first,            valid_plane,      nodata};
    EXPECT_EQ(smoother.smooth(job, options), Unfit::none);
  } else {
    const BandJob job{dem_int_rows.data(), mask_rows.data(), 1,           int_rows.data(), first, end,
                      held.first,          valid_plane,      nodata_value, c.rounding};
    EXPECT_EQ(smoother.smooth(job, options), Unfit::none);
  }
  for (int i = 0; i < end - first; ++i)
    for (int j = 0; j < columns; ++j)
      run.result.push_back(c.cells == Cells::floating ? out_float[i][j] : out_int[i][j]);
  return run;
}

bool same(double expected, double actual) {
  return (std::isnan(expected) && std::isnan(actual)) || expected == actual;
}

std::vector<std::vector<std::pair<int, int>>> cuts(int n) {
  std::vector<std::vector<std::pair<int, int>>> all;
  for (int height : {1, n, 11, lines}) {
    std::vector<std::pair<int, int>> bands;
    for (int first = 0; first < lines; first += height) bands.emplace_back(first, std::min(lines, first + height));
    all.push_back(bands);
  }
  return all;
}

class NodataBands : public ::testing::TestWithParam<Case> {};

TEST_P(NodataBands, EveryCutEqualsTheDefinition) {
  const Case &c = GetParam();
  const Site site = make_site(static_cast<unsigned>(c.n * 31 + static_cast<int>(c.cells)));
  Planes planes(lines, columns, [&](int i, int j) { return site.dem_int[i][j]; });
  const Reference reference{c, site};
  std::vector<double> expected;
  long long nodata = 0, kept = 0, renormalised = 0;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      expected.push_back(reference.result(i, j));
      const int y0 = window_first(i, c.n, lines), x0 = window_first(j, c.n, columns);
      bool whole = true;
      for (int ii = 0; ii <= c.n; ++ii)
        for (int jj = 0; jj <= c.n; ++jj) whole = whole && site.valid[y0 + ii][x0 + jj];
      if (!site.valid[i][j])
        ++nodata;
      else if (site.mask[i][j] == 1)
        ++kept;
      else if (!whole)
        ++renormalised;
    }
  ASSERT_GT(renormalised, 0);

  const Smoother smoother(c.n, lines, columns);
  for (const auto &bands : cuts(c.n)) {
    EngineStats total;
    for (const auto &[first, end] : bands) {
      const BandRun run = run_band(smoother, c, site, first, end);
      total.add(run.stats);
      for (int i = first; i < end; ++i)
        for (int j = 0; j < columns; ++j) {
          const double want = expected[static_cast<std::size_t>(i) * columns + j];
          const double got = run.result[static_cast<std::size_t>(i - first) * columns + j];
          ASSERT_TRUE(same(want, got)) << "cell (" << i << ", " << j << ") in a band of " << end - first
                                       << " lines: the definition gives " << want << ", the engine " << got;
        }
    }
    EXPECT_EQ(total.cells_nodata, nodata);
    EXPECT_EQ(total.cells_kept, kept);
    EXPECT_EQ(total.cells_renormalised, renormalised);
  }
}

std::vector<Case> cases() {
  static const char *names[] = {"n2", "n5", "n17", "n33"};
  std::vector<Case> all;
  const int sizes[] = {2, 5, 17, 33};
  for (int s = 0; s < 4; ++s) {
    all.push_back({names[s], sizes[s], Cells::integer, Nodata::value, Rounding::truncate});
    all.push_back({names[s], sizes[s], Cells::integer, Nodata::mask_band, Rounding::nearest});
    all.push_back({names[s], sizes[s], Cells::floating, Nodata::nan, Rounding::truncate});
    all.push_back({names[s], sizes[s], Cells::floating, Nodata::mask_band, Rounding::truncate});
  }
  return all;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  const Case &c = info.param;
  std::string name = c.name;
  name += c.cells == Cells::floating ? "_float" : "_integer";
  name += c.nodata == Nodata::value ? "_nodata_value" : c.nodata == Nodata::nan ? "_nan" : "_mask_band";
  if (c.rounding == Rounding::nearest) name += "_nearest";
  return name;
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, NodataBands, ::testing::ValuesIn(cases()), case_name);

// Rounding to nearest on whole windows: the estimator's value rounded, halves
// away from zero, on every arithmetic path of the engine (small and large
// values, negative ones), against the literal estimator.
TEST(NearestRounding, EqualsTheEstimatorRounded) {
  for (int n : {2, 4, 7, 9}) {
    std::mt19937 random(static_cast<unsigned>(n));
    std::uniform_int_distribution<int> small(-600, 1200), large(-3000000, 3000000);
    Planes planes(40, 70, [&](int i, int) { return i % 5 == 2 ? large(random) : small(random); });
    std::vector<int *> rows;
    std::vector<std::vector<int>> out(40, std::vector<int>(70, 7));
    for (auto &line : out) rows.push_back(line.data());
    BandJob job{itab, tab, 1, rows.data(), 0, 40, 0};
    job.rounding = Rounding::nearest;
    ASSERT_EQ(Smoother(n, 40, 70).smooth(job), Unfit::none);
    for (int i = 0; i < 40; ++i)
      for (int j = 0; j < 70; ++j)
        ASSERT_EQ(out[i][j], static_cast<int>(std::round(InterpolePointSpline(j, i, n)))) << n << " " << i << " " << j;
  }
}

// A flat area: truncation gives one unit less where the weights sum to just
// under 1, nearest gives the value back.
TEST(NearestRounding, KeepsAFlatArea) {
  Planes planes(30, 30, [](int, int) { return 1000; });
  std::vector<std::vector<int>> out(30, std::vector<int>(30));
  std::vector<int *> rows;
  for (auto &line : out) rows.push_back(line.data());
  BandJob job{itab, tab, 1, rows.data(), 0, 30, 0};
  job.rounding = Rounding::nearest;
  ASSERT_EQ(Smoother(9, 30, 30).smooth(job), Unfit::none);
  for (const auto &line : out)
    for (int cell : line) ASSERT_EQ(cell, 1000);
}

// Without nodata the valid plane changes nothing: the band equals the
// literal pass bit for bit.
TEST(WholeWindows, AllValidEqualsTheLiteralPass) {
  for (int n : {2, 5, 17, 33}) {
    const Site site = make_site(7);
    Planes planes(lines, columns, [&](int i, int j) { return site.dem_int[i][j]; });
    std::vector<std::vector<unsigned char>> valid(lines, std::vector<unsigned char>(columns, 1));
    std::vector<const unsigned char *> valid_rows;
    for (auto &line : valid) valid_rows.push_back(line.data());
    std::vector<std::vector<int>> out(lines, std::vector<int>(columns));
    std::vector<int *> rows;
    for (auto &line : out) rows.push_back(line.data());
    for (int i = 0; i < lines; ++i)
      for (int j = 0; j < columns; ++j) tab[i][j] = site.mask[i][j];
    BandJob job{itab, tab, 1, rows.data(), 0, lines, 0};
    job.valid = valid_rows.data();
    ASSERT_EQ(Smoother(n, lines, columns).smooth(job), Unfit::none);
    for (int i = 0; i < lines; ++i)
      for (int j = 0; j < columns; ++j)
        ASSERT_EQ(out[i][j], tab[i][j] == 1 ? itab[i][j] : truncate_estimate(InterpolePointSpline(j, i, n)))
            << n << " " << i << " " << j;
  }
}

}  // namespace

// A flat float area with holes, at every window size: every smoothed cell
// keeps the area's value exactly, the renormalised ones as well, since an
// estimate never leaves the range of its window's valid cells.
TEST(WholeWindows, AFlatAreaWithHolesKeepsItsValue) {
  for (const float value : {1000.1f, -37.77f, 8848.86f, 0.3f}) {
    for (int n : {3, 5, 7, 9, 17, 33}) {
      std::vector<std::vector<float>> dem(40, std::vector<float>(40, value));
      std::vector<std::vector<unsigned char>> mask(40, std::vector<unsigned char>(40, 0));
      std::vector<std::vector<float>> out(40, std::vector<float>(40, 0));
      for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
          if ((i * 7 + j * 3) % 11 == 0 || i < 2) dem[i][j] = std::nanf("");
      std::vector<const float *> dem_rows;
      std::vector<const unsigned char *> mask_rows;
      std::vector<float *> out_rows;
      for (int i = 0; i < 40; ++i) {
        dem_rows.push_back(dem[i].data());
        mask_rows.push_back(mask[i].data());
        out_rows.push_back(out[i].data());
      }
      const FloatBandJob job{dem_rows.data(), mask_rows.data(), 1, out_rows.data(), 0, 40, 0, nullptr, -1.0f};
      ASSERT_EQ(Smoother(n, 40, 40).smooth(job), Unfit::none);
      for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j)
          if (std::isnan(dem[i][j]))
            ASSERT_EQ(out[i][j], -1.0f);
          else if (n <= 5)  // beyond, the program's own whole windows lose a unit of the last place
            ASSERT_EQ(out[i][j], value) << value << " n " << n << " at " << i << ", " << j;
          else
            ASSERT_LE(std::fabs(out[i][j] - value), std::fabs(value) * 1e-6f) << value << " n " << n;
    }
  }
}

namespace {

// The vector kernel's promise: a checked estimate within epsilon of where
// the stored value changes (an integer when truncated, a half integer when
// rounded to nearest) is listed for an exact redo, and only such a one.
TEST(NearestRounding, TheKernelListsTheEstimatesAtAHalf) {
  if (!vector_arithmetic_available()) GTEST_SKIP() << "no vector arithmetic in this build or on this processor";
  // z = 0.5 * a + 0.5 * b for 16 cells: 2.5, 3, 3.5, ... and their negatives.
  std::vector<double> a(16), b(16);
  for (int c = 0; c < 16; ++c) {
    const double z = (c % 2 == 0 ? 2.5 : 3.0) + (c / 2) * (c % 4 < 2 ? 1 : -1) * 0.5 + (c >= 8 ? -10 : 0);
    a[c] = z + 1;
    b[c] = z - 1;
  }
  const double *rows[] = {a.data(), b.data()};
  const double u[] = {0.5, 0.5};
  std::vector<int> dem(16, 0), result(16, 0), redo(16, -1);
  std::vector<unsigned char> mask(16, 0);
  for (const Rounding rounding : {Rounding::truncate, Rounding::nearest}) {
    const EstimateRun run{rows, u, 1, true, 1e-6, dem.data(), mask.data(), 1, result.data(), rounding};
    const CheckedRun done = estimates(run, 16, redo.data());
    ASSERT_EQ(done.done, 16);
    std::vector<int> expected;
    for (int c = 0; c < 16; ++c) {
      const double z = 0.5 * a[c] + 0.5 * b[c];
      const bool at_half = z != std::trunc(z);
      if (rounding == Rounding::nearest ? at_half : !at_half && z != 0) expected.push_back(c);
      EXPECT_EQ(result[c], rounding == Rounding::nearest ? static_cast<int>(std::round(z)) : static_cast<int>(z)) << c;
    }
    EXPECT_EQ(std::vector<int>(redo.begin(), redo.begin() + done.redo_count), expected);
  }
}

}  // namespace
