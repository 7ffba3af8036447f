// A band job of the engine against the whole plane: any range of result
// lines, given only the DEM lines that its windows read (each held in a block
// of its own, so that a read outside them is caught by the sanitizer), gives
// the whole plane's lines byte for byte, from one smoother for every band.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pool.h"
#include "smoother.h"

namespace {

struct Raster {
  int lines;
  int columns;
  std::vector<std::vector<int>> dem;
  std::vector<std::vector<unsigned char>> mask;
};

// Values from a few hundred units to a few million, so that bands cross the
// engine's proved, checked and exact arithmetic alike.
Raster random_raster(int lines, int columns, unsigned seed) {
  std::mt19937 random(seed);
  Raster r{lines, columns, {}, {}};
  std::uniform_int_distribution<int> small(200, 1200), large(-3000000, 3000000), coin(0, 9);
  for (int i = 0; i < lines; ++i) {
    std::vector<int> line(columns);
    std::vector<unsigned char> protect(columns);
    for (int j = 0; j < columns; ++j) {
      line[j] = i % 7 == 3 ? large(random) : small(random);
      protect[j] = coin(random) == 0 ? 1 : 0;
    }
    r.dem.push_back(std::move(line));
    r.mask.push_back(std::move(protect));
  }
  return r;
}

std::vector<std::vector<int>> whole_plane(const Raster &r, int n, Pool *pool = nullptr) {
  std::vector<const int *> dem;
  std::vector<const unsigned char *> mask;
  std::vector<std::vector<int>> result(r.lines, std::vector<int>(r.columns));
  std::vector<int *> rows;
  for (int i = 0; i < r.lines; ++i) {
    dem.push_back(r.dem[i].data());
    mask.push_back(r.mask[i].data());
    rows.push_back(result[i].data());
  }
  ShareOptions options;
  options.shares = 2;
  options.pool = pool;
  EXPECT_EQ(Smoother(n, r.lines, r.columns).smooth({dem.data(), mask.data(), 1, rows.data(), 0, r.lines, 0}, options),
            Unfit::none);
  return result;
}

// Result lines [first, end) from copies of the held DEM lines alone.
std::vector<std::vector<int>> band(const Smoother &smoother, const Raster &r, int first, int end) {
  const HeldLines held = held_lines(first, end, smoother.window_size(), r.lines);
  std::vector<std::vector<int>> copies;
  for (int i = held.first; i < held.end; ++i) copies.push_back(r.dem[i]);
  std::vector<const int *> dem;
  for (const auto &line : copies) dem.push_back(line.data());
  std::vector<const unsigned char *> mask;
  std::vector<std::vector<int>> result(end - first, std::vector<int>(r.columns, -7));
  std::vector<int *> rows;
  for (int i = first; i < end; ++i) {
    mask.push_back(r.mask[i].data());
    rows.push_back(result[i - first].data());
  }
  ShareOptions options;
  options.shares = 3;
  EXPECT_EQ(smoother.smooth({dem.data(), mask.data(), 1, rows.data(), first, end, held.first}, options), Unfit::none);
  return result;
}

struct Cut {
  std::string name;
  std::vector<std::pair<int, int>> bands;  // [first, end) of result lines
};

// Bands of 1 line, of n lines and of 11 lines cover the whole raster; the
// first and the last line stand alone.
std::vector<Cut> cuts(int lines, int n) {
  std::vector<Cut> all;
  for (int height : {1, n, 11}) {
    Cut cut{"bands of " + std::to_string(height) + " lines", {}};
    for (int first = 0; first < lines; first += height) cut.bands.emplace_back(first, std::min(lines, first + height));
    all.push_back(cut);
  }
  all.push_back({"the first line", {{0, 1}}});
  all.push_back({"the last line", {{lines - 1, lines}}});
  all.push_back({"all lines at once", {{0, lines}}});
  return all;
}

class BandJobs : public ::testing::TestWithParam<int> {};

TEST_P(BandJobs, EqualsTheWholePlaneLineForLine) {
  const int n = GetParam();
  // 11 divides neither the lines nor n, and every band height leaves a short last band.
  const int lines = 3 * (n + 1) + 4;
  const int columns = n + 1 + 23;
  const Raster r = random_raster(lines, columns, 1000u + static_cast<unsigned>(n));
  const auto expected = whole_plane(r, n);
  const Smoother smoother(n, lines, columns);
  for (const Cut &cut : cuts(lines, n))
    for (const auto &[first, end] : cut.bands) {
      const auto got = band(smoother, r, first, end);
      for (int i = first; i < end; ++i)
        ASSERT_EQ(std::memcmp(got[i - first].data(), expected[i].data(), sizeof(int) * columns), 0)
            << cut.name << ": result line " << i << " of the band [" << first << ", " << end << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, BandJobs, ::testing::Values(2, 5, 17, 33),
                         [](const ::testing::TestParamInfo<int> &info) {
                           std::string name = "n";
                           name += std::to_string(info.param);
                           return name;
                         });

TEST(BandJobs, HeldLinesAreTheWindowsOfTheRange) {
  // n = 4 over 20 lines: line 0's window starts at 0, line 19's ends at 19,
  // an interior line l reads l - 2 .. l + 2.
  EXPECT_EQ(held_lines(0, 1, 4, 20).first, 0);
  EXPECT_EQ(held_lines(0, 1, 4, 20).end, 5);
  EXPECT_EQ(held_lines(19, 20, 4, 20).first, 15);
  EXPECT_EQ(held_lines(19, 20, 4, 20).end, 20);
  EXPECT_EQ(held_lines(8, 10, 4, 20).first, 6);
  EXPECT_EQ(held_lines(8, 10, 4, 20).end, 12);
  // Odd n reaches one more line after the cell than before it.
  EXPECT_EQ(held_lines(8, 9, 5, 20).first, 6);
  EXPECT_EQ(held_lines(8, 9, 5, 20).end, 12);
}

// The windows of the last lines of a raster of INT_MAX lines are shifted up
// from its bottom as those of any raster are: its last band is, byte for
// byte, the last band of a short raster with the same lines at its bottom.
TEST(BandJobs, TheLastLinesOfTheTallestRasterAreThoseOfAShortOne) {
  constexpr int tallest = std::numeric_limits<int>::max();
  for (int n : {2, 5, 32, 33}) {
    const Raster r = random_raster(3 * (n + 1), 41, 700u + static_cast<unsigned>(n));
    const int end = r.lines, first = end - (n + 3);
    const std::vector<std::vector<int>> expected = band(Smoother(n, r.lines, r.columns), r, first, end);
    const HeldLines short_held = held_lines(first, end, n, r.lines);
    const HeldLines tall_held = held_lines(tallest - (end - first), tallest, n, tallest);
    ASSERT_EQ(tall_held.end - tall_held.first, short_held.end - short_held.first) << "n = " << n;
    EXPECT_EQ(tall_held.end, tallest);
    std::vector<const int *> dem;
    for (int i = short_held.first; i < short_held.end; ++i) dem.push_back(r.dem[i].data());
    std::vector<const unsigned char *> mask;
    std::vector<std::vector<int>> result(end - first, std::vector<int>(r.columns, -7));
    std::vector<int *> rows;
    for (int i = first; i < end; ++i) {
      mask.push_back(r.mask[i].data());
      rows.push_back(result[i - first].data());
    }
    const Smoother tall(n, tallest, r.columns);
    ShareOptions options;
    options.shares = 2;
    EXPECT_EQ(tall.smooth({dem.data(), mask.data(), 1, rows.data(), tallest - (end - first), tallest, tall_held.first},
                          options),
              Unfit::none);
    EXPECT_EQ(result, expected) << "n = " << n;
  }
}

TEST(BandJobs, RefusesARangeOutsideTheRaster) {
  std::vector<int> line(10, 0);
  std::vector<unsigned char> protect(10, 0);
  std::vector<const int *> dem(10, line.data());
  std::vector<const unsigned char *> mask(10, protect.data());
  std::vector<int *> rows(10, line.data());
  const Smoother smoother(2, 10, 10);
  BandJob job{dem.data(), mask.data(), 1, rows.data(), 5, 11, 0};
  EXPECT_EQ(smoother.smooth(job), Unfit::band);
  job.end_line = 4;
  EXPECT_EQ(smoother.smooth(job), Unfit::band);
  job.end_line = 6;
  job.held_first = 5;  // line 5's window starts at line 4
  EXPECT_EQ(smoother.smooth(job), Unfit::held_lines);
}

// The domain of the window, the reason for each way out of it; an unfit
// smoother writes nothing.
TEST(BandJobs, AnUnfitSmootherSaysWhyAndWritesNothing) {
  struct Case {
    int n, lines, columns;
    Unfit unfit;
  };
  const Case cases[] = {{0, 10, 10, Unfit::window_size},   {max_window_size + 1, 40, 40, Unfit::window_size},
                        {9, 9, 10, Unfit::lines},          {9, 10, 9, Unfit::columns},
                        {1, 2, 2, Unfit::none},            {max_window_size, 34, 34, Unfit::none}};
  for (const Case &c : cases) {
    std::vector<int> line(static_cast<std::size_t>(c.columns), 0);
    std::vector<unsigned char> protect(static_cast<std::size_t>(c.columns), 0);
    std::vector<const int *> dem(static_cast<std::size_t>(c.lines), line.data());
    std::vector<const unsigned char *> mask(static_cast<std::size_t>(c.lines), protect.data());
    std::vector<int> out(static_cast<std::size_t>(c.columns), -1);
    std::vector<int *> rows(static_cast<std::size_t>(c.lines), out.data());
    const Smoother smoother(c.n, c.lines, c.columns);
    EXPECT_EQ(smoother.unfit(), c.unfit) << c.n << " over " << c.lines << " x " << c.columns;
    EXPECT_EQ(smoother.smooth({dem.data(), mask.data(), 1, rows.data(), 0, c.lines, 0}), c.unfit);
    EXPECT_EQ(out, std::vector<int>(static_cast<std::size_t>(c.columns), c.unfit == Unfit::none ? 0 : -1));
  }
}

// Two callers smooth on one pool at once, each to the end: here the second
// smooths while every share of the first caller's pass waits (for a while)
// until it has finished, which a pool running one pass at a time never
// lets it do. The default pool and a caller's own alike.
TEST(BandJobs, TwoCallersSmoothAtOnceOnOnePool) {
  const Raster r = random_raster(60, 90, 11);
  const std::vector<std::vector<int>> alone = whole_plane(r, 5);
  Pool own;
  for (Pool *pool : {static_cast<Pool *>(nullptr), &own}) {
    Pool &shared = pool != nullptr ? *pool : default_pool();
    std::atomic<bool> smoothed{false};
    std::atomic<int> started{0}, waited{0};
    std::vector<std::vector<int>> second;
    std::thread caller([&] {
      shared.run(3, [&](int) {
        ++started;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!smoothed.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        if (smoothed.load()) ++waited;
      });
    });
    while (started.load() < 3) std::this_thread::yield();
    second = whole_plane(r, 5, pool);
    smoothed = true;
    caller.join();
    EXPECT_EQ(second, alone) << (pool != nullptr ? "own pool" : "default pool");
    EXPECT_EQ(waited.load(), 3) << (pool != nullptr ? "own pool" : "default pool");
  }
}

}  // namespace
