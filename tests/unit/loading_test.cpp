#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "plane_fixture.h"

namespace {

constexpr int lines = 300;  // several shares of lines
constexpr int columns = 7;

std::uint8_t mask_value(int i, int j) { return static_cast<std::uint8_t>((i * 31 + j) % 256); }
std::uint32_t dem_value(int i, int j, int bytes) {
  const std::uint32_t v = static_cast<std::uint32_t>(i * 977 + j * 13 + (i % 5 == 0 ? 65000 : 0));
  return bytes == 2 ? v % 65536 : v * 40503u;  // 16-bit values up to 65535; 32-bit values of every sign
}

// A raster of little-endian cells, the last `missing` bytes left out.
std::FILE *raster(int bytes, bool mask, long missing = 0) {
  std::vector<unsigned char> data;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const std::uint32_t v = mask ? mask_value(i, j) : dem_value(i, j, bytes);
      for (int b = 0; b < bytes; ++b) data.push_back(static_cast<unsigned char>(v >> (8 * b)));
    }
  data.resize(data.size() - static_cast<std::size_t>(missing));
  std::FILE *file = std::tmpfile();
  std::fwrite(data.data(), 1, data.size(), file);
  std::rewind(file);
  return file;
}

struct Loading : ::testing::Test {
  Planes planes{lines, columns};
  void SetUp() override {
    jtab = usmatrice(columns, lines);
    dem_raster_path = "site/dem_m2.raw";
    mask_raster_path = "site/mask.raw";
  }
  void TearDown() override {
    frusmatrice(jtab, lines);
    jtab = nullptr;
  }
};

TEST_F(Loading, EveryLineLandsInItsOwnLineWidenedWithoutSign) {
  for (const int bytes : {2, 4}) {
    itype = bytes == 2 ? 0 : 1;
    f2 = raster(1, true);
    f1 = raster(bytes, false);
    lecture();
    EXPECT_EQ(f1, nullptr);
    EXPECT_EQ(f2, nullptr);
    int wrong = 0;
    for (int i = 0; i < lines; ++i)
      for (int j = 0; j < columns; ++j) {
        wrong += tab[i][j] != mask_value(i, j);
        wrong += itab[i][j] != static_cast<int>(dem_value(i, j, bytes));
      }
    EXPECT_EQ(wrong, 0) << bytes << "-byte cells";
  }
  itype = 0;
}

// The raster ends within line 298 (counted from 1): that line is named,
// though the lines after it are read by other threads.
TEST_F(Loading, TheFirstLineThatCannotBeReadIsRefused) {
  // The loading's kept threads would not be in a child that is only forked:
  // the death test runs in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  itype = 0;
  f2 = raster(1, true);
  f1 = raster(2, false, 2 * 2 * columns + 3);
  EXPECT_EXIT(lecture(), ::testing::ExitedWithCode(1),
              "dorvelune: cannot read line 298 of site/dem_m2.raw: the file ended");
}

}  // namespace
