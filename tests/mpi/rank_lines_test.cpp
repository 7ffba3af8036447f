// The split of the lines among the ranks: every line once, in rank order,
// counts within one line (or one run of lines of tiles) of each other, and
// every range but the last starting and ending on a run's boundary.
#include <gtest/gtest.h>

#include <vector>

#include "mpi/rank_lines.h"

namespace {

struct Split {
  int lines;
  int ranks;
  int granule;
  std::vector<int> counts;  // by rank
};

void PrintTo(const Split &s, std::ostream *os) { *os << s.lines << " lines on " << s.ranks << " ranks by " << s.granule; }

class RankLines : public ::testing::TestWithParam<Split> {};

TEST_P(RankLines, CoverEveryLineOnceInRankOrderBalanced) {
  const Split &split = GetParam();
  int next = 0;
  std::vector<int> counts;
  for (int rank = 0; rank < split.ranks; ++rank) {
    const LineRange range = rank_lines(split.lines, split.ranks, rank, split.granule);
    EXPECT_EQ(range.first, next) << "rank " << rank;
    if (range.first < split.lines) {
      EXPECT_EQ(range.first % split.granule, 0) << "rank " << rank;
    }
    EXPECT_GE(range.end, range.first) << "rank " << rank;
    next = range.end;
    counts.push_back(range.count());
  }
  EXPECT_EQ(next, split.lines);
  EXPECT_EQ(counts, split.counts);
}

INSTANTIATE_TEST_SUITE_P(Splits, RankLines,
                         ::testing::Values(Split{344, 1, 1, {344}}, Split{344, 2, 1, {172, 172}},
                                           Split{344, 3, 1, {115, 115, 114}}, Split{344, 5, 1, {69, 69, 69, 69, 68}},
                                           Split{7, 5, 1, {2, 2, 1, 1, 1}}, Split{3, 5, 1, {1, 1, 1, 0, 0}},
                                           Split{0, 2, 1, {0, 0}},
                                           Split{2'000'000'000, 3, 1, {666'666'667, 666'666'667, 666'666'666}},
                                           // runs of 16 or 256 lines, the last one short
                                           Split{344, 1, 256, {344}}, Split{344, 3, 256, {256, 88, 0}},
                                           Split{100, 5, 16, {32, 32, 16, 16, 4}}, Split{40, 5, 16, {16, 16, 8, 0, 0}},
                                           Split{1000, 3, 16, {336, 336, 328}}, Split{0, 2, 16, {0, 0}},
                                           Split{2'000'000'000, 3, 256, {666'666'752, 666'666'752, 666'666'496}},
                                           // the most lines a raster has: whole runs would end past INT_MAX
                                           Split{2'147'483'647, 3, 256, {715'827'968, 715'827'968, 715'827'711}}));

}  // namespace
