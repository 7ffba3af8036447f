// The program's rules that every front end takes from one place: which
// window sizes are smoothed, the copy below 2, the 16-bit cells in and out.
#include "rules.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// The size and the raster are long long, so that a case can hold sizes beyond int, such as
// LLONG_MIN.
struct WindowCase {
  long long n, lines, columns;
  WindowRule rule;
};

// The size is judged before the raster: below 2 it is a copy even over 0 x 0, above 33 too large
// even over 3 x 3. Between them a raster needs n + 1 lines and n + 1 columns: 33 fits 34 x 34 but
// not 34 x 33.
TEST(WindowRule, EachSizeAndRaster) {
  const WindowCase cases[] = {
      {LLONG_MIN, 10, 10, WindowRule::copy},     {-1, 10, 10, WindowRule::copy},
      {0, 0, 0, WindowRule::copy},               {1, 1, 1, WindowRule::copy},
      {2, 3, 3, WindowRule::smooth},             {2, 2, 3, WindowRule::too_few_cells},
      {2, 3, 2, WindowRule::too_few_cells},      {2, 0, 0, WindowRule::too_few_cells},
      {33, 34, 34, WindowRule::smooth},          {33, 34, 33, WindowRule::too_few_cells},
      {34, 1000, 1000, WindowRule::too_large},   {34, 3, 3, WindowRule::too_large},
      {LLONG_MAX, 10, 10, WindowRule::too_large}, {2147483647, INT_MAX, INT_MAX, WindowRule::too_large},
  };
  for (const WindowCase &c : cases) {
    EXPECT_EQ(window_rule(c.n, c.lines, c.columns), c.rule) << c.n << " over " << c.lines << " x " << c.columns;
    // Without a raster there are no cells to run short of, so a size refused only for its raster
    // counts as smoothed.
    const WindowRule alone = c.rule == WindowRule::too_few_cells ? WindowRule::smooth : c.rule;
    EXPECT_EQ(window_rule(c.n), alone) << c.n;
  }
}

TEST(SixteenBits, CellsOutAreClampedAndCounted) {
  const std::vector<int> cells = {INT_MIN, -65536, -1, 0, 1, 32768, 65534, 65535, 65536, INT_MAX};
  long long outside = 0;
  for (int cell : cells) {
    const int kept = cell < 0 ? 0 : cell > 65535 ? 65535 : cell;
    EXPECT_EQ(clamp_to_16_bits(cell), kept) << cell;
    EXPECT_EQ(narrow_to_16_bits(cell), static_cast<std::uint16_t>(kept)) << cell;
    EXPECT_EQ(outside_16_bits(cell), kept != cell) << cell;
    outside += kept != cell;
  }
  // Five of the ten cells lie outside: INT_MIN, -65536, -1, 65536 and INT_MAX.
  EXPECT_EQ(count_outside_16_bits(cells.data(), cells.size()), outside);
  EXPECT_EQ(count_outside_16_bits(cells.data(), 0), 0);
}

TEST(SixteenBits, CellsInAreWidenedWithoutSign) {
  const std::vector<std::uint16_t> cells = {0, 1, 32767, 32768, 65535};
  // No 16-bit cell widens to -7, so a cell left unwritten shows. Read as signed, 32768 would come
  // out as -32768.
  std::vector<int> wide(cells.size(), -7);
  widen_line(cells.data(), cells.size(), wide.data());
  EXPECT_EQ(wide, (std::vector<int>{0, 1, 32767, 32768, 65535}));
}

TEST(CopyPlane, TheResultIsTheDem) {
  const int lines = 300, columns = 7;
  std::vector<std::vector<int>> dem(lines, std::vector<int>(columns)), result(lines, std::vector<int>(columns, -1));
  std::vector<const int *> from;
  std::vector<int *> to;
  for (int i = 0; i < lines; ++i) {
    // Every cell differs, from -6 to 299000, so a misplaced line or a value cut to 16 bits would
    // show.
    for (int j = 0; j < columns; ++j) dem[i][j] = i * 1000 - j;
    from.push_back(dem[i].data());
    to.push_back(result[i].data());
  }
  copy_plane(from.data(), to.data(), lines, columns);
  EXPECT_EQ(result, dem);
}

}  // namespace
