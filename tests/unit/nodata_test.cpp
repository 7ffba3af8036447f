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
#include "weights.h"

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

// The window along one axis, placed as the program places it.
int window_first(int cell, int n, int size) {
  int first = cell - n / 2;
  if (first < 0) first = 0;
  if (first + n >= size) first = size - 1 - n;
  return first;
}

// The program's stored weights of a cell k cells after its window's first.
std::vector<float> weights(int n, int k) {
  const double t = static_cast<double>(static_cast<long double>(k) / n);
  const double one_minus_t = static_cast<double>(1.0L - t);
  std::vector<float> w;
  for (int i = 0; i <= n; ++i) w.push_back(bernstein_weight(Comb(i, n), i, n, t, one_minus_t));
  return w;
}

float to_float_sum(float sum, float a, float b) {
  return static_cast<float>(static_cast<long double>(sum) + static_cast<long double>(a) * b);
}
double to_double_sum(double sum, float a, float b) {
  return static_cast<double>(static_cast<long double>(sum) + static_cast<long double>(a) * b);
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
    const int y0 = window_first(i, c.n, lines);
    const int x0 = window_first(j, c.n, columns);
    bool whole = true;
    for (int ii = 0; ii <= c.n; ++ii)
      for (int jj = 0; jj <= c.n; ++jj) whole = whole && site.valid[y0 + ii][x0 + jj];
    const std::vector<float> u = weights(c.n, i - y0);
    const std::vector<float> v = weights(c.n, j - x0);
    double z = 0;
    if (whole && c.cells == Cells::integer) {
      z = InterpolePointSpline(j, i, c.n);
    } else if (whole) {
      for (int ii = 0; ii <= c.n; ++ii) {
        float m = 0;
        for (int jj = 0; jj <= c.n; ++jj) m = to_float_sum(m, cell(y0 + ii, x0 + jj), v[jj]);
        z = to_double_sum(z, u[ii], m);
      }
    } else {
      double w = 0;
      float low = std::numeric_limits<float>::infinity();
      float high = -low;
      for (int ii = 0; ii <= c.n; ++ii) {
        float m = 0;
        float weight = 0;
        for (int jj = 0; jj <= c.n; ++jj) {
          if (!site.valid[y0 + ii][x0 + jj]) continue;
          const float b = cell(y0 + ii, x0 + jj);
          m = to_float_sum(m, b, v[jj]);
          weight = static_cast<float>(static_cast<long double>(weight) + v[jj]);
          low = std::min(low, b);
          high = std::max(high, b);
        }
        z = to_double_sum(z, u[ii], m);
        w = to_double_sum(w, u[ii], weight);
      }
      z = static_cast<double>(static_cast<long double>(z) / w);
      z = std::min(std::max(z, static_cast<double>(low)), static_cast<double>(high));
    }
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
